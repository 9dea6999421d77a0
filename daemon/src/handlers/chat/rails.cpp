// The chat road's guard rails, wired into the turn's hooks.

#include "handlers/chat/rails.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "corvanta/database/state_database.h"
#include "corvanta/runtime/rw_lock.h"
#include "corvanta/log/log.h"
#include "handlers/chat/budget.h"
#include "handlers/chat/chat.h"
#include "handlers/chat/compaction.h"
#include "handlers/chat/image_description.h"
#include "handlers/chat/recovery.h"
#include "handlers/chat/side_tasks.h"
#include "handlers/chat/titles.h"
#include "kid_protections/kid_protections.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::handlers::chat {
namespace asio = boost::asio;

namespace {

spdlog::logger& logger() { return log::logger("corvanta_daemon::handlers::chat::rails"); }

constexpr std::size_t kTitleReplyChars = 300;

// The session's title and folder for the search document (blocking).
std::pair<std::string, std::optional<std::string>> session_facts(DaemonState& state, const std::string& session_id) {
  try {
    if (state.state_db)
      if (auto row = state.state_db->get_chat_session(session_id)) return {row->title, row->project_path};
  } catch (const std::exception&) {
  }
  return {};
}

// The accepted path's follow-up work. This runs on the blocking pool at the
// end of the turn, after ChatMessageComplete: the accounting and the search
// document, which block and wait for nothing else, are done here rather
// than sent to the runtime only to come back to the pool; what waits (the
// title's model call, the credit balance, the memories' pause) is a task of
// its own on the turns' runtime.
void after_accepted(const std::shared_ptr<DaemonState>& state, const AcceptedTurn& turn) {
  if (state->turn_context == nullptr) return;
  asio::io_context& io = *state->turn_context;
  const auto [title, project_path] = session_facts(*state, turn.session_id);
  // the chat row of a session made with CreateSession has no folder: the
  // cost goes to the turn's own (its orchestration session's), where it ran
  const std::string charged_project = turn.project_path ? *turn.project_path : project_path.value_or("");

  TurnUsage usage{turn.session_id,   charged_project,    turn.provider_name, turn.model,
                  turn.input_tokens, turn.output_tokens, turn.is_kids,       turn.budget_hold};
  try {
    account_chat_turn_now(state, std::move(usage));
  } catch (const std::exception& e) {
    logger().warn("Accounting of the turn in session {} failed: {}", turn.session_id, e.what());
  }
  asio::co_spawn(io, refresh_credit_balance(state->gateway_client, state->event_bus), asio::detached);
  if (turn.message_id < 3)
    asio::co_spawn(io,
                   generate_session_title(state, turn.session_id, turn.orchestrator_message,
                                          std::string(first_chars(turn.reply, kTitleReplyChars)), turn.is_kids),
                   asio::detached);
  if (state->search_engine) {
    try {
      index_chat_reply(*state->search_engine, turn.session_id, turn.message_id, turn.reply, title, project_path);
    } catch (const std::exception& e) {
      logger().warn("Indexing the reply of session {} failed: {}", turn.session_id, e.what());
    }
  }
  if (state->memory_extractions) {
    auto runs = state->memory_extractions;
    const std::string session_id = turn.session_id;
    MemoryExtraction run{session_id, project_path, runs->start(session_id), std::make_shared<runtime::SystemClock>()};
    auto extract = [](std::shared_ptr<DaemonState> state, MemoryExtraction run,
                      std::shared_ptr<MemoryExtractionRuns> runs) -> asio::awaitable<void> {
      const auto token = run.cancel;
      const std::string session_id = run.session_id;
      co_await extract_chat_memories(std::move(state), std::move(run));
      runs->finish(session_id, token);
    };
    asio::co_spawn(io, extract(state, std::move(run), std::move(runs)), asio::detached);
  }
}

}  // namespace

void install_chat_rails(ChatHooks& h) {
  h.budget_gate = [](DaemonState& state, const std::string& content, const std::string& model) -> BudgetVerdict {
    if (!state.budget_enforcer) return {};
    return reserve_chat_budget(state.budget_enforcer, model, content, kid_protections::is_kids(state));
  };
  h.describe_image = [](DaemonState& state, const std::string& type, const std::string& data,
                        const std::string& name) -> std::optional<std::string> {
    return describe_image_attachment_blocking(state.gateway_client.get(), type, data, name);
  };
  h.compact_history = [](DaemonState& state, const std::string& session_id) {
    if (!state.state_db || !state.event_bus) return;
    try {
      check_history_size(*state.event_bus, session_id, state.state_db->chat_history_size(session_id));
    } catch (const std::exception& e) {
      logger().warn("History check of session {} failed: {}", session_id, e.what());
    }
  };
  h.breaker_check = [](DaemonState& state, const std::string& provider) -> std::optional<std::uint32_t> {
    if (!state.provider_breakers) return std::nullopt;
    const auto wait = state.provider_breakers->check(provider);
    if (wait && state.event_bus) report_circuit_open(*state.event_bus, provider, *wait);
    return wait;
  };
  h.breaker_result = [](DaemonState& state, const std::string& provider, bool success) {
    if (!state.provider_breakers) return;
    success ? state.provider_breakers->record_success(provider) : state.provider_breakers->record_failure(provider);
  };
  h.make_recovery = [](DaemonState& state, const std::string& session_id) {
    auto limits = std::make_shared<RecoveryState>();
    return [bus = state.event_bus, session_id, limits](const std::string& error) {
      return recovery_step(*limits, bus.get(), session_id, attempt_error(error));
    };
  };
  h.after_accepted = after_accepted;
}

}  // namespace corvanta::daemon::handlers::chat
