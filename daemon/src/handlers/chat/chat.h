#pragma once
// Chat message handling: the intake of SendChatMessage (store, screen,
// choose the engine, gather the turn's context), the chat turn that runs
// the orchestrator as a background task, the progress consumer that turns
// the run's progress into stream events and partial saves, the error
// classification, and the history, clearing, cancellation and search
// requests.
//
//   router:  handle_send_chat_message(state, request)   -> Ok "Message received"
//   turn:    run_chat_turn(context)                      (background task)
//   turn ->  consume_turn_progress(...)                  (background task)

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/agent/chat_orchestrator/tool_limits.h"
#include "corvanta/agent/executors/executor_type.h"
#include "corvanta/agent/harness/progress.h"
#include "corvanta/protocol/chat.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/runtime/cancellation.h"

namespace corvanta::database {
class StateDatabase;
struct ChatMessageRow;
}

namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::handlers::chat {

// A turn's reserved budget estimate (budget.h); given back when the last
// handle goes.
class BudgetHold;

// Settings keys (the settings table of the state database) and defaults.
inline constexpr std::string_view kMessageLimitKey = "chat_message_limit_bytes";
inline constexpr std::uint64_t kDefaultMessageLimit = 1024 * 1024;
inline constexpr std::string_view kAttachmentLimitKey = "chat_attachment_limit_bytes";
inline constexpr std::uint64_t kDefaultAttachmentLimit = 20ULL * 1024 * 1024;
inline constexpr std::string_view kTurnTimeLimitKey = "chat_turn_time_limit_secs";
inline constexpr std::chrono::seconds kDefaultTurnTimeLimit{4 * 60 * 60};

// A reply's content filter as it streams: adds `piece` to the text given so
// far and gives the refusal reason for all of it, or none when it is
// allowed. Each call reads only its piece and a short stretch before it.
using StreamedCheck = std::function<std::optional<std::string>(std::string_view piece)>;

// What the handler hands to the turn; the turn owns it.
struct ChatTurnContext {
  std::string session_id;
  std::string content;  // the message as sent
  std::vector<std::string> mcp_allowed_tools;
  std::optional<std::string> repo_map_context;
  std::optional<std::string> active_task_context;
  std::optional<std::string> project_path;
  std::optional<std::string> model;
  std::optional<std::string> mcp_config_json;
  std::optional<std::string> active_task_id;
  std::optional<std::string> gateway_base_url;
  std::optional<std::string> gateway_token;
  std::optional<std::string> gateway_provider;
  std::optional<std::string> attachment_base64;
  std::optional<std::string> attachment_type;
  std::optional<std::string> attachment_filename;
  std::shared_ptr<DaemonState> state;
  // This turn's own token and its entry in active_generations.
  runtime::CancellationToken cancel;
  std::uint64_t generation_id = 0;
  // The text standing for the attachment, made on the blocking pool before
  // the run; absent when there is none to prepare. Nothing: the message alone.
  std::function<std::optional<std::string>()> attachment_text;
  std::int64_t user_message_id = 0;
  // The reply's row, stored with the user's message (0: not stored).
  std::int64_t reply_message_id = 0;
  bool is_kids = false;
  // What the turn's tools may do: the account's limits
  // (kid_protections::account_tool_limits), held by every tool, engine and
  // agent of the turn.
  agent::chat_orchestrator::ToolLimits tool_limits;
  // The content filter at the level the turn started with, for its stream
  // and its finished reply: a refusal reason, or none when the text is
  // allowed. Empty: the filter is Off.
  std::function<std::optional<std::string>(const std::string& text)> check_content;
  // The same filter for the reply's stream, one per reply. Empty: Off.
  std::function<StreamedCheck()> start_streamed_check;
  agent::executors::ExecutorType executor_type = agent::executors::ExecutorType::ClaudeCli;
  // The entry of providers.json the session chose for its turns; none: the
  // active provider's (its key goes with the turn as well).
  std::optional<std::string> provider_id;
  // The budget gate's reservation, held until the turn's usage is recorded.
  std::shared_ptr<BudgetHold> budget_hold = nullptr;
};

// What an accepted turn leaves for the after-turn work.
struct AcceptedTurn {
  std::string session_id;
  std::string reply_id;         // the UUID of ChatChunk and ChatMessageComplete
  std::int64_t message_id = 0;  // the reply's row key
  std::string orchestrator_message;
  std::string reply;
  std::uint32_t input_tokens = 0;  // the run's reported usage, else the byte estimates
  std::uint32_t output_tokens = 0;
  std::string provider_name;
  std::string model;  // empty when the turn named none
  bool is_kids = false;
  // The turn's reservation: the recording gives it back.
  std::shared_ptr<BudgetHold> budget_hold = nullptr;
  // The project folder the turn ran in (its session's), none without one.
  std::optional<std::string> project_path = std::nullopt;
};

// The budget gate's answer: a refusal text, or the reservation the turn
// holds while it runs (none when nothing was reserved).
struct BudgetVerdict {
  std::optional<std::string> refusal;
  std::shared_ptr<BudgetHold> hold;
};

// Guard rails and after-turn work that other parts of the chat add. Each
// hook may stay empty: the step is then skipped (or, where said, allowed).
// Set them once at start-up, before the first message.
struct ChatHooks {
  // Intake, after the injection scan: a refusal text blocks the message
  // (code 429 and BudgetCheckBlocked); otherwise the estimate is reserved
  // and the hold goes with the turn (a message that starts none drops it).
  // Gets the message's text (its tokens count against token limits) and
  // the model the turn runs on, as the turn read it (budget_model_name).
  std::function<BudgetVerdict(DaemonState&, const std::string& content, const std::string& model)> budget_gate;
  // The text of an image attachment for an engine without vision, run on
  // the blocking pool: (media type, base64, name). Empty: "[Attached file:
  // {name} ({type}) — vision analysis unavailable]".
  std::function<std::optional<std::string>(DaemonState&, const std::string& media_type, const std::string& base64,
                                           const std::string& name)>
      describe_image;
  // Turn stage 2: keeps the stored history within the model's context.
  std::function<void(DaemonState&, const std::string& session_id)> compact_history;
  // Turn stage 3: seconds to wait when the provider's breaker is open.
  std::function<std::optional<std::uint32_t>(DaemonState&, const std::string& provider)> breaker_check;
  // The breaker's verdict on a finished turn (true: accepted, false: final error).
  std::function<void(DaemonState&, const std::string& provider, bool success)> breaker_result;
  // Makes the turn's recovery rules: given an attempt's error, the delay
  // before the next attempt (zero: at once) or none (final error).
  std::function<std::function<std::optional<std::chrono::milliseconds>(const std::string& error)>(
      DaemonState&, const std::string& session_id)>
      make_recovery;
  // Budget recording, titles, credit refresh, search indexing, memories.
  std::function<void(const std::shared_ptr<DaemonState>&, const AcceptedTurn&)> after_accepted;
};
ChatHooks& hooks();

// --- the intake ---

protocol::WsResponse handle_send_chat_message(DaemonState& state, const protocol::SendChatMessageData& request);

// The threats of a message as InjectionWarning answers them, when one is High.
std::optional<protocol::WsResponse> injection_warning(const std::string& session_id, std::string_view content);

// The characters `"`, `&`, `'`, `<`, `>` removed, then at most 500 characters.
std::string sanitize_task_field(std::string_view text);

// --- the turn ---

// Runs one turn from the reserved reply row to ChatMessageComplete. Runs on
// the runtime given by DaemonState::turn_context.
void start_chat_turn(ChatTurnContext context);

// "Generation cancelled by user", the classification of error texts.
protocol::ChatError classify_chat_error(const std::string& session_id, const std::string& error);

// The display name that keys a provider ("Claude CLI", "Corvanta Gateway", ...).
std::string provider_display_name(agent::executors::ExecutorType type);

// --- the progress consumer ---

// What one turn shares with its consumer. The turn reads it after the
// consumer has ended.
struct TurnShared {
  std::atomic<bool> response_filtered{false};
  std::mutex files_mutex;
  std::vector<std::string> modified_files;
  // The reply as far as clients saw it when the consumer ended (all text
  // when nothing was held back): what a failed turn keeps.
  std::string released_text;
  // The tokens the run reported (UsageReported), summed over the turn.
  std::atomic<std::uint64_t> reported_input_tokens{0};
  std::atomic<std::uint64_t> reported_output_tokens{0};
  // Set by the turn: ends the running attempt (a guard tripped).
  std::function<void(const std::string& why)> stop_run;
  // What the turn's tool calls did, in the order they started, kept with
  // the reply: the text before each, its outcome, the user's decision when
  // it waited for one, the checkpoint taken before it.
  std::mutex calls_mutex;
  std::vector<protocol::ToolCallInfo> tool_calls;
  bool calls_cut_logged = false;  // under calls_mutex
  // The reply's text after its last tool call, once the consumer ended.
  std::string text_after_calls;
};

// The record of a call's wait for the user, until its outcome decides it.
inline constexpr std::string_view kApprovalAsked = "asked";
// Marks the newest running call of this tool as waiting for the user.
void note_approval_asked(TurnShared& shared, std::string_view tool_name);
// Marks the call whose checkpoint this is (its tag ends with the call's id;
// else the newest running call of the tool), with the files it keeps and,
// of those, the ones the call creates.
void note_checkpoint(TurnShared& shared, const std::string& checkpoint_id, const std::string& description,
                     const std::vector<std::string>& files, std::string_view tool_name,
                     const std::vector<std::string>& created = {});
// The turn's tool calls as the message's JSON text ("[]" when none); with
// `with_text` false, without the text before each (for a reply whose
// content is still all of its text). The calls after the first
// kKeptCallsBytes of the text are left out, so the row stays readable.
inline constexpr std::size_t kKeptCallsBytes = 4 * 1024 * 1024;
std::string tool_calls_json(TurnShared& shared, bool with_text = true);

struct ConsumerInputs {
  std::string session_id;
  std::string reply_id;
  std::int64_t message_id = 0;
  std::shared_ptr<TurnShared> shared;
  // Events, the partial saves, the loop guard and the secret list.
  DaemonState* state = nullptr;
  // The content filter, fixed for the turn when it starts (empty: Off).
  StreamedCheck check_content;
  // The clock of the 2-second partial-save rule.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// The consumer's working state, one record at a time.
class TurnProgressConsumer {
 public:
  explicit TurnProgressConsumer(ConsumerInputs inputs);
  void handle(const agent::harness::AgentProgressEvent& record);
  // The channel is closed and empty: the last release of held-back text.
  void finish();

  const std::string& accumulated_text() const { return accumulated_; }
  std::uint32_t request_count() const { return request_count_; }

  // For a caller that keeps SQLite off its thread: from now on handle()
  // never saves; after each text record the caller asks save_due() and,
  // when it says so, runs save_partial() where blocking is allowed.
  void defer_saves() { defer_saves_ = true; }
  bool save_due() const;
  // Saves the reply so far when a save is due (the byte or time rule).
  void save_partial();
  // save_partial() in two steps, for a caller that writes elsewhere: when a
  // save is due, the text it stores, counted as saved from now on (nullopt
  // when none is due); then write_partial(text) where blocking is allowed.
  // Only the inputs are read by write_partial, so it may run beside handle().
  std::optional<std::string> take_due_save();
  // take_due_save() whether or not a save is due: a finished tool call is
  // kept at once, with the text so far.
  std::string take_save();
  void write_partial(const std::string& text) const;

 private:
  void on_text(const std::string& text);
  void publish(protocol::WsEvent event);
  void notice(const std::string& text);
  void count_request();
  void count_failure(const std::string& tool_name);
  void stop(const std::string& why);
  std::string redact(std::string text) const;
  // What is stored of the reply: while the filter holds text back (or
  // refused it), only what clients saw.
  const std::string& shown_text() const { return filter_active_ ? released_ : accumulated_; }
  // The turn's record of this call, made when it is the first word of it;
  // under the shared calls_mutex.
  protocol::ToolCallInfo& keep_call(const std::string& id, const std::string& name, const std::string& input_json);
  std::size_t secret_tail(std::string_view text) const;
  // Sends `text` as the reply's next chunk.
  void release(std::string text);
  // Gives the content filter the reply's text it has not seen yet; when it
  // refuses, marks the turn filtered and says so. Whether it refused.
  bool refused_by_filter();

  ConsumerInputs in_;
  bool filter_active_ = false;
  std::string accumulated_;
  std::string released_;
  std::string held_back_;
  std::size_t checked_ = 0;  // accumulated_ bytes given to the streamed filter
  std::string unsent_;       // the reply's end that may begin a secret, not yet sent
  std::uint64_t unsaved_bytes_ = 0;
  std::chrono::steady_clock::time_point last_saved_at_;
  std::uint32_t max_tool_failures_ = 3;
  std::uint32_t max_requests_ = 50;
  std::uint32_t tool_failure_count_ = 0;
  std::uint32_t request_count_ = 0;
  bool guard_tripped_ = false;
  bool defer_saves_ = false;
  std::size_t call_mark_ = 0;  // shown_text() bytes before the newest tool call
};

// The secret texts replaced by "[REDACTED]"; nothing else changes.
std::string redact_secrets(std::string text, const std::vector<std::string>& secrets);
// The length of the longest end of `text` that begins one of the secrets
// without holding all of it: a streamed reply keeps that much back until the
// next piece shows whether a secret follows, so that no secret goes out
// split across two chunks (each of which the event redactor would pass).
std::size_t secret_start_at_end(std::string_view text, const std::vector<std::string>& secrets);

// --- history, clearing, cancellation, search ---

protocol::WsResponse handle_get_chat_history(database::StateDatabase& db, const std::string& session_id,
                                             std::optional<std::uint32_t> limit);
protocol::WsResponse handle_clear_chat_history(DaemonState& state, const std::string& session_id);
protocol::WsResponse handle_cancel_chat_message(DaemonState& state, const std::string& session_id);
protocol::WsResponse handle_search_chat_history(DaemonState& state, const std::string& query,
                                                const std::optional<std::string>& project_id,
                                                std::optional<std::uint32_t> limit);

// One stored row as clients see it.
protocol::ChatMessage chat_message_from_row(const database::ChatMessageRow& row);

// --- shared helpers ---

void publish(DaemonState& state, protocol::WsEvent event);

// ApproveAction and DenyAction: the waiting call of that id gets the answer,
// ApprovalResult goes to its session, and the answer is Ok "Action {}
// approved" (or "denied"); an id that waits nowhere (unknown, answered, or
// its turn ended) is Error 404 "Action {} not found".
protocol::WsResponse answer_approval(DaemonState& state, const std::string& action_id, bool approved);

}  // namespace corvanta::daemon::handlers::chat
