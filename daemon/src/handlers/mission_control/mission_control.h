#pragma once
// Mission control: teams of agents spawned into a session id, each with a
// task of its own on a four-column board (Pending, InProgress, Review,
// Done), under per-column and session-wide limits on how many run at once.
//
// The session table lives in memory for the daemon's life. Its lock is a
// blocking reader-writer lock, never held across a store call or a wait:
// handlers copy what they need under it and read the task store after.
// Request handlers block on the task store: call them on the blocking pool.
// None throws.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/tasks.h"
#include "corvanta/runtime/rw_lock.h"

namespace corvanta::daemon {
struct DaemonState;
}
namespace corvanta::daemon::agent_dispatcher {
struct AgentRunState;
struct RunUsage;
}
namespace corvanta::daemon::events {
class EventBus;
}

namespace corvanta::daemon::handlers::mission_control {

enum class MissionRole : std::uint8_t { Planner, Coder, Tester, Reviewer, Security, Performance };
enum class MissionColumn : std::uint8_t { Pending, InProgress, Review, Done };
enum class MissionMessageType : std::uint8_t {
  TaskAssignment,
  StatusUpdate,
  ReviewFeedback,
  Handoff,
  Question,
  Answer
};

struct MissionAgentStatus {
  enum class Kind : std::uint8_t { Idle, Working, Blocked, Paused, Done, Error };
  Kind kind = Kind::Idle;
  std::string text;  // Blocked: the reason; Error: the message

  static MissionAgentStatus blocked(std::string reason) { return {Kind::Blocked, std::move(reason)}; }
  static MissionAgentStatus error(std::string message) { return {Kind::Error, std::move(message)}; }
  bool operator==(const MissionAgentStatus&) const = default;
};

struct MissionAgent {
  std::string id;
  std::string name;
  MissionRole role = MissionRole::Coder;
  MissionAgentStatus status;
  std::optional<std::string> current_task;
  std::string session_id;
  std::uint64_t started_at = 0;  // whole seconds since the Unix epoch
  std::uint64_t tokens_used = 0;
  double cost_usd = 0;
  std::uint32_t messages_sent = 0;
};

struct MissionAgentMessage {
  std::string id;
  std::string from_agent;
  std::optional<std::string> to_agent;
  std::string message;
  MissionMessageType message_type = MissionMessageType::StatusUpdate;
  std::uint64_t timestamp = 0;
};

struct MissionConcurrencyLimits {
  std::map<std::string, std::uint32_t> per_column;  // only the four column names apply
  std::optional<std::uint32_t> global;
};

struct MissionSession {
  std::vector<std::string> task_ids;  // creation order, no repeats
  std::vector<MissionAgentMessage> messages;
  MissionConcurrencyLimits limits;
  std::map<std::string, MissionAgent> agents;  // by agent id
};

// The session table: session id -> session.
struct MissionSessions {
  runtime::RwLock<std::map<std::string, MissionSession>> sessions;
};

// ---- texts -----------------------------------------------------------------

std::string_view to_string(MissionRole role);
std::string_view to_string(MissionColumn column);
std::string_view to_string(MissionMessageType type);
// Lower-cased whole: "planner", "tester", "reviewer", "security",
// "performance"; anything else is Coder.
MissionRole parse_role(std::string_view text);
// A spawn's target column: none is InProgress; lower-cased whole, "pending",
// "review", "done" or "completed"; anything else is InProgress.
MissionColumn parse_target_column(const std::optional<std::string>& text);

// The JSON texts of the board and the message list, compact, keys in order.
void write_agent_json(std::string& out, const MissionAgent& agent);
void write_message_json(std::string& out, const MissionAgentMessage& message);

// ---- the agents of a task --------------------------------------------------

// Agents whose current task is `task_id` and who are Blocked become Working;
// returns their ids. The caller holds the table's write lock.
std::vector<std::string> release_blocked_agents(MissionSession& session, const std::string& task_id);
// In the first session listing the task: releases its held agents, logs
// `log_format` ({} agent id, {} task id) and sends MissionAgentStatusChanged
// "working" for each.
void release_agents_of_task(DaemonState& state, const std::string& task_id, std::string_view log_format);
// In the first session listing the task: its Idle or Working agents on it
// become Blocked "Waiting on dependency {dependency}", each announced
// "blocked".
void hold_agents_of_task(DaemonState& state, const std::string& task_id, const std::string& dependency);

// What a run's end does to its agent: Done (completed or stopped) or Error
// with the reason. Nothing when no session holds the agent.
void set_agent_status(MissionSessions& table, const std::string& agent_id, MissionAgentStatus status);

// ---- agents started elsewhere ---------------------------------------------

// An agent another spawn path started on a stored task (a chat turn's
// spawn_agent): on the board of `session_id` as Working on that task, the
// task listed in the session (once), announced "working". No limit is
// checked: the run has already been asked for.
void show_spawned_agent(MissionSessions& table, events::EventBus* events, const std::string& session_id,
                        const std::string& agent_id, std::string name, MissionRole role, const std::string& task_id);
// What a supervisor calls with each state its run reports: Done (completed
// or stopped) or Error with the reason on the board, and every state
// announced as MissionAgentStatusChanged in lower case.
std::function<void(const std::string& agent_id, const agent_dispatcher::AgentRunState&)> follow_on_board(
    std::shared_ptr<MissionSessions> table, std::shared_ptr<events::EventBus> events);
// What a supervisor calls with a run's usage: the agent's tokens and cost
// on the board are the run's.
std::function<void(const std::string& agent_id, const agent_dispatcher::RunUsage&)> count_on_board(
    std::shared_ptr<MissionSessions> table);

// ---- the limits ------------------------------------------------------------

// How the check sees the session: the statuses of its tasks, read from the
// store before the table is locked (empty for a task that is missing or
// does not read). An id without an entry was added since by a spawn and
// counts with the status a spawn gives its task (InProgress).
using TaskStatusTexts = std::map<std::string, std::string>;  // task id -> TaskStatus name
// Whether one more agent may start in `column`: the per-column limit first
// (running agents on tasks whose status that column counts), then the
// session-wide one (every running agent). Running means Working or Paused.
bool check_mission_concurrency(const MissionSession& session, MissionColumn column, const TaskStatusTexts& statuses);

// ---- request handlers ------------------------------------------------------

protocol::WsResponse handle_mission_spawn_agent(DaemonState& state, const protocol::MissionSpawnAgentData& request);
protocol::WsResponse handle_mission_move_task(DaemonState& state, const std::string& task_id, const std::string& column);
protocol::WsResponse handle_get_agent_messages(DaemonState& state, const std::string& session_id,
                                               const std::optional<std::string>& agent_id);
protocol::WsResponse handle_mission_stop_agent(DaemonState& state, const std::string& agent_id);
protocol::WsResponse handle_mission_pause_agent(DaemonState& state, const std::string& agent_id);
protocol::WsResponse handle_mission_resume_agent(DaemonState& state, const std::string& agent_id);
protocol::WsResponse handle_get_mission_concurrency_limits(DaemonState& state, const std::string& session_id);
protocol::WsResponse handle_mission_set_concurrency_limits(MissionSessions& table,
                                                           const protocol::MissionSetConcurrencyLimitsData& request);
protocol::WsResponse handle_get_mission_control(DaemonState& state, const std::string& session_id);

}  // namespace corvanta::daemon::handlers::mission_control
