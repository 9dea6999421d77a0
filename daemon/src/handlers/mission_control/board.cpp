// Mission control's texts and JSON forms, the holding and release of the
// agents of a task, the limits, the board and the message list.

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <cctype>

#include "corvanta/agent/task_tracker/task.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/persistence/task_store.h"
#include "events/event_bus.h"
#include "handlers/mission_control/internal.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::handlers::mission_control {

namespace tt = agent::task_tracker;
using protocol::WsResponse;

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::mission_control"); }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

void publish_agent_status(DaemonState& state, const std::string& agent_id, std::string status) {
  if (!state.event_bus) return;
  state.event_bus->publish(protocol::WsEvent{{protocol::EventKind::MissionAgentStatusChanged,
                                              protocol::MissionAgentStatusChangedData{agent_id, std::move(status)}}});
}

// ---- texts ------------------------------------------------------------------

std::string_view to_string(MissionRole role) {
  switch (role) {
    case MissionRole::Planner: return "Planner";
    case MissionRole::Coder: return "Coder";
    case MissionRole::Tester: return "Tester";
    case MissionRole::Reviewer: return "Reviewer";
    case MissionRole::Security: return "Security";
    case MissionRole::Performance: return "Performance";
  }
  return "Coder";
}

std::string_view to_string(MissionColumn column) {
  switch (column) {
    case MissionColumn::Pending: return "Pending";
    case MissionColumn::InProgress: return "InProgress";
    case MissionColumn::Review: return "Review";
    case MissionColumn::Done: return "Done";
  }
  return "InProgress";
}

std::string_view to_string(MissionMessageType type) {
  switch (type) {
    case MissionMessageType::TaskAssignment: return "TaskAssignment";
    case MissionMessageType::StatusUpdate: return "StatusUpdate";
    case MissionMessageType::ReviewFeedback: return "ReviewFeedback";
    case MissionMessageType::Handoff: return "Handoff";
    case MissionMessageType::Question: return "Question";
    case MissionMessageType::Answer: return "Answer";
  }
  return "StatusUpdate";
}

MissionRole parse_role(std::string_view text) {
  const std::string l = lower(text);
  if (l == "planner") return MissionRole::Planner;
  if (l == "tester") return MissionRole::Tester;
  if (l == "reviewer") return MissionRole::Reviewer;
  if (l == "security") return MissionRole::Security;
  if (l == "performance") return MissionRole::Performance;
  return MissionRole::Coder;
}

MissionColumn parse_target_column(const std::optional<std::string>& text) {
  if (!text) return MissionColumn::InProgress;
  const std::string l = lower(*text);
  if (l == "pending") return MissionColumn::Pending;
  if (l == "review") return MissionColumn::Review;
  if (l == "done" || l == "completed") return MissionColumn::Done;
  return MissionColumn::InProgress;
}

// ---- JSON forms ---------------------------------------------------------------

void write_agent_json(std::string& out, const MissionAgent& a) {
  out += R"({"id":)";
  json::write_string(out, a.id);
  out += R"(,"name":)";
  json::write_string(out, a.name);
  out += R"(,"role":)";
  json::write_string(out, to_string(a.role));
  out += R"(,"status":)";
  switch (a.status.kind) {
    case MissionAgentStatus::Kind::Idle: out += R"("Idle")"; break;
    case MissionAgentStatus::Kind::Working: out += R"("Working")"; break;
    case MissionAgentStatus::Kind::Paused: out += R"("Paused")"; break;
    case MissionAgentStatus::Kind::Done: out += R"("Done")"; break;
    case MissionAgentStatus::Kind::Blocked:
      out += R"({"Blocked":{"reason":)";
      json::write_string(out, a.status.text);
      out += "}}";
      break;
    case MissionAgentStatus::Kind::Error:
      out += R"({"Error":{"message":)";
      json::write_string(out, a.status.text);
      out += "}}";
      break;
  }
  out += R"(,"current_task":)";
  if (a.current_task)
    json::write_string(out, *a.current_task);
  else
    out += "null";
  out += R"(,"session_id":)";
  json::write_string(out, a.session_id);
  out += fmt::format(R"(,"started_at":{},"tokens_used":{},"cost_usd":)", a.started_at, a.tokens_used);
  json::write_double(out, a.cost_usd);
  out += fmt::format(R"(,"messages_sent":{}}})", a.messages_sent);
}

void write_message_json(std::string& out, const MissionAgentMessage& m) {
  out += R"({"id":)";
  json::write_string(out, m.id);
  out += R"(,"from_agent":)";
  json::write_string(out, m.from_agent);
  out += R"(,"to_agent":)";
  if (m.to_agent)
    json::write_string(out, *m.to_agent);
  else
    out += "null";
  out += R"(,"message":)";
  json::write_string(out, m.message);
  out += R"(,"message_type":)";
  json::write_string(out, to_string(m.message_type));
  out += fmt::format(R"(,"timestamp":{}}})", m.timestamp);
}

