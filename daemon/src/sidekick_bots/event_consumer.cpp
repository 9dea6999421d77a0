/*
 * Turns the agent loop's events into client events, database rows, ledger entries and search
 * documents. consume_bot_events pulls one event at a time and hands it to a Consumer, which picks
 * a branch by the event's type, runs any database work as a blocking job, waits for it and then
 * publishes. Because of that wait, the row has been tried before clients hear of the event. Jobs
 * hold copies and a shared pointer to the daemon state. A failed write is logged and the stream
 * goes on.
 */
#include "sidekick_bots/event_consumer.h"

#include <chrono>

#include <fmt/format.h>

#include "corvanta/crypto/crypto.h"
#include "corvanta/log/log.h"
#include "corvanta/persistence/bot_store.h"
#include "corvanta/persistence/row_values.h"
#include "corvanta/protocol/bots.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/runtime/blocking.h"
#include "costs/ledger.h"
#include "costs/summaries.h"
#include "events/event_bus.h"
#include "search/engine.h"
#include "sidekick_bots/activity_store.h"
#include "sidekick_bots/sessions.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::sidekick_bots {

namespace {

namespace ev = sidekick::agent_loop::agent_event;
using protocol::EventKind;
using protocol::WsEvent;

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::sidekick"); }

// Holds one session's inputs and what it has spent so far. The two totals are changed only in
// cost_update, on the coroutine, and jobs get copies, so they need no lock as long as handle is
// awaited before it is called again.
class Consumer {
 public:
  explicit Consumer(ConsumerInputs in) : in_(std::move(in)) {}

  double session_cost() const { return session_cost_; }
  std::uint64_t session_tokens() const { return session_tokens_; }

  // Takes the event by value so that the branches can move its strings into the published data. A
  // step that still reads a field, as close_wait reads call_id, must finish before the publish
  // that moves it. An event type with no branch here is dropped silently.
  boost::asio::awaitable<void> handle(sidekick::agent_loop::AgentEvent event) {
    if (auto* e = std::get_if<ev::TextDelta>(&event)) {
      publish(EventKind::BotTextDelta, protocol::BotTextDeltaData{in_.bot_id, std::nullopt, std::move(e->content)});
    } else if (auto* e = std::get_if<ev::TextComplete>(&event)) {
      auto stored = text_complete(std::move(e->content));
      co_await std::move(stored);
    } else if (auto* e = std::get_if<ev::CostUpdate>(&event)) {
      auto stored = cost_update(std::move(*e));
      co_await std::move(stored);
    } else if (auto* e = std::get_if<ev::ToolCallRequested>(&event)) {
      // The closing false says the call does not wait for a decision; one that waits is announced
      // by file_for_decision with true.
      publish(EventKind::BotToolCallRequested,
              protocol::BotToolCallRequestedData{in_.bot_id, std::move(e->call_id), std::move(e->tool),
                                                 std::move(e->args), false});
    } else if (auto* e = std::get_if<ev::ApprovalRequested>(&event)) {
      auto filed = file_for_decision(std::move(*e));
      co_await std::move(filed);
    } else if (auto* e = std::get_if<ev::ToolCallCompleted>(&event)) {
      // Closed before the event goes out, so once a client hears of the completion a decision can
      // no longer reach the call.
      auto closed = close_wait(e->call_id, e->approval);
      co_await std::move(closed);
      // Counts one call whether the tool succeeded or not; the error counter moves only on Error
      // events.
      auto counted = count(1, 0);
      co_await std::move(counted);
      publish(EventKind::BotToolCallCompleted,
              protocol::BotToolCallCompletedData{in_.bot_id, std::move(e->call_id), std::move(e->tool), !e->is_error});
    } else if (auto* e = std::get_if<ev::ToolCallDenied>(&event)) {
      auto closed = close_wait(e->call_id, e->approval);
      co_await std::move(closed);
      publish(EventKind::BotToolCallDenied, protocol::BotToolCallDeniedData{in_.bot_id, std::move(e->call_id),
                                                                            std::move(e->tool), std::move(e->reason)});
    } else if (auto* e = std::get_if<ev::Error>(&event)) {
      auto counted = count(0, 1);
      co_await std::move(counted);
      publish(EventKind::BotError,
              protocol::BotErrorData{in_.bot_id, "sidekick_error", std::move(e->message), e->recoverable});
    } else if (auto* e = std::get_if<ev::StatusChanged>(&event)) {
      // the run's ending stores the status and announces the change
      if (e->status == "cost_limit_hit") {
        publish(EventKind::BotCostLimitHit, protocol::BotCostLimitHitData{in_.bot_id, e->limit_type, e->limit_usd});
      }
    } else if (auto* e = std::get_if<ev::InjectionFlagged>(&event)) {
      lg().warn("Injection warning for bot {} tool '{}' (call {}): {} threat(s)", in_.bot_id, e->tool, e->call_id,
                e->threats.size());
      // Joins the types with commas, repeats included: threats of types a, a and b give "a, a, b".
      std::string types;
      for (const auto& t : e->threats) {
        if (!types.empty()) types += ", ";
        types += t.threat_type;
      }
      publish(EventKind::BotLog, protocol::BotLogData{in_.bot_id, "warn",
                                                      fmt::format("Injection scan flagged {} threat(s) in tool '{}': {}",
                                                                  e->threats.size(), e->tool, types)});
    } else if (auto* e = std::get_if<ev::ProviderFallback>(&event)) {
      lg().info("Bot {} provider fallback: {} -> {} ({})", in_.bot_id, e->failed_provider, e->next_provider, e->reason);
      publish(EventKind::BotLog, protocol::BotLogData{in_.bot_id, "info",
                                                      fmt::format("Provider fallback: {} -> {} ({})",
                                                                  e->failed_provider, e->next_provider, e->reason)});
    }
  }

