#pragma once
// ChatOrchestrator: runs one chat or autopilot turn from the user's message
// to the answer. The engine picks the road: the Claude CLI (the tool runs
// its own tools; the turn only reports them and flags blocked names), one
// executor run for Gemini, Codex and Ollama, a direct vision request to the
// gateway for a gateway message with an attachment, or the harness agent
// loop for every other engine, whose tool calls go through the
// orchestrator's tool handler under the run's policy.
//
//   ChatOrchestrator orch(config, {.state_db = db});
//   orch.run_state.session_id = chat_id;            // handles the tools reach
//   orch.run_state.task_tracker = tracker;          // (canvas, workflow, spawn,
//   orch.run_state.set_cancellation_token(cancel);  //  changelog, toolbox ...)
//   orch.changelog_sender = changelog_tx;           // sub-agent entries of the CLI road
//   auto [tx, rx] = runtime::make_unbounded_queue<harness::AgentProgressEvent>();
//   TurnResult r = co_await orch.execute_streaming(text, std::move(tx));
//
// A turn holds the orchestrator for its whole length: one turn at a time.
// Stopping a turn: fire the run state's cancellation token (the turn ends
// with TurnError::cancelled), or cancel or drop the awaiting coroutine.
// Either way the Claude CLI's process group and the tools' children die
// with the turn.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvanta/agent/chat_orchestrator/run_state.h"
#include "corvanta/agent/checkpoints/checkpoints.h"
#include "corvanta/agent/harness/conversation.h"
#include "corvanta/agent/harness/progress.h"
#include "corvanta/agent/harness/progress_sink.h"
#include "corvanta/json/value.h"
#include "corvanta/runtime/queue.h"

namespace corvanta::database {
class StateDatabase;
}
namespace corvanta::persistence {
struct ChangelogRecord;
}
namespace corvanta::agent::harness {
class ToolHandler;
}

namespace corvanta::agent::chat_orchestrator {

// Where a streaming turn reports its steps; sending never waits.
using ProgressSender = harness::ProgressSink;
// Changelog entries the CLI road writes about sub-agents (agent_spawned,
// agent_completed); the channel's owner stores them.
using ChangelogEntrySender = runtime::UnboundedSender<persistence::ChangelogRecord>;

// What a Task / spawn_agent call of the Claude CLI did to a sub-agent.
struct SubAgentNote {
  bool spawned = true;     // else: finished
  std::string agent_id;    // the tool call's id
  std::string agent_type;  // spawned: "coder", "Subagent", ...
  bool success = false;    // finished: whether the result read as success
  // spawned: {"name","task_description"}; finished: {"output_preview"}
  json::Value data;
  std::optional<std::string> session_id;  // the turn's session
};

// The changelog entry of a note: agent_spawned {agent_type} or
// agent_completed {success}, the agent id, the note's data as metadata, the
// session. A template so that the record's type is needed only where the
// channel is made (the orchestration store sits above this module).
template <class Record>
Record changelog_record_of(const SubAgentNote& note) {
  std::remove_cvref_t<decltype(std::declval<Record&>().event)> event{};
  using Kind = decltype(event.kind);
  if (note.spawned) {
    event.kind = Kind::AgentSpawned;
    event.agent_type = note.agent_type;
  } else {
    event.kind = Kind::AgentCompleted;
    event.success = note.success;
  }
  Record entry = new_changelog_entry(std::move(event));
  entry = changelog_entry_with_agent_id(std::move(entry), note.agent_id);
  entry = changelog_entry_with_metadata(std::move(entry), note.data);
  if (note.session_id) entry = changelog_entry_with_session_id(std::move(entry), *note.session_id);
  return entry;
}

// Where the CLI road's sub-agent entries go: assign the sending end of the
// changelog channel (a ChangelogEntrySender); empty, nothing is written.
class ChangelogHook {
 public:
  ChangelogHook() = default;
  template <class Record>
  ChangelogHook(runtime::UnboundedSender<Record> sender) {
    *this = std::move(sender);
  }
  template <class Record>
  ChangelogHook& operator=(runtime::UnboundedSender<Record> sender) {
    // a closed channel drops the entry; the turn goes on
    sink_ = [tx = std::move(sender)](const SubAgentNote& note) { tx.send(changelog_record_of<Record>(note)); };
    return *this;
  }
  // Any other way of keeping the notes (tests, a log).
  void set(std::function<void(const SubAgentNote&)> sink) { sink_ = std::move(sink); }
  void reset() { sink_ = nullptr; }
  bool has_value() const { return static_cast<bool>(sink_); }
  explicit operator bool() const { return has_value(); }
  void operator()(const SubAgentNote& note) const {
    if (sink_) sink_(note);
  }