// ---- the agents of a task -----------------------------------------------------------

MissionSession* session_of_task(std::map<std::string, MissionSession>& sessions, const std::string& task_id) {
  for (auto& [id, s] : sessions)
    if (std::find(s.task_ids.begin(), s.task_ids.end(), task_id) != s.task_ids.end()) return &s;
  return nullptr;
}

std::vector<std::string> release_blocked_agents(MissionSession& session, const std::string& task_id) {
  std::vector<std::string> released;
  for (auto& [id, a] : session.agents) {
    if (a.current_task != task_id || a.status.kind != MissionAgentStatus::Kind::Blocked) continue;
    a.status = MissionAgentStatus{MissionAgentStatus::Kind::Working, {}};
    released.push_back(id);
  }
  return released;
}

void release_agents_of_task(DaemonState& state, const std::string& task_id, std::string_view log_format) {
  if (!state.mission_sessions) return;
  auto table = state.mission_sessions->sessions.write();
  MissionSession* s = session_of_task(*table, task_id);
  if (s == nullptr) return;
  for (const std::string& agent : release_blocked_agents(*s, task_id)) {
    lg().info(fmt::runtime(log_format), agent, task_id);
    publish_agent_status(state, agent, "working");
  }
}

void hold_agents_of_task(DaemonState& state, const std::string& task_id, const std::string& dependency) {
  if (!state.mission_sessions) return;
  auto table = state.mission_sessions->sessions.write();
  MissionSession* s = session_of_task(*table, task_id);
  if (s == nullptr) return;
  for (auto& [id, a] : s->agents) {
    if (a.current_task != task_id) continue;
    if (a.status.kind != MissionAgentStatus::Kind::Idle && a.status.kind != MissionAgentStatus::Kind::Working) continue;
    a.status = MissionAgentStatus::blocked(fmt::format("Waiting on dependency {}", dependency));
    lg().info("Auto-held agent {} (task {} blocked by {})", id, task_id, dependency);
    publish_agent_status(state, id, "blocked");
  }
}

void set_agent_status(MissionSessions& sessions, const std::string& agent_id, MissionAgentStatus status) {
  auto table = sessions.sessions.write();
  for (auto& [sid, s] : *table) {
    auto it = s.agents.find(agent_id);
    if (it == s.agents.end()) continue;
    it->second.status = std::move(status);
    return;
  }
}

// ---- limits --------------------------------------------------------------------

namespace {

// The task status a column's limit counts.
tt::TaskStatus counted_status(MissionColumn column) {
  switch (column) {
    case MissionColumn::Pending: return tt::TaskStatus::Pending;
    case MissionColumn::InProgress:
    case MissionColumn::Review: return tt::TaskStatus::InProgress;
    case MissionColumn::Done: return tt::TaskStatus::Completed;
  }
  return tt::TaskStatus::InProgress;
}

bool running(const MissionAgent& a) {
  return a.status.kind == MissionAgentStatus::Kind::Working || a.status.kind == MissionAgentStatus::Kind::Paused;
}

}  // namespace

bool check_mission_concurrency(const MissionSession& session, MissionColumn column, const TaskStatusTexts& statuses) {
  if (auto limit = session.limits.per_column.find(std::string(to_string(column)));
      limit != session.limits.per_column.end()) {
    const std::string counted(tt::to_string(counted_status(column)));
    std::uint32_t count = 0;
    for (const auto& [id, a] : session.agents) {
      if (!running(a) || !a.current_task) continue;
      if (std::find(session.task_ids.begin(), session.task_ids.end(), *a.current_task) == session.task_ids.end())
        continue;
      auto st = statuses.find(*a.current_task);
      const std::string status =
          st == statuses.end() ? std::string(tt::to_string(tt::TaskStatus::InProgress)) : st->second;
      if (status == counted) ++count;
    }
    if (count >= limit->second) return false;
  }
  if (session.limits.global) {
    const auto count = std::count_if(session.agents.begin(), session.agents.end(),
                                     [](const auto& entry) { return running(entry.second); });
    if (static_cast<std::uint64_t>(count) >= *session.limits.global) return false;
  }
  return true;
}

WsResponse handle_get_mission_concurrency_limits(DaemonState& state, const std::string& session_id) {
  protocol::MissionConcurrencyLimitsData out;
  if (state.mission_sessions) {
    auto table = state.mission_sessions->sessions.read();
    if (auto it = table->find(session_id); it != table->end()) {
      out.per_column = it->second.limits.per_column;
      out.global = it->second.limits.global;
    }
  }
  return WsResponse{{protocol::ResponseKind::MissionConcurrencyLimitsResult, std::move(out)}};
}

