// git_status, git_diff, git_log and git_commit through one runner: git in
// the project, no shell, no prompt, a time limit over its process group.

#include <algorithm>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "corvanta/agent/autopilot_git/autopilot_git.h"
#include "corvanta/git_runner/git_runner.h"
#include "corvanta/process/command.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/text/utf8.h"
#include "sidekick/tools/tool_arms.h"

namespace corvanta::sidekick::tools {

namespace git {

boost::asio::awaitable<std::string> run_git(const ToolContext& ctx, std::vector<std::string> args) {
  git_runner::RunOptions options;
  options.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.search_time_limit);
  // the dispatcher shows at most max_output_len bytes of the answer
  options.capture_limit = std::max<std::size_t>(ctx.max_output_len * 2, 64 * 1024);
  options.stop = ctx.stop;
  // opening the repository runs git there: on the pool, not here. A .git
  // that leads to another repository is never read for a bot: that
  // repository's text would reach the model.
  auto run = [root = ctx.project_root, args, options]() -> std::variant<process::Result, std::string> {
    auto repo = git_runner::Repository::open(root);
    if (repo->read_refusal())
      return fmt::format("git refused: the project's repository leads outside it ({})", *repo->place().leads_out);
    try {
      return repo->git(args, options);
    } catch (const git_runner::ChangeNeedsTrust& e) {
      return fmt::format("git refused: {}", e.what());
    } catch (const process::Error& e) {
      return fmt::format("git failed: {}", e.what());
    }
  };
  auto ran = co_await runtime::spawn_blocking(std::move(run));
  if (auto* refusal = std::get_if<std::string>(&ran)) throw ToolError(std::move(*refusal));
  const process::Result& r = std::get<process::Result>(ran);
  std::string err = text::utf8_lossy(r.err);
  if (r.timed_out) err += fmt::format("git was stopped after {}s", ctx.search_time_limit.count());
  if (!r.status.success() || r.timed_out) throw ToolError(fmt::format("git {} failed:\n{}", fmt::join(args, " "), err));
  std::string out = text::utf8_lossy(r.out);
  co_return out.empty() ? err : out;
}

}  // namespace git

namespace arms {

Awaitable git_status(const ToolContext& ctx, const json::Value&) {
  std::vector<std::string> status{"status", "--short", "--branch"};
  co_return text_output(co_await git::run_git(ctx, std::move(status)));
}

Awaitable git_diff(const ToolContext& ctx, const json::Value& args) {
  const bool staged = flag_arg(args, "staged");
  const auto path = text_arg(args, "path");
  std::vector<std::string> stat{"diff"};
  if (staged) stat.emplace_back("--cached");
  stat.emplace_back("--stat");
  std::string summary = co_await git::run_git(ctx, stat);
  std::vector<std::string> diff{"diff"};
  if (staged) diff.emplace_back("--cached");
  if (path) diff.insert(diff.end(), {"--", *path});
  std::string body = co_await git::run_git(ctx, diff);
  co_return text_output(summary + "\n" + body);
}

Awaitable git_log(const ToolContext& ctx, const json::Value& args) {
  const std::uint64_t count = std::min<std::uint64_t>(count_arg(args, "count").value_or(10), 50);
  const auto path = text_arg(args, "path");
  std::vector<std::string> log{"log", fmt::format("-{}", count), "--oneline", "--no-decorate"};
  if (path) log.insert(log.end(), {"--", *path});
  co_return text_output(co_await git::run_git(ctx, log));
}

Awaitable git_commit(const ToolContext& ctx, const json::Value& args) {
  const std::string message = required_text_arg(args, "message");
  const json::Value files = any_arg(args, "files");
  // the named files in one add (more only when the command line would be
  // too long): git names the path it refused and stages none of that run;
  // "--": a file named like an option is a file
  std::vector<std::vector<std::string>> adds;
  if (files.is_array()) {
    std::vector<std::string> paths;
    for (const json::Value& f : files.as_array())
      if (f.is_string()) paths.push_back(f.as_string());
    adds = agent::autopilot_git::path_runs({"add", "--"}, paths);
  } else {
    adds.push_back({"add", "-A"});
  }
  for (auto& add : adds) co_await git::run_git(ctx, std::move(add));
  const std::string text = fmt::format("{}\n\nCo-Authored-By: Corvanta Sidekick <{}>", message, ctx.commit_email);
  std::vector<std::string> commit{"commit", "-m", text};
  co_return text_output(co_await git::run_git(ctx, std::move(commit)));
}

}  // namespace arms
}  // namespace corvanta::sidekick::tools
