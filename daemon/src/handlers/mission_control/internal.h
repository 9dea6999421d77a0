#pragma once
// What the mission-control sources share and nobody else uses.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "handlers/mission_control/mission_control.h"

namespace spdlog {
class logger;
}

namespace corvanta::daemon::handlers::mission_control {

spdlog::logger& lg();
std::string lower(std::string_view s);
// Whole seconds since the Unix epoch.
std::uint64_t now_seconds();
void publish_agent_status(DaemonState& state, const std::string& agent_id, std::string status);
// The first session (in table order) whose task list holds the task.
MissionSession* session_of_task(std::map<std::string, MissionSession>& sessions, const std::string& task_id);

// What a spawn hands to the agent's run.
struct MissionRun {
  std::string agent_id;
  std::string role_text;  // as the client sent it
  std::string task_id;
  std::string session_id;
  std::optional<std::string> working_dir;
};
// Dispatches the agent's run and starts its supervisor, without waiting.
void start_mission_run(DaemonState& state, MissionRun run);

enum class RunControl { stop, pause, resume };
// Passes stop, pause or resume on to the agent's run, without waiting.
void control_mission_run(DaemonState& state, const std::string& agent_id, RunControl control);

}  // namespace corvanta::daemon::handlers::mission_control