WsResponse handle_mission_set_concurrency_limits(MissionSessions& table,
                                                 const protocol::MissionSetConcurrencyLimitsData& request) {
  {
    auto sessions = table.sessions.write();
    MissionSession& s = (*sessions)[request.session_id];
    s.limits = MissionConcurrencyLimits{request.per_column, request.global};
  }
  lg().info("Concurrency limits updated for session {} (global={})", request.session_id,
            request.global ? fmt::format("Some({})", *request.global) : std::string("None"));
  return protocol::ok_response(fmt::format("Concurrency limits updated for session '{}'", request.session_id));
}

// ---- the board -----------------------------------------------------------------

namespace {

std::string_view board_column(tt::TaskStatus status) {
  switch (status) {
    case tt::TaskStatus::Pending:
    case tt::TaskStatus::Blocked: return "Pending";
    case tt::TaskStatus::InProgress:
    case tt::TaskStatus::Review: return "InProgress";
    case tt::TaskStatus::Completed:
    case tt::TaskStatus::Failed:
    case tt::TaskStatus::Skipped: return "Done";
  }
  return "Pending";
}

}  // namespace

WsResponse handle_get_mission_control(DaemonState& state, const std::string& session_id) {
  // The session is copied under the lock; the tasks are read after it is
  // released, so a slow store never holds up the table.
  std::optional<MissionSession> copy;
  if (state.mission_sessions) {
    auto table = state.mission_sessions->sessions.read();
    if (auto it = table->find(session_id); it != table->end()) copy = it->second;
  }
  if (!copy) {
    return WsResponse{{protocol::ResponseKind::MissionControlState,
                       protocol::MissionControlStateData{
                           "[]", "[]",
                           R"({"active_agents":0,"tasks_by_column":{},"total_agents":0,"total_cost_usd":0.0,)"
                           R"("total_tasks":0,"total_tokens":0})"}}};
  }
  std::string agents = "[";
  std::uint32_t active = 0;
  double cost = 0;
  std::uint64_t tokens = 0;
  for (const auto& [id, a] : copy->agents) {
    if (agents.size() > 1) agents += ',';
    write_agent_json(agents, a);
    if (a.status.kind == MissionAgentStatus::Kind::Idle || a.status.kind == MissionAgentStatus::Kind::Working) ++active;
    cost += a.cost_usd;
    tokens += a.tokens_used;
  }
  agents += ']';

  std::string tasks = "[";
  bool tasks_ok = true;
  std::map<std::string, std::uint32_t> by_column;
  std::uint32_t total_tasks = 0;
  for (const std::string& id : copy->task_ids) {
    std::optional<tt::Task> t;
    try {
      if (state.task_store) t = state.task_store->get_task(id);
    } catch (const std::exception&) {
    }
    if (!t) continue;
    ++by_column[std::string(board_column(t->status))];
    ++total_tasks;
    if (!tasks_ok) continue;
    try {
      std::string one = tt::write_task_json(*t);
      if (tasks.size() > 1) tasks += ',';
      tasks += one;
    } catch (const tt::TaskJsonError&) {
      tasks_ok = false;
    }
  }
  tasks += ']';
  if (!tasks_ok) tasks.clear();

  std::string summary = fmt::format(R"({{"total_agents":{},"active_agents":{},"total_tasks":{},"tasks_by_column":{{)",
                                    copy->agents.size(), active, total_tasks);
  bool first = true;
  for (const auto& [column, n] : by_column) {
    if (!first) summary += ',';
    first = false;
    json::write_string(summary, column);
    summary += fmt::format(":{}", n);
  }
  summary += R"(},"total_cost_usd":)";
  json::write_double(summary, cost);
  summary += fmt::format(R"(,"total_tokens":{}}})", tokens);
  return WsResponse{{protocol::ResponseKind::MissionControlState,
                     protocol::MissionControlStateData{std::move(agents), std::move(tasks), std::move(summary)}}};
}

// ---- messages ------------------------------------------------------------------

WsResponse handle_get_agent_messages(DaemonState& state, const std::string& session_id,
                                     const std::optional<std::string>& agent_id) {
  std::string out = "[";
  if (state.mission_sessions) {
    auto table = state.mission_sessions->sessions.read();
    if (auto it = table->find(session_id); it != table->end()) {
      for (const MissionAgentMessage& m : it->second.messages) {
        if (agent_id && m.from_agent != *agent_id && m.to_agent != agent_id) continue;
        if (out.size() > 1) out += ',';
        write_message_json(out, m);
      }
    }
  }
  out += ']';
  return WsResponse{{protocol::ResponseKind::MissionAgentMessages, protocol::MissionAgentMessagesData{std::move(out)}}};
}

}  // namespace corvanta::daemon::handlers::mission_control