 private:
  std::function<void(const SubAgentNote&)> sink_;
};

// What a finished turn yields.
struct TurnResult {
  // "Claude" on the Claude CLI road, else the engine's text form
  // ("Gemini CLI", "Anthropic API", "Corvanta Gateway", ...).
  std::string executor;
  std::string response;
  // Calls the turn made; reported through progress, kept empty here.
  std::vector<harness::ToolInvocation> tool_calls;
  // The model and provider that answered, when the road knows them (the
  // configured model, else the engine's own; the engine's text form, or the
  // gateway's provider name on the vision road).
  std::optional<std::string> model;
  std::optional<std::string> provider;
  // The run's token usage (0 when the engine reports none).
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cached_tokens = 0;
  bool success = true;
};

// Why a turn failed, in one readable message ("Claude CLI not found. Please
// install: npm install -g @anthropic-ai/claude-code", "Provider 'Groq' not
// available. Check API key (GROQ_API_KEY) is set.", the engine's error).
class TurnError : public std::runtime_error {
 public:
  enum class Reason : std::uint8_t {
    failed,
    cancelled,  // the run state's token fired; every child of the turn is gone
  };
  explicit TurnError(const std::string& message, Reason reason = Reason::failed)
      : std::runtime_error(message), reason_(reason) {}
  Reason reason() const noexcept { return reason_; }
  bool cancelled() const noexcept { return reason_ == Reason::cancelled; }

 private:
  Reason reason_;
};

// What a turn uses besides its configuration. Everything may stay absent.
struct OrchestratorServices {
  // Settings: "claude_cli_session:{session id}" marks a session that a CLI
  // run has started successfully, so the next turn resumes it. Without a
  // database the configuration's is_first_message decides alone.
  std::shared_ptr<database::StateDatabase> state_db;
  // The `claude` program to run; absent: looked up (PATH, then the usual
  // install folders).
  std::optional<std::string> claude_cli_path;
  // Provider keys by variable name, consulted before the environment: by
  // the agent loop's providers, and set in a model tool's environment.
  std::map<std::string, std::string, std::less<>> api_keys;
  // The limit of the gateway vision request.
  std::chrono::milliseconds vision_timeout{120'000};
  // Told of each snapshot the agent loop takes before it edits a file, on
  // the blocking pool, before the edit runs; a throw counts as a failed
  // snapshot (logged, the edit runs anyway).
  std::function<void(const checkpoints::TakenCheckpoint&)> checkpoint_taken;
};

class ChatOrchestrator {
 public:
  // The run state gets the configuration's working folder ("." when none)
  // and task id, the orchestrator's policy, and no handles: the caller
  // fills what its tools should reach before the first turn.
  explicit ChatOrchestrator(OrchestratorConfig config, OrchestratorServices services = {});
  ~ChatOrchestrator();
  ChatOrchestrator(ChatOrchestrator&&) noexcept;
  ChatOrchestrator& operator=(ChatOrchestrator&&) noexcept;
  ChatOrchestrator(const ChatOrchestrator&) = delete;
  ChatOrchestrator& operator=(const ChatOrchestrator&) = delete;

  OrchestratorConfig config;
  // The tool context of the agent-loop road, copied into each turn with
  // its handles (task tracker, changelog, spawn, canvas and workflow
  // channels, toolbox, cancellation) and the policy.
  RunState run_state;
  // Receives agent_spawned / agent_completed entries for the CLI's Task
  // calls (assign a ChangelogEntrySender); empty: none are written.
  ChangelogHook changelog_sender;
  // The task store the turn's tools write to (used when run_state has none).
  std::shared_ptr<persistence::SqliteTaskStore> task_store;

  // One turn without progress (the autopilot's): the message is recorded
  // in the project's session database (.corvanta/sessions.db, when a
  // working folder is configured), then run on the engine's road; the
  // Claude CLI runs with stream-json output there too, the only output of
  // it that carries the run's token usage. Throws TurnError.
  boost::asio::awaitable<TurnResult> execute(std::string message);

  // One turn that reports each step on `progress` (the chat's). The sender
  // is released when the turn returns, so the consumer drains the channel
  // to its end. Throws TurnError, mostly after an ErrorOccurred record.
  boost::asio::awaitable<TurnResult> execute_streaming(std::string message, ProgressSender progress);

  const OrchestratorServices& services() const { return services_; }

 private:
  struct Turn;
  OrchestratorServices services_;
  // .corvanta/sessions.db of the working folder, once a turn opened it.
  std::optional<std::filesystem::path> session_db_;
};

// The orchestrator's tool handler over a run state, for any agent loop that
// runs the catalogue's tools (the turn's loop, an agent worker's): the
// blocked list when must_use_sub_agents is set, the dispatch raced against
// the state's cancellation, the per-tool output limit.
std::unique_ptr<harness::ToolHandler> make_tool_handler(RunState state);

// The settings key that marks a CLI session as started.
std::string cli_session_setting_key(std::string_view session_id);

}  // namespace corvanta::agent::chat_orchestrator
