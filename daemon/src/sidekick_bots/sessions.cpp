#include "sidekick_bots/sessions.h"

#include <array>
#include <atomic>
#include <functional>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "corvanta/config/providers.h"
#include "corvanta/log/log.h"
#include "corvanta/persistence/bot_store.h"
#include "corvanta/persistence/row_values.h"
#include "corvanta/protocol/bots.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/runtime/rw_lock.h"
#include "events/event_bus.h"
#include "checkpoints_context/checkpoints_context.h"
#include "kid_protections/kid_protections.h"
#include "sidekick_bots/bot_folder.h"
#include "sidekick_bots/canvas.h"
#include "sidekick_bots/event_consumer.h"
#include "sidekick_bots/run_config.h"
#include "sidekick_bots/runs.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::sidekick_bots {

namespace asio = boost::asio;
using protocol::WsResponse;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::sidekick"); }

struct SessionEntry {
  std::uint64_t generation = 0;
  runtime::BoundedSender<std::string> inbox;
  runtime::CancellationToken cancel;
  std::shared_ptr<std::atomic<bool>> finished;

  bool live() const { return !finished->load(); }
};

}  // namespace

class BotSessions {
 public:
  std::mutex table_mutex;
  std::map<std::string, SessionEntry> table;

  // A bot's serial lock is one of a fixed set picked by its id, so ids a
  // client makes up cost nothing. Two bots may share one: no path holds
  // two bots' locks at once, so sharing only makes one wait for the other.
  static constexpr std::size_t kSerialLocks = 64;
  std::array<std::mutex, kSerialLocks> serial;

  std::atomic<std::uint64_t> next_generation{1};

  // the calls that wait for a decision (add_waiting_call)
  std::mutex waiting_mutex;
  std::map<std::string, runtime::BoundedSender<agent::ApprovalReply>> waiting;

  // Takes the entry out of the table; its inbox closes when it goes.
  std::optional<SessionEntry> take(const std::string& bot_id) {
    std::lock_guard lock(table_mutex);
    auto it = table.find(bot_id);
    if (it == table.end()) return std::nullopt;
    SessionEntry entry = std::move(it->second);
    table.erase(it);
    return entry;
  }
};

std::shared_ptr<BotSessions> make_bot_sessions() { return std::make_shared<BotSessions>(); }

void stop_bots_left_running(DaemonState& state) {
  if (!state.orchestration_db) return;
  try {
    const auto stopped = persistence::stop_bots_stored_running(*state.orchestration_db);
    if (!stopped.empty()) lg().info("{} bot(s) left running by the last run stored as stopped", stopped.size());
  } catch (const std::exception& e) {
    lg().warn("Bots left running by the last run not stopped: {}", e.what());
  }
  // their calls that waited for a decision wait no more: nothing would run them
  try {
    const int closed = persistence::close_pending_bot_tool_calls(
        *state.orchestration_db, std::nullopt, agent::approval_outcome_name(agent::ApprovalOutcome::stopped));
    if (closed > 0) lg().info("{} bot tool call(s) left waiting by the last run closed as stopped", closed);
  } catch (const std::exception& e) {
    lg().warn("Bot tool calls left waiting by the last run not closed: {}", e.what());
  }
}

std::unique_lock<std::mutex> hold_bot(BotSessions& sessions, const std::string& bot_id) {
  return std::unique_lock<std::mutex>(sessions.serial[std::hash<std::string>{}(bot_id) % BotSessions::kSerialLocks]);
}

void add_waiting_call(BotSessions& sessions, const std::string& call_id,
                      runtime::BoundedSender<agent::ApprovalReply> reply) {
  std::lock_guard lock(sessions.waiting_mutex);
  sessions.waiting.insert_or_assign(call_id, std::move(reply));
}