 private:
  // A call that waits: its decision can reach it before its row is filed,
  // then the row, then the event that it waits. A row that cannot be filed
  // lets nobody decide: its reply goes, and the call does not run.
  boost::asio::awaitable<void> file_for_decision(ev::ApprovalRequested asked) {
    // Without sessions or a database no decision could be taken or recorded, so the call is
    // neither registered nor announced, and its reply is dropped together with `asked`.
    if (!in_.state->bot_sessions || !in_.state->orchestration_db) co_return;
    // Only the reply is moved out: the id, tool and arguments are needed again by the job, which
    // copies them, and by the event after it.
    add_waiting_call(*in_.state->bot_sessions, asked.call_id, std::move(asked.reply));
    auto state = in_.state;
    auto job = [state, bot_id = in_.bot_id, call_id = asked.call_id, tool = asked.tool, args = asked.args]() -> bool {
      try {
        persistence::insert_pending_bot_tool_call(*state->orchestration_db, bot_id, call_id, tool, args);
        return true;
      } catch (const std::exception& e) {
        lg().warn("Tool call {} of bot {} could not be filed for a decision: {}", call_id, bot_id, e.what());
        return false;
      }
    };
    const bool filed = co_await runtime::spawn_blocking(std::move(job));
    if (!filed) {
      remove_waiting_call(*in_.state->bot_sessions, asked.call_id);
      co_return;
    }
    lg().info("Tool call {} of bot {} waits for a decision as {}", asked.tool, in_.bot_id, asked.call_id);
    publish(EventKind::BotToolCallRequested,
            protocol::BotToolCallRequestedData{in_.bot_id, std::move(asked.call_id), std::move(asked.tool),
                                               std::move(asked.args), true});
  }

