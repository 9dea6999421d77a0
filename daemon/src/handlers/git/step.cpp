#include "handlers/git/step.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "corvanta/git_runner/git_runner.h"
#include "corvanta/process/command.h"
#include "corvanta/text/utf8.h"
#include "handlers/git/git.h"

namespace corvanta::daemon::handlers::git {
namespace fs = std::filesystem;

namespace {

struct Ran {
  std::optional<process::Result> result;
  std::string start_error;
  bool needs_trust = false;
};

Ran run_program(const GitContext& ctx, const fs::path& dir, std::string_view program, std::vector<std::string> args) {
  Ran ran;
  // an empty folder would run git in the daemon's own working folder
  if (dir.empty()) {
    ran.start_error = "working folder not found: (empty path)";
    return ran;
  }
  const bool gh = program == "gh";
  git_runner::RunOptions options;
  options.time_limit = gh ? ctx.gh_limit : ctx.git_limit;
  // the paths a client names are paths, never patterns or ":(magic)" (a
  // file may be called "*.txt"); the runner's own look at what a change
  // touches reads them the same way
  options.literal_pathspecs = !gh;
  options.github_tokens = gh;
  try {
    const auto repo = git_runner::Repository::open(dir);
    ran.result = gh ? repo->gh(std::move(args), options) : repo->git(std::move(args), options);
  } catch (const git_runner::ChangeNeedsTrust& e) {
    ran.start_error = e.what();
    ran.needs_trust = true;
  } catch (const process::Error& e) {
    ran.start_error = e.what();
  }
  return ran;
}

}  // namespace

StepResult run_strict(const GitContext& ctx, const fs::path& dir, const Step& step, std::vector<std::string> args) {
  auto ran = run_program(ctx, dir, step.program, std::move(args));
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
    out.out = std::move(ran.result->out);
  }
  return out;
}

std::optional<std::string> change_refusal(const fs::path& dir, std::vector<std::string> args) {
  if (dir.empty()) return std::nullopt;
  git_runner::RunOptions options;
  options.literal_pathspecs = true;
  return git_runner::Repository::open(dir)->refusal_of(std::move(args), options);
}

std::optional<std::string> run_lenient(const GitContext& ctx, const fs::path& dir, std::vector<std::string> args) {
  auto ran = run_program(ctx, dir, "git", std::move(args));
  if (!ran.result || ran.result->timed_out || !ran.result->status.success()) return std::nullopt;
  return std::move(ran.result->out);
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
