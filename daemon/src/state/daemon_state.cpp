#include "state/daemon_state.h"

#include <cstdio>
#include <cstdlib>

#include "auth/auth.h"
#include "corvanta/config/providers.h"
#include "corvanta/project_registry/project_colors.h"
#include "corvanta/project_registry/project_registry.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/runtime/rw_lock.h"
#include "events/event_bus.h"
#include "state/task_board.h"

namespace corvanta::daemon {

DaemonState::DaemonState()
    : event_sender(std::make_shared<const events::EventSender>(events::make_event_channel())),
      event_bus(std::make_shared<events::EventBus>(*event_sender)),
      task_locks(std::make_shared<TaskLocks>()),
      active_tasks(std::make_shared<ActiveTasks>()),
      shutdown_token(std::make_shared<const runtime::CancellationToken>()),
      exit_process([] {
        std::fflush(nullptr);
        std::_Exit(0);
      }) {}

DaemonState::~DaemonState() = default;

}  // namespace corvanta::daemon
