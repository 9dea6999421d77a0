#pragma once
// AgentLoop: runs one agent from a user message to the model's final answer.
// Each iteration asks the model for the next step, runs the tools it asks
// for (read-only tools side by side, at most 10 at once, each with its own
// copy of the handler; the others one by one, after a snapshot of the file
// an edit is about to change), and feeds the results back. Around that it
// compacts the conversation when it fills up, tells the model how many
// iterations are left, nudges it to keep its memory, and reports every step
// on the configuration's progress channel.
//
//   AgentLoop loop(provider, std::move(handler), std::move(conversation), config, snapshot);
//   AgentRunOutcome r = co_await loop.run("Fix the failing test");
//   if (!r.ok()) report(r.error());   // "Model completion failed: ...", "AGENT_LOOP_ABORTED", ...
//
// A loop runs once; its creator makes a fresh one for each turn or task.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvanta/agent/harness/agent_loop_config.h"
#include "corvanta/agent/harness/before_run.h"
#include "corvanta/agent/harness/conversation.h"
#include "corvanta/agent/harness/memory_compaction.h"
#include "corvanta/agent/harness/model_provider.h"

namespace corvanta::agent::harness {

// The output of one tool call, or the error that kept it from giving one.
// An error whose text carries AGENT_LOOP_ABORTED stops the whole run; any
// other error goes back to the model as the call's failed result.
class ToolOutcome {
 public:
  ToolOutcome(ToolOutput output) : output_(std::move(output)) {}
  static ToolOutcome failure(std::string message) { return ToolOutcome(std::move(message)); }
  bool ok() const { return output_.has_value(); }
  const ToolOutput& output() const { return *output_; }
  // Empty on success.
  const std::string& error() const { return error_; }

 private:
  explicit ToolOutcome(std::string message) : error_(std::move(message)) {}
  std::optional<ToolOutput> output_;
  std::string error_;
};

// Runs the tool calls of a model: one dispatcher together with its context
// (working directory, cancellation token, the task list it may hold).
class ToolHandler {
 public:
  virtual ~ToolHandler() = default;
  // Runs one call with this handler's context. A handler that watches a
  // cancellation token answers a cancelled call with an AGENT_LOOP_ABORTED
  // failure. An exception counts as a crash of the call: the model is told
  // "Tool execution failed: internal error (task panicked)".
  virtual boost::asio::awaitable<ToolOutcome> execute(ToolInvocation invocation) = 0;
  // Runs one call that changes files: `before_run` once nothing stops the
  // call any more, right before it runs. A handler that asks the user first
  // calls it after the yes; the default calls it, then execute().
  virtual boost::asio::awaitable<ToolOutcome> execute_changing(ToolInvocation invocation, BeforeRun before_run);
  // A handler with a deep copy of the context, for one read-only call that
  // runs beside others; nothing it changes may reach this handler.
  virtual std::unique_ptr<ToolHandler> clone() const = 0;
};

// What the loop snapshots before a call whose row reaches a file write.
struct CheckpointRequest {
  // "cp-{session}-{call id}"
  std::string tag;
  // The configuration's session id, or "unknown".
  std::string session_id;
  std::string tool_call_id;
  std::string tool_name;
  // The file the call changes: written_file_path() of the call.
  std::vector<std::string> files;
  // The call may write any file, and which ones only shows as it runs (a
  // script's write_file and edit_file): the hook snapshots every file of
  // the project (snapshot_files) instead.
  bool every_file = false;
};

// Every regular file beneath `root` a snapshot of the whole project holds,
// relative to it: none of .git's nor of .corvanta's, no link. Throws
// std::runtime_error past 5000 files or 256 MiB: such a snapshot is refused
// rather than cut short.
std::vector<std::string> snapshot_files(const std::filesystem::path& root);

// The file a write_file or edit_file call changes, read as its arm reads
// it: "file_path" when that is a string, else "path" when that is one.
std::optional<std::string> written_file_path(const ToolInvocation& call);

// Takes the snapshot of a project before a change; runs on the blocking
// pool. Throws (any std::exception) when the snapshot failed: the call is
// then not run, and the model is told why.
using CheckpointHook = std::function<void(const CheckpointRequest&)>;

// The final answer of a run, or the error that ended it.
class AgentRunOutcome {
 public:
  AgentRunOutcome() = default;  // a failure without a message, until assigned
  static AgentRunOutcome success(std::string text) { return AgentRunOutcome(true, std::move(text)); }
  static AgentRunOutcome failure(std::string message) { return AgentRunOutcome(false, std::move(message)); }
  bool ok() const { return ok_; }
  // The answer (empty on failure).
  const std::string& text() const { return ok_ ? value_ : empty_; }
  // The error text (empty on success); is_aborted() tells a stop.
  const std::string& error() const { return ok_ ? empty_ : value_; }

 private:
  AgentRunOutcome(bool ok, std::string value) : ok_(ok), value_(std::move(value)) {}
  bool ok_ = false;
  std::string value_;
  inline static const std::string empty_;
};

// Whether calls of this tool run side by side with the answer's other
// read-only calls: the tools of the orchestrator's dispatcher whose rows in
// the tool table only read (glob, grep, list_dir, task_get, read_file,
// task_list, skill_search, toolbox_search, list_workflows, search_sessions,
// list_checkpoints, canvas_list_nodes).
bool is_read_only_tool(std::string_view name);

// The most read-only calls of one answer that run at once.
inline constexpr std::size_t max_concurrent_tool_calls = 10;
// Continuations asked for after answers cut off by the output limit, per run.
inline constexpr std::uint32_t max_continuations = 3;
// What the model is told after an answer was cut off by its output limit.
inline constexpr std::string_view continuation_prompt =
    "Resume directly from where you stopped \xE2\x80\x94 no apology, no recap. Continue the response.";
// The result of a call whose tool task crashed or went missing.
inline constexpr std::string_view tool_task_panicked_text = "Tool execution failed: internal error (task panicked)";

class AgentLoop {
 public:
  // Makes no call to the model, the handler or the file system. Snapshots
  // are taken before file edits only when `checkpoint` is given (the caller
  // builds it for the configuration's working directory).
  AgentLoop(std::shared_ptr<const ModelProvider> provider, std::unique_ptr<ToolHandler> handler,
            Conversation conversation, AgentLoopConfig config, CheckpointHook checkpoint = {});
  ~AgentLoop();
  AgentLoop(const AgentLoop&) = delete;
  AgentLoop& operator=(const AgentLoop&) = delete;

  // Runs once. The loop must outlive the returned task; cancelling the
  // awaiting coroutine stops the run and its tool tasks.
  boost::asio::awaitable<AgentRunOutcome> run(std::string message);

  // What the run left behind.
  const Conversation& conversation() const { return conversation_; }
  std::uint64_t input_tokens_total() const { return input_tokens_total_; }
  std::uint64_t output_tokens_total() const { return output_tokens_total_; }
  const NudgeCounters& nudge_counters() const { return nudges_; }

 private:
  struct Run;
  std::shared_ptr<const ModelProvider> provider_;
  std::unique_ptr<ToolHandler> handler_;
  Conversation conversation_;
  AgentLoopConfig config_;
  CheckpointHook checkpoint_;
  std::uint64_t input_tokens_total_ = 0;
  std::uint64_t output_tokens_total_ = 0;
  NudgeCounters nudges_;
};

}  // namespace corvanta::agent::harness