  // The wait of a call that asked is over: no decision reaches it any
  // more, and its row says how it ended when nobody decided it.
  boost::asio::awaitable<void> close_wait(const std::string& call_id, agent::ApprovalOutcome approval) {
    if (approval == agent::ApprovalOutcome::not_asked || !in_.state->bot_sessions) co_return;
    // Removed before the row is closed, so a late decision cannot find the call while its row is
    // being given an outcome.
    remove_waiting_call(*in_.state->bot_sessions, call_id);
    auto state = in_.state;
    // The job needs its own copy of call_id, since the parameter refers into the event the caller
    // is handling.
    auto job = [state, call_id, approval] {
      if (!state->orchestration_db) return;
      try {
        persistence::close_pending_bot_tool_calls(*state->orchestration_db, call_id,
                                                  agent::approval_outcome_name(approval));
      } catch (const std::exception& e) {
        lg().warn("Tool call {} not closed: {}", call_id, e.what());
      }
    };
    co_await runtime::spawn_blocking(std::move(job));
  }

  template <class Data>
  void publish(EventKind kind, Data data) {
    if (in_.state->event_bus) in_.state->event_bus->publish(WsEvent{{kind, std::move(data)}});
  }

  // Waits for the write, so one session's increments are applied in the order of its events. A
  // failed write loses the increment, but the caller still publishes its event.
  boost::asio::awaitable<void> count(std::uint64_t tool_calls, std::uint64_t errors) {
    auto state = in_.state;
    std::string bot_id = in_.bot_id;
    auto job = [state, bot_id, tool_calls, errors] {
      if (!state->orchestration_db) return;
      try {
        count_bot_activity(*state->orchestration_db, bot_id, tool_calls, errors, persistence::utc_now());
      } catch (const std::exception& e) {
        lg().warn("Failed to count bot activity: {}", e.what());
      }
    };
    co_await runtime::spawn_blocking(std::move(job));
  }

  // Stores the text, queues it for search and then announces it. One time, taken at the start,
  // serves the row, the search document and the message, so the three agree. The event follows
  // even when the row could not be written.
  boost::asio::awaitable<void> text_complete(std::string content) {
    protocol::BotChatMessage message;
    message.bot_id = in_.bot_id;
    message.bot_name = in_.bot_name;
    message.bot_role = in_.bot_role;
    message.content = content;
    message.message_type = protocol::BotMessageType::TextResponse;
    message.timestamp = persistence::utc_now();
    auto state = in_.state;
    const std::string bot_id = in_.bot_id;
    const std::string project_path = in_.project_path;
    const auto now = message.timestamp;
    auto job = [state, bot_id, project_path, content, now] {
      if (!state->orchestration_db) return;
      std::int64_t row = 0;
      try {
        // The row's id becomes part of the search document's id, so the document can be built only
        // after this insert.
        row = store_bot_text(*state->orchestration_db, bot_id, content, now);
      } catch (const std::exception& e) {
        lg().warn("Failed to persist bot message: {}", e.what());
        return;  // a text that is not in the history is not searchable either
      }
      auto engine = state->search_engine;
      if (!engine) return;
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
      // indexed on its own: the next event does not wait for the index
      runtime::blocking_pool().submit([engine, doc = bot_message_document(bot_id, row, content, project_path, secs)] {
        engine->index_document(doc);
      });
    };
    co_await runtime::spawn_blocking(std::move(job));
    publish(EventKind::BotMessage, protocol::BotMessageData{in_.bot_id, std::nullopt, std::move(message)});
  }

