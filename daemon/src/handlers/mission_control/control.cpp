// Spawning mission agents, moving tasks between columns, and stopping,
// pausing and resuming agents.

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "corvanta/crypto/crypto.h"
#include "corvanta/persistence/changelog_records.h"
#include "corvanta/persistence/session.h"
#include "corvanta/persistence/task_store.h"
#include "events/event_bus.h"
#include "handlers/mission_control/internal.h"
#include "handlers/tasks/tasks.h"
#include "state/daemon_state.h"
#include "state/task_board.h"

namespace corvanta::daemon::handlers::mission_control {

namespace tt = agent::task_tracker;
using persistence::ChangelogEventType;
using protocol::WsResponse;

std::uint64_t now_seconds() {
  using namespace std::chrono;
  const auto s = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

namespace {

ChangelogEventType changelog_event(ChangelogEventType::Kind kind) {
  ChangelogEventType e;
  e.kind = kind;
  return e;
}

// The statuses of the session's tasks as the store has them now, read
// before the table is locked for the check.
TaskStatusTexts read_task_statuses(DaemonState& state, const std::string& session_id) {
  std::vector<std::string> ids;
  {
    auto table = state.mission_sessions->sessions.read();
    if (auto it = table->find(session_id); it != table->end()) ids = it->second.task_ids;
  }
  TaskStatusTexts out;
  if (!state.task_store) return out;
  for (const std::string& id : ids) {
    std::string status;  // missing or unreadable: counted in no column
    try {
      if (auto t = state.task_store->get_task(id)) status = tt::to_string(t->status);
    } catch (const std::exception&) {
    }
    out.emplace(id, std::move(status));
  }
  return out;
}

// The project folder of the orchestration session of that id, when it is an
// existing absolute directory; and whether such a session exists at all.
struct OrchSessionLink {
  bool exists = false;
  std::optional<std::string> working_dir;
};

OrchSessionLink orch_session_link(DaemonState& state, const std::string& session_id) {
  OrchSessionLink out;
  if (!state.orchestration_db) return out;
  try {
    auto s = persistence::load_orch_session(*state.orchestration_db, session_id);
    if (!s) return out;
    out.exists = true;
    const std::filesystem::path& p = s->config.project_path;
    std::error_code ec;
    if (!p.empty() && p.is_absolute() && std::filesystem::is_directory(p, ec)) out.working_dir = p.string();
  } catch (const std::exception&) {
  }
  return out;
}

}  // namespace

WsResponse handle_mission_spawn_agent(DaemonState& state, const protocol::MissionSpawnAgentData& request) {
  if (!state.mission_sessions || !state.task_store)
    return protocol::error_response(500, "Failed to create task for agent: Task store not available", true);
  const MissionColumn column = parse_target_column(request.target_column);
  const MissionRole role = parse_role(request.role);
  const std::string& session_id = request.session_id;

  // The check reads task statuses from the store before the table is
  // locked; the counts it compares are re-taken under the lock, together
  // with the registration, so concurrent spawns never pass one limit twice.
  const TaskStatusTexts statuses = read_task_statuses(state, session_id);
  MissionAgent agent;
  agent.id = crypto::new_uuid();
  agent.name = request.name;
  agent.role = role;
  agent.session_id = session_id;
  agent.started_at = now_seconds();
  // The run is dispatched at once, so the agent works on its task from now.
  agent.status = MissionAgentStatus{MissionAgentStatus::Kind::Working, {}};
  tt::Task task = persistence::task_store::new_task();
  agent.current_task = task.id;
  {
    auto table = state.mission_sessions->sessions.write();
    auto it = table->find(session_id);
    if (it != table->end() && !check_mission_concurrency(it->second, column, statuses)) {
      lg().warn("Mission dispatch rejected for session {}: concurrency limit reached for column {}", session_id,
                to_string(column));
      return WsResponse{{protocol::ResponseKind::MissionDispatchRejected,
                         protocol::ReasonData{fmt::format("Concurrency limit reached for column '{}' in session '{}'",
                                                          to_string(column), session_id)}}};
    }
    (*table)[session_id].agents.emplace(agent.id, agent);
  }

  const OrchSessionLink link = orch_session_link(state, session_id);
  task.title = request.name;
  task.description = fmt::format("Auto-created task for agent {} ({})", request.name, request.role);
  task.status = tt::TaskStatus::InProgress;
  task.started_at = task.created_at;
  task.assigned_agent_id = agent.id;
  try {
    // Only an orchestration session's id goes into the row; the session's
    // task list keeps the link for any other id.
    state.task_store->save_task(task, link.exists ? std::optional<std::string>(session_id) : std::nullopt);
  } catch (const std::exception& e) {
    // Nothing runs without its task: the reserved agent goes again.
    {
      auto table = state.mission_sessions->sessions.write();
      if (auto it = table->find(session_id); it != table->end()) it->second.agents.erase(agent.id);
    }
    lg().warn("Failed to save auto-created task for agent {}: {}", agent.id, e.what());
    return protocol::error_response(500, fmt::format("Failed to create task for agent: {}", e.what()), true);
  }
  {
    auto table = state.mission_sessions->sessions.write();
    auto& ids = (*table)[session_id].task_ids;
    if (std::find(ids.begin(), ids.end(), task.id) == ids.end()) ids.push_back(task.id);
  }
  ChangelogEventType created = changelog_event(ChangelogEventType::Kind::TaskCreated);
  created.title = request.name;
  created.task_type = request.role;
  created.priority = 50;
  tasks::log_task_changelog(state, task.id, agent.id, std::move(created));
  ChangelogEventType spawned = changelog_event(ChangelogEventType::Kind::AgentSpawned);
  spawned.agent_type = request.role;
  tasks::log_task_changelog(state, task.id, agent.id, std::move(spawned));
  if (state.event_bus)
    state.event_bus->publish(protocol::WsEvent{
        {protocol::EventKind::TaskCreated, protocol::TaskCreatedData{task.id, request.name, session_id}}});

  start_mission_run(state, MissionRun{agent.id, request.role, task.id, session_id, link.working_dir});
  lg().info("Mission spawned agent {} ({}) in session {} with task {}", request.name, request.role, session_id, task.id);
  return WsResponse{{protocol::ResponseKind::MissionAgentSpawned,
                     protocol::MissionAgentSpawnedData{agent.id, request.name, request.role, task.id}}};
}

// ---- moves ----------------------------------------------------------------------

namespace {

struct MoveRow {
  tt::TaskStatus status;
  std::optional<ChangelogEventType> changelog;
};

MoveRow move_row(std::string_view column) {
  const std::string l = lower(column);
  if (l == "done" || l == "completed") {
    ChangelogEventType e = changelog_event(ChangelogEventType::Kind::TaskCompleted);
    e.success = true;
    e.summary = "Task completed";
    return {tt::TaskStatus::Completed, std::move(e)};
  }
  if (l == "review") {
    ChangelogEventType e = changelog_event(ChangelogEventType::Kind::TaskProgress);
    e.progress_pct = 80;
    e.message = "Task in review";
    return {tt::TaskStatus::Review, std::move(e)};
  }
  if (l == "inprogress" || l == "in_progress" || l == "in progress") {
    ChangelogEventType e = changelog_event(ChangelogEventType::Kind::TaskProgress);
    e.progress_pct = 0;
    e.message = "Task started";
    return {tt::TaskStatus::InProgress, std::move(e)};
  }
  return {tt::TaskStatus::Pending, std::nullopt};
}

}  // namespace

WsResponse handle_mission_move_task(DaemonState& state, const std::string& task_id, const std::string& column) {
  MoveRow row = move_row(column);
  bool listed = false;
  if (state.mission_sessions) {
    auto table = state.mission_sessions->sessions.read();
    for (const auto& [sid, s] : *table)
      if (std::find(s.task_ids.begin(), s.task_ids.end(), task_id) != s.task_ids.end()) listed = true;
  }
  if (!listed)
    return protocol::error_response(404, fmt::format("Task {} not found in any mission-control session", task_id), true);
  if (!state.task_store)
    return protocol::error_response(500, fmt::format("Failed to update task {}: Task store not available", task_id),
                                    true);
  std::vector<std::string> blocks;
  if (row.status == tt::TaskStatus::Completed) {
    try {
      if (auto t = state.task_store->get_task(task_id)) blocks = t->blocks;
    } catch (const std::exception&) {
    }
  }
  try {
    TaskLocks::Guard guard = state.task_locks->lock(task_id);
    state.task_store->set_task_status(task_id, row.status);
  } catch (const std::exception& e) {
    return protocol::error_response(500, fmt::format("Failed to update task {}: {}", task_id, e.what()), true);
  }
  if (row.changelog) tasks::log_task_changelog(state, task_id, std::nullopt, std::move(*row.changelog));
  if (row.status == tt::TaskStatus::Completed) tasks::auto_unblock_dependents(state, task_id, blocks);
  return protocol::ok_response(fmt::format("Task {} moved to {}", task_id, column));
}

// ---- stop, pause, resume ----------------------------------------------------------------

namespace {

WsResponse control_agent(DaemonState& state, const std::string& agent_id, RunControl control) {
  bool found = false;
  if (state.mission_sessions) {
    auto table = state.mission_sessions->sessions.write();
    for (auto& [sid, s] : *table) {
      auto it = s.agents.find(agent_id);
      if (it == s.agents.end()) continue;
      it->second.status.kind = control == RunControl::stop    ? MissionAgentStatus::Kind::Done
                               : control == RunControl::pause ? MissionAgentStatus::Kind::Paused
                                                              : MissionAgentStatus::Kind::Working;
      it->second.status.text.clear();
      found = true;
      break;
    }
  }
  if (!found) return protocol::error_response(404, fmt::format("Agent {} not found in any session", agent_id), true);
  control_mission_run(state, agent_id, control);
  const char* done = control == RunControl::stop ? "stopped" : control == RunControl::pause ? "paused" : "resumed";
  return protocol::ok_response(fmt::format("Agent {} {}", agent_id, done));
}

}  // namespace

WsResponse handle_mission_stop_agent(DaemonState& state, const std::string& agent_id) {
  return control_agent(state, agent_id, RunControl::stop);
}
WsResponse handle_mission_pause_agent(DaemonState& state, const std::string& agent_id) {
  return control_agent(state, agent_id, RunControl::pause);
}
WsResponse handle_mission_resume_agent(DaemonState& state, const std::string& agent_id) {
  return control_agent(state, agent_id, RunControl::resume);
}

}  // namespace corvanta::daemon::handlers::mission_control
