// The shell arm (bash and execute_command): one command line in the
// project folder, in a process group of its own that is killed at the time
// limit, on cancellation and when the call is dropped.

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "agent/chat_orchestrator/tool_arms.h"
#include "agent/executors/child_run.h"
#include "corvanta/agent/chat_orchestrator/security.h"
#include "corvanta/text/utf8.h"

namespace corvanta::agent::chat_orchestrator::arms {

namespace {

constexpr std::chrono::milliseconds default_timeout{120'000};
constexpr std::chrono::milliseconds max_timeout{600'000};
// Kept of each stream while it is read; the rest is read and dropped, so a
// command that floods its output costs no memory. The sanitiser and the
// handler cut far below this.
constexpr std::size_t stream_cap = 1 << 20;

std::chrono::milliseconds timeout_of(const ToolCall& call) {
  auto ms = number_arg(call, "timeout");
  if (!ms || !std::isfinite(*ms) || *ms < 1) return default_timeout;
  return std::min(max_timeout, std::chrono::milliseconds(static_cast<std::int64_t>(*ms)));
}

}  // namespace

boost::asio::awaitable<ToolExecutionResult> shell(const RunState& state, const ToolCall& call) {
  const std::string command = require_string(call, "bash", {"command"});
  if (security::is_blocked_command(command)) {
    co_return refused(fmt::format(
        "COMMAND_BLOCKED: This command matches the nuclear blacklist and is ALWAYS blocked, even in YOLO mode. "
        "Command: '{}'",
        command));
  }
  if (state.must_create_task_first && !state.task_id) require_policy(state, PolicyAction::task_execution());
  require_policy(state, PolicyAction::bash_command(command));
  if (bool_arg(call, "run_in_background").value_or(false)) {
    co_return refused(
        "run_in_background is not supported: run the command in the foreground (its time limit is the timeout "
        "argument, at most 600000 ms)");
  }
  const auto limit = timeout_of(call);

  process::Command cmd{"bash", {"-c", command}};
  cmd.cwd = state.working_dir;
  // the runner's environment leaves out the daemon's keys and tokens; stdin
  // is /dev/null
  cmd.env = process::Environment::inherited();
  cmd.capture_limit = stream_cap;
  executors::detail::Captured captured;
  try {
    auto run =
        executors::detail::run_captured(cmd, limit, state.cancellation.value_or(runtime::CancellationToken()), "bash");
    captured = co_await std::move(run);
  } catch (const executors::ExecutorError& e) {
    if (e.cancelled()) throw std::runtime_error("AGENT_LOOP_ABORTED");
    throw std::runtime_error(fmt::format("Failed to execute command: {}", e.what()));
  } catch (const process::Error& e) {
    throw std::runtime_error(fmt::format("Failed to execute command: {}", e.what()));
  }
  const std::string out = text::utf8_lossy(captured.result.out);
  const std::string err = text::utf8_lossy(captured.result.err);
  if (!captured.timed_out && captured.result.status.success()) {
    co_return succeeded(security::sanitize_tool_output(out));
  }
  ToolExecutionResult r;
  r.output = security::sanitize_tool_output(fmt::format("STDOUT:\n{}\n\nSTDERR:\n{}", out, err));
  // the model reads the error text of a failed command in place of its
  // output: it gets the output's limit too
  // and it reads how the command ended first: a command that fails in
  // silence would otherwise read as an empty success
  r.error = captured.timed_out
                ? fmt::format("Command timed out after {} ms; its process group was killed", limit.count())
                : fmt::format("Command failed: {}\n{}", captured.result.status.describe(),
                              tool_executor::truncate_tool_output(call.name, security::sanitize_tool_output(err)));
  r.success = false;
  co_return r;
}

}  // namespace corvanta::agent::chat_orchestrator::arms