  // Books one report in the session's totals, the bot's stored totals and the ledger. The last two
  // do not depend on each other: a failed or absent database does not keep the spend out of the
  // ledger.
  boost::asio::awaitable<void> cost_update(ev::CostUpdate report) {
    // Cache reads are not added: 1000 input, 200 output and 800 cache-read tokens count as 1200.
    const std::uint64_t tokens = report.input_tokens + report.output_tokens;
    session_cost_ += report.cost_usd;
    session_tokens_ += tokens;
    auto state = in_.state;
    ConsumerInputs in = in_;
    // Passed to the job as a value, so the blocking thread never reads the member.
    const double session_cost = session_cost_;
    auto job = [state, in, report, tokens, session_cost]() -> double {
      const auto now = persistence::utc_now();
      // the stored total when the cost was stored, else what this session spent
      double total = session_cost;
      if (state->orchestration_db) {
        try {
          total = record_bot_cost(*state->orchestration_db, in.bot_id, report.cost_usd, tokens, now);
        } catch (const std::exception& e) {
          lg().warn("Failed to persist bot costs: {}", e.what());
        }
      }
      if (state->cost_tracker) {
        costs::CostEntry entry;
        entry.id = crypto::new_uuid();
        entry.provider = in.provider_text;
        entry.model = report.model;
        entry.project_id = in.project_id;
        // The ledger's session is the bot itself, so all runs of one bot are booked under the same
        // session id.
        entry.session_id = in.bot_id;
        entry.agent_id = in.bot_id;
        entry.agent_role = "sidekick";
        entry.input_tokens = report.input_tokens;
        entry.output_tokens = report.output_tokens;
        entry.cached_tokens = report.cache_read_tokens;
        entry.cost_usd = report.cost_usd;
        // The entry is filled before the lock to keep the locked part short. The clock is read
        // inside it, so times are taken in the order the entries are recorded.
        std::lock_guard lock(state->cost_tracker->mutex);
        entry.timestamp = state->cost_tracker->now_unix_secs();
        costs::record_cost_entry(*state->cost_tracker, std::move(entry));
      }
      return total;
    };
    // If reports of 0.02 and 0.03 dollars arrive and neither can be stored, the second event shows
    // 0.05 both as session cost and as total.
    const double total = co_await runtime::spawn_blocking(std::move(job));
    publish(EventKind::BotCostUpdate, protocol::BotCostUpdateData{in_.bot_id, session_cost_, total});
  }

  ConsumerInputs in_;
  double session_cost_ = 0.0;
  std::uint64_t session_tokens_ = 0;
};

}  // namespace

// Row 7 of bot b1 becomes "bot:b1:7", so two stored texts of a bot get separate documents. With an
// empty project path the project stays unset instead of becoming an empty name.
search::SearchDocument bot_message_document(const std::string& bot_id, std::int64_t row_id, const std::string& content,
                                            const std::string& project_path, std::int64_t unix_secs) {
  search::SearchDocument doc;
  doc.id = fmt::format("bot:{}:{}", bot_id, row_id);
  doc.category = search::SearchCategory::bot;
  doc.title = fmt::format("Bot {}", bot_id);
  doc.body = content;
  if (!project_path.empty()) doc.project_id = project_path;
  doc.entity_id = bot_id;
  doc.screen = "sidekick";
  doc.metadata_json = "{}";
  doc.timestamp = unix_secs;
  return doc;
}

boost::asio::awaitable<void> consume_bot_events(ConsumerInputs inputs,
                                                runtime::QueueReceiver<sidekick::agent_loop::AgentEvent> events) {
  Consumer consumer(inputs);
  for (;;) {
    auto next = events.recv();
    std::optional<sidekick::agent_loop::AgentEvent> event = co_await std::move(next);
    if (!event) break;
    // The guard covers one event: a throw costs that event's remaining steps, and the loop goes on
    // to the next. Receiving stays outside it, so a failure there ends the consumer instead of
    // being retried forever.
    try {
      auto handled = consumer.handle(std::move(*event));
      co_await std::move(handled);
    } catch (const std::exception& e) {
      lg().warn("Bot {} event not handled: {}", inputs.bot_id, e.what());
    }
  }
  lg().info("Event forwarder ended for bot {} (session cost: ${:.4f}, tokens: {})", inputs.bot_id,
            consumer.session_cost(), consumer.session_tokens());
}

}  // namespace corvanta::daemon::sidekick_bots
