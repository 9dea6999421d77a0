// The runs of mission agents.

#include <spdlog/logger.h>

#include "handlers/mission_control/internal.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::handlers::mission_control {

void start_mission_run(DaemonState&, MissionRun run) {
  lg().debug("No agent dispatcher: agent {} of task {} does not run", run.agent_id, run.task_id);
}

void control_mission_run(DaemonState&, const std::string&, RunControl) {}

}  // namespace corvanta::daemon::handlers::mission_control
