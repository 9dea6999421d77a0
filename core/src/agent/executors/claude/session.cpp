/*
 * Runs one prompt of a conversation to its end and returns the whole answer at once. The command
 * comes from session_command and the child is driven by a ToolHook, which puts the tool calls to
 * the caller's judge. The captured output is read in one of two ways: as a single JSON result
 * object when json_result was asked for and one is found, otherwise as plain text with an optional
 * token line. Time-out, exit status and the object's own error mark are checked in that order
 * before an answer is given.
 */
#include "corvanta/agent/executors/claude/session.h"

#include <chrono>

#include <boost/asio/this_coro.hpp>
#include <cmath>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "agent/executors/child_run.h"
#include "agent/executors/claude/command.h"
#include "agent/executors/claude/tool_hook.h"
#include "corvanta/agent/executors/claude/streaming.h"
#include "corvanta/log/log.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/text/utf8.h"

namespace corvanta::agent::executors::claude {

namespace asio = boost::asio;
namespace ed = executors::detail;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_core::agent::executors::claude::session"); }

// The {:?} form quotes and escapes the text, so an id abc is logged as Some("abc") and an absent
// one as None.
std::string debug_text(const std::optional<std::string>& v) { return v ? fmt::format("Some({:?})", *v) : "None"; }

// The output as the tool's one result object, when it is one (a tool or a
// stand-in that prints plain text gives none).
std::optional<ResultChunk> result_object(std::string_view out) {
  out = text::trim_unicode_whitespace(out);
  // A cheap look at both ends spares plain text a parse. Text that passes may still fail below,
  // and that too means "no object", not an error.
  if (out.empty() || out.front() != '{' || out.back() != '}') return std::nullopt;
  json::Result<StreamChunk> chunk = read_stream_chunk(out);
  if (!chunk) return std::nullopt;
  // A well-formed record of another kind, such as "system", also gives nothing.
  if (auto* r = std::get_if<ResultChunk>(&chunk->record)) return std::move(*r);
  return std::nullopt;
}

}  // namespace

asio::awaitable<ExecutionResult> run_claude_cli_session(ClaudeCliExecutor executor, std::string prompt,
                                                        std::optional<std::string> system_prompt,
                                                        std::optional<std::string> working_dir,
                                                        ClaudeSessionOptions options, runtime::CancellationToken cancel) {
  const auto start = std::chrono::steady_clock::now();
  auto lookup = runtime::spawn_blocking([executor] { return find_claude_cli(executor); });
  const std::string path = co_await std::move(lookup);
  lg().info("Executing with Claude CLI (session-aware): {}", path);

  // every tool call of the run is judged before it runs, on this road too
  auto ex = co_await asio::this_coro::executor;
  // Has to outlive the run: its settings go into the command and it then drives the child.
  detail::ToolHook hook(ex);
  // the files named on the command line live until the run ends
  detail::ClaudeCommand cc = detail::session_command(path, std::move(prompt), system_prompt, working_dir, options,
                                                     false, hook.settings_json(options.judge_time_limit));
  lg().debug("Running Claude CLI with session: {}, first_message: {}, mcp: {}, timeout: {}s",
             debug_text(options.session_id), options.is_first_message, options.mcp_config.has_value(),
             executor.timeout_secs);
  ed::Captured run;
  try {
    auto op =
        hook.run_captured(std::move(cc.command), std::chrono::seconds(executor.timeout_secs), cancel, options.judge);
    run = co_await std::move(op);
  } catch (const process::Error& e) {
    throw ExecutorError(fmt::format("Failed to execute Claude CLI: {}", e.what()));
  }
  // A time-out comes before the exit status, which would otherwise be reported in its place.
  if (run.timed_out) {
    throw ExecutorError(fmt::format("Claude CLI execution timed out after {} seconds", executor.timeout_secs));
  }
  // The object is looked for only when it was asked for, so an answer that happens to be JSON
  // stays plain text in a normal run.
  std::optional<ResultChunk> answer = options.json_result ? result_object(run.result.out) : std::nullopt;
  if (!run.result.status.success()) {
    // a failed run's result object says why in its text: that, not the object
    const std::string said = answer ? answer->result.value_or("") : std::string();
    // The view points into said, which therefore needs a name and a life up to this call. When the
    // object has no text and standard error is empty too, exit code 1 still gets the hint lines.
    throw ExecutorError(detail::exit_failure_message(run.result.status, run.result.err,
                                                     answer ? std::string_view(said) : run.result.out));
  }
  ExecutionResult result;
  if (answer) {
    // The tool may exit with 0 and still mark its result as an error, so a good status alone is
    // not enough.
    if (answer->is_error.value_or(false)) {
      throw ExecutorError(fmt::format("Claude CLI returned an error: {}", ed::clean_text(answer->result.value_or(""))));
    }
    result.output = ed::clean_text(answer->result.value_or(""));
    if (answer->usage) result.usage = usage_of(*answer->usage);
    // A cost that is NaN, infinite or negative is dropped, leaving the cost unset, so that sums
    // made from it later are not spoiled.
    if (answer->total_cost_usd && std::isfinite(*answer->total_cost_usd) && *answer->total_cost_usd >= 0) {
      result.cost_usd = answer->total_cost_usd;
    }
  } else {
    // Plain text carries no cost, and it has usage only if a token line is found.
    result.usage = parse_cli_token_line(text::utf8_lossy(run.result.out));
    result.output = ed::clean_text(run.result.out);
  }
  result.duration_ms = ed::elapsed_ms(start);
  lg().info("Claude CLI execution completed in {}ms (session: {})", result.duration_ms, debug_text(options.session_id));
  co_return result;
}

}  // namespace corvanta::agent::executors::claude
