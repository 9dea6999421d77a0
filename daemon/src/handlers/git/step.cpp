#include "handlers/git/step.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "corvanta/git_runner/git_runner.h"
#include "corvanta/process/command.h"
#include "corvanta/text/utf8.h"
#include "handlers/git/git.h"
#include "handlers/git/trust.h"

namespace corvanta::daemon::handlers::git {
namespace fs = std::filesystem;

namespace {

struct Ran {
  std::optional<process::Result> result;
  std::string start_error;
  bool needs_trust = false;
};

Ran run_program(const GitContext& ctx, const fs::path& dir, std::string_view program, std::vector<std::string> args,
                git_runner::GitUse use) {
  Ran ran;
  // an empty folder would run git in the daemon's own working folder
  if (dir.empty()) {
    ran.start_error = "working folder not found: (empty path)";
    return ran;
  }
  const bool gh = program == "gh";
  // a read in a project the user trusts is the user's plain git
  if (use == git_runner::GitUse::read && stored_trust(ctx.state, dir).value_or(false))
    use = git_runner::GitUse::trusted_read;
  // the paths a client names are paths, never patterns or ":(magic)" (a
  // file may be called "*.txt"); the runner's own look at what a change
  // touches reads them the same way
  process::Environment env = process::Environment::inherited();
  if (!gh) env.set("GIT_LITERAL_PATHSPECS", "1");
  // gh reads the repository with git of its own: that git gets the same
  // configuration (it is carried in the environment)
  process::Command cmd;
  try {
    cmd = git_runner::git_command(dir, std::move(args), use, std::move(env));
  } catch (const git_runner::ChangeNeedsTrust& e) {
    ran.start_error = e.what();
    ran.needs_trust = true;
    return ran;
  } catch (const process::Error& e) {
    ran.start_error = e.what();
    return ran;
  }
  if (gh) {
    cmd.program = "gh";
    // gh is the user's own program, with helpers of its own (a browser to
    // sign in, credential helpers): it is not held to git's programs; the
    // gits it starts still get the runner's settings through the environment
    cmd.exec_only.reset();
    cmd.env.pass("GH_TOKEN");
    cmd.env.pass("GITHUB_TOKEN");
  }
  cmd.time_limit = gh ? ctx.gh_limit : ctx.git_limit;
  try {
    ran.result = process::run(cmd);
  } catch (const process::Error& e) {
    ran.start_error = e.what();
  }
  return ran;
}

}  // namespace

StepResult run_strict(const GitContext& ctx, const fs::path& dir, const Step& step, std::vector<std::string> args,
                      git_runner::GitUse use) {
  auto ran = run_program(ctx, dir, step.program, std::move(args), use);
  StepResult out;
  if (ran.needs_trust) {
    // the runner's words, as they are: they say what to do
    out.error = std::move(ran.start_error);
    out.needs_trust = true;
  } else if (!ran.result) {
    out.error = fmt::format(fmt::runtime(step.cannot_start), ran.start_error);
  } else if (ran.result->timed_out) {
    const auto limit = step.program == "gh" ? ctx.gh_limit : ctx.git_limit;
    out.error = fmt::format(fmt::runtime(step.exit_failure), fmt::format("timed out after {} s", limit.count()));
  } else if (!ran.result->status.success()) {
    out.error = fmt::format(fmt::runtime(step.exit_failure), text::utf8_lossy(ran.result->err));
  } else {
    out.ok = true;
    out.out = text::utf8_lossy(ran.result->out);
  }
  return out;
}

std::optional<std::string> change_refusal(const fs::path& dir, std::vector<std::string> args, git_runner::GitUse use) {
  if (use != git_runner::GitUse::change || dir.empty()) return std::nullopt;
  process::Environment env = process::Environment::inherited();
  env.set("GIT_LITERAL_PATHSPECS", "1");
  try {
    (void)git_runner::git_command(dir, std::move(args), use, std::move(env));
  } catch (const git_runner::ChangeNeedsTrust& e) {
    return e.what();
  } catch (const process::Error&) {
    // the run itself says so
  }
  return std::nullopt;
}

std::optional<std::string> run_lenient(const GitContext& ctx, const fs::path& dir, std::vector<std::string> args) {
  auto ran = run_program(ctx, dir, "git", std::move(args), git_runner::GitUse::read);
  if (!ran.result || ran.result->timed_out || !ran.result->status.success()) return std::nullopt;
  return text::utf8_lossy(ran.result->out);
}

std::optional<std::uint32_t> parse_count(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::uint32_t add_saturating(std::uint32_t a, std::uint32_t b) {
  constexpr auto top = std::numeric_limits<std::uint32_t>::max();
  return a > top - b ? top : a + b;
}

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace corvanta::daemon::handlers::git
