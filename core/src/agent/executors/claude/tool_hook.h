#pragma once
// Inside the Claude CLI engine: the PreToolUse hook every run of the CLI is
// given. The CLI posts each tool call it is about to make (its own tools and
// its MCP servers' alike) to a loopback address the run serves, and runs
// the call only as the answer says: the daemon judges the call by its row
// in the tool table, not the CLI by its own rules alone.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/executors/child_run.h"
#include "corvanta/agent/executors/claude/session.h"

namespace corvanta::agent::executors::claude::detail {

class ToolHook {
 public:
  // Listens on 127.0.0.1 at a free port, for this run alone (a random
  // path only the run's settings name). Throws ExecutorError when it cannot.
  explicit ToolHook(const boost::asio::any_io_executor& executor);
  ~ToolHook();
  ToolHook(const ToolHook&) = delete;
  ToolHook& operator=(const ToolHook&) = delete;

  // The settings JSON that gives the CLI the hook, for --settings.
  std::string settings_json(std::chrono::seconds time_limit) const;

  // Runs `body` while the hook answers the CLI's calls through `judge`
  // (read_only_verdict when empty), one at a time; the hook stops with it.
  boost::asio::awaitable<void> serve_while(boost::asio::awaitable<void> body, ToolJudge judge);

  // The command's captured run (run_captured) while the hook answers its
  // calls; the command must carry settings_json.
  boost::asio::awaitable<executors::detail::Captured> run_captured(process::Command command, std::chrono::seconds limit,
                                                                   runtime::CancellationToken cancel, ToolJudge judge);

 private:
  struct Listener;
  std::unique_ptr<Listener> listener_;
};

// The hook's answer to the CLI for a verdict, as its documented PreToolUse
// output: "allow" or "deny" with the reason, nothing for no objection.
std::string hook_answer(const ToolVerdict& verdict);

}  // namespace corvanta::agent::executors::claude::detail