void remove_waiting_call(BotSessions& sessions, const std::string& call_id) {
  std::optional<runtime::BoundedSender<agent::ApprovalReply>> gone;
  std::lock_guard lock(sessions.waiting_mutex);
  auto it = sessions.waiting.find(call_id);
  if (it == sessions.waiting.end()) return;
  gone = std::move(it->second);
  sessions.waiting.erase(it);
}

Delivery deliver_decision(BotSessions& sessions, const std::string& call_id, agent::ApprovalReply reply) {
  std::lock_guard lock(sessions.waiting_mutex);
  auto it = sessions.waiting.find(call_id);
  if (it == sessions.waiting.end()) return Delivery::none;
  // one decision per call: the first one taken is the call's
  auto sent = it->second.try_send(std::move(reply));
  sessions.waiting.erase(it);
  return sent.status == runtime::SendStatus::sent ? Delivery::delivered : Delivery::gone;
}

bool bot_is_running(BotSessions& sessions, const std::string& bot_id) {
  std::lock_guard lock(sessions.table_mutex);
  const auto it = sessions.table.find(bot_id);
  return it != sessions.table.end() && it->second.live();
}

namespace {

BotSessions& sessions_of(DaemonState& state) {
  if (!state.bot_sessions) throw std::logic_error("the bot session table was not made");
  return *state.bot_sessions;
}

void publish_status(DaemonState& state, const std::string& bot_id, const std::string& project_id,
                    std::string old_status, std::string new_status) {
  if (!state.event_bus) return;
  state.event_bus->publish(protocol::WsEvent{
      {protocol::EventKind::BotStatusChanged,
       protocol::BotStatusChangedData{bot_id, project_id, std::move(old_status), std::move(new_status)}}});
}

// Best effort: a failed store never changes an answer.
void store_status(DaemonState& state, const std::string& bot_id, bots::BotStatus status) {
  if (!state.orchestration_db) return;
  try {
    persistence::update_bot_status(*state.orchestration_db, bot_id, status);
  } catch (const std::exception& e) {
    lg().debug("Status of bot {} not stored: {}", bot_id, e.what());
  }
}

// The stored bot, or none when it is gone or does not load.
std::optional<bots::BotConfig> try_load(DaemonState& state, const std::string& bot_id) {
  if (!state.orchestration_db) return std::nullopt;
  try {
    return persistence::load_bot_config(*state.orchestration_db, bot_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Pause and stop: the entry out of the table and its run cancelled.
std::optional<SessionEntry> end_session(BotSessions& sessions, const std::string& bot_id) {
  std::optional<SessionEntry> entry = sessions.take(bot_id);
  if (entry) entry->cancel.cancel();
  return entry;
}

WsResponse stop_locked(DaemonState& state, const std::string& bot_id) {
  std::optional<SessionEntry> entry = end_session(sessions_of(state), bot_id);
  store_status(state, bot_id, bots::BotStatus::Stopped);
  if (!entry) return protocol::ok_response(fmt::format("Bot {} was not running", bot_id));
  const auto bot = try_load(state, bot_id);
  publish_status(state, bot_id, bot ? bot->project_id : std::string(), "running", "stopped");
  return protocol::ok_response(fmt::format("Bot {} stopped", bot_id));
}

}  // namespace

std::optional<WsResponse> start_bot_session(DaemonState& state, const std::string& bot_id) {
  auto serial = hold_bot(sessions_of(state), bot_id);
  return start_bot_session_locked(state, bot_id);
}

std::optional<WsResponse> start_bot_session_locked(DaemonState& state, const std::string& bot_id) {
  BotSessions& sessions = sessions_of(state);
  // 1. a live session refuses the start
  if (bot_is_running(sessions, bot_id))
    return protocol::error_response(409, fmt::format("Bot {} is already running", bot_id), false);
  if (!state.orchestration_db || state.turn_context == nullptr || !state.provider_config)
    return protocol::error_response(500, "Bot sessions are not available", true);
  // 2. the bot
  std::optional<bots::BotConfig> bot;
  try {
    bot = persistence::load_bot_config(*state.orchestration_db, bot_id);
  } catch (const std::exception& e) {
    return protocol::error_response(500, fmt::format("Failed to load bot: {}", e.what()), true);
  }
  if (!bot) return protocol::error_response(404, fmt::format("Bot not found: {}", bot_id), false);
  // 3. its project
  const auto project = lookup_project(state, bot->project_id);
  if (!project) return protocol::error_response(404, fmt::format("Project not found: {}", bot->project_id), false);
  // 4. provider, key and the run's configuration; nothing changed so far
  std::variant<BotProvider, std::string> provider;
  {
    auto providers = state.provider_config->read();
    provider = resolve_bot_provider(*bot, *providers);
  }
  if (const auto* refusal = std::get_if<std::string>(&provider)) return protocol::error_response(400, *refusal, false);
  BotSpend spent;
  try {
    spent = bot_spend(*state.orchestration_db, bot_id, persistence::utc_now());
  } catch (const std::exception& e) {
    return protocol::error_response(500, fmt::format("Failed to load bot: {}", e.what()), true);
  }
  const BotProvider& chosen = std::get<BotProvider>(provider);
  runtime::CancellationToken cancel =
      state.shutdown_token ? state.shutdown_token->child() : runtime::CancellationToken();
  BotAgent built =
      build_bot_agent_config(*bot, project->name, project->path, build_bot_llm_client(chosen), spent, cancel);
  // its calls ask as a chat turn's do, within the same limit and under the
  // project's mode, which the run reads before each message
  built.agent.approvals = sidekick::agent_loop::BotApprovals{.limit = checkpoints_context::approval_time_limit()};
  // the account's limits: a kid account's bot runs no command, changes no
  // file and reads no web page, whichever tool would
  built.agent.account_limits = kid_protections::account_tool_limits(state);
  // 5. the inbox and the agent events
  auto [inbox_tx, inbox_rx] = runtime::make_bounded_queue<std::string>(kInboxCapacity);
  auto [events_tx, events_rx] = runtime::make_bounded_queue<sidekick::agent_loop::AgentEvent>(kAgentEventCapacity);
  // 6., 7. the status, stored and announced before anything runs
  store_status(state, bot_id, bots::BotStatus::Running);
  publish_status(state, bot_id, bot->project_id, std::string(bots::to_string(bot->status)), "running");
  // 8.-10. the three tasks
  auto shared = state.shared_from_this();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  const std::uint64_t generation = sessions.next_generation.fetch_add(1);
  RunInputs run{bot_id, bot->project_id, generation, std::move(built.agent), std::move(inbox_rx), std::move(events_tx),
                cancel, finished,        shared};
  ConsumerInputs consumer{bot_id, bot->name, bot->role, chosen.provider_text, bot->project_id, project->path, shared};
  auto report = [bot_id](const char* task) {
    return [bot_id, task](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        lg().warn("Bot {} {} failed: {}", bot_id, task, ex.what());
      }
    };
  };
  asio::io_context& io = *state.turn_context;
  asio::co_spawn(io, consume_bot_events(std::move(consumer), std::move(events_rx)), report("event consumer"));
  asio::co_spawn(io, forward_canvas_actions(bot_id, std::move(built.canvas), shared), report("canvas relay"));
  // 11. registered under the bot's serial lock, so the run's ending, which
  // takes it too, always finds its own entry
  {
    std::lock_guard lock(sessions.table_mutex);
    sessions.table.insert_or_assign(bot_id, SessionEntry{generation, std::move(inbox_tx), cancel, finished});
  }
  asio::co_spawn(io, run_bot_agent(std::move(run)), report("run"));
  return std::nullopt;
}

bool cancel_bot_session(DaemonState& state, const std::string& bot_id) {
  return end_session(sessions_of(state), bot_id).has_value();
}

void end_own_session(DaemonState& state, const std::string& bot_id, std::uint64_t generation,
                     const std::string& project_id, bots::BotStatus status) {
  BotSessions& sessions = sessions_of(state);
  auto serial = hold_bot(sessions, bot_id);
  {
    std::lock_guard lock(sessions.table_mutex);
    auto it = sessions.table.find(bot_id);
    if (it == sessions.table.end() || it->second.generation != generation) return;
    sessions.table.erase(it);
  }
  store_status(state, bot_id, status);
  publish_status(state, bot_id, project_id, "running", std::string(bots::to_string(status)));
}

WsResponse handle_start_bot(DaemonState& state, const std::string& bot_id) {
  if (auto failure = start_bot_session(state, bot_id)) return std::move(*failure);
  return protocol::ok_response(fmt::format("Bot {} started", bot_id));
}

WsResponse handle_resume_bot(DaemonState& state, const std::string& bot_id) {
  if (auto failure = start_bot_session(state, bot_id)) return std::move(*failure);
  return protocol::ok_response(fmt::format("Bot {} resumed", bot_id));
}

WsResponse handle_pause_bot(DaemonState& state, const std::string& bot_id) {
  BotSessions& sessions = sessions_of(state);
  auto serial = hold_bot(sessions, bot_id);
  const bool had_session = end_session(sessions, bot_id).has_value();
  // without a session the announced change starts from what was stored
  const auto bot = try_load(state, bot_id);
  store_status(state, bot_id, bots::BotStatus::Paused);
  const std::string old_status =
      had_session || !bot ? std::string("running") : std::string(bots::to_string(bot->status));
  publish_status(state, bot_id, bot ? bot->project_id : std::string(), old_status, "paused");
  return protocol::ok_response(fmt::format("Bot {} paused", bot_id));
}

WsResponse handle_stop_bot(DaemonState& state, const std::string& bot_id) {
  auto serial = hold_bot(sessions_of(state), bot_id);
  return stop_locked(state, bot_id);
}

WsResponse handle_restart_bot(DaemonState& state, const std::string& bot_id) {
  auto serial = hold_bot(sessions_of(state), bot_id);
  (void)stop_locked(state, bot_id);
  if (auto failure = start_bot_session_locked(state, bot_id)) return std::move(*failure);
  return protocol::ok_response(fmt::format("Bot {} started", bot_id));
}

WsResponse handle_send_bot_message(DaemonState& state, const std::string& bot_id, const std::string& content) {
  BotSessions& sessions = sessions_of(state);
  // delivered to a live session without waiting; a full inbox refuses
  auto deliver = [&](bool fresh) -> std::optional<WsResponse> {
    std::lock_guard lock(sessions.table_mutex);
    const auto it = sessions.table.find(bot_id);
    if (it == sessions.table.end() || (!fresh && !it->second.live())) {
      if (fresh) return protocol::error_response(500, "Session was started but not found in registry", true);
      return std::nullopt;
    }
    auto sent = it->second.inbox.try_send(content);
    if (sent.status == runtime::SendStatus::sent)
      return protocol::ok_response(fresh ? fmt::format("Sidekick session started for bot {}", bot_id)
                                         : fmt::format("Message sent to bot {}", bot_id));
    if (fresh) {
      return protocol::error_response(
          500,
          fmt::format("Failed to send message to new session: {}",
                      sent.status == runtime::SendStatus::full ? "no available capacity" : "channel closed"),
          true);
    }
    if (sent.status == runtime::SendStatus::full)
      return protocol::error_response(429, "Bot is busy processing a previous message. Please wait.", true);
    return std::nullopt;  // closed: the run is ending
  };
  if (auto answer = deliver(false)) return std::move(*answer);
  auto serial = hold_bot(sessions, bot_id);
  // another message may have started the session meanwhile
  if (bot_is_running(sessions, bot_id)) {
    if (auto answer = deliver(false)) return std::move(*answer);
  }
  if (auto failure = start_bot_session_locked(state, bot_id)) return std::move(*failure);
  return *deliver(true);
}

}  // namespace corvanta::daemon::sidekick_bots
