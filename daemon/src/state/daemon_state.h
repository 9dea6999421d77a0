#pragma once
// DaemonState: the one record through which handlers, background tasks and
// servers reach the daemon's long-lived parts. Built once at the end of
// start-up, shared by std::shared_ptr, never replaced; no field is
// reassigned, and whatever changes lies behind the field's own lock or
// inside a component with its own synchronisation.
//
// Each subsystem adds its fields here, in this order, when it is built:
// the orchestration database and its stores, the registries (projects,
// colours, providers, MCP), the state database, the event channel, the
// managers' maps, the search engine, the gateway client, the budget
// enforcer, the cron scheduler, the swarm state...

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "auth/auth.h"
#include "corvanta/config/providers.h"
#include "corvanta/runtime/rw_lock.h"
#include "corvanta/project_registry/project_colors.h"
#include "corvanta/project_registry/project_registry.h"
#include "corvanta/runtime/cancellation.h"
#include "events/event_bus.h"

namespace corvanta::core::database {
class StateDatabase;
}

namespace corvanta::daemon {

struct DaemonState {
  // The authentication settings, read-only after start-up.
  std::shared_ptr<const auth::AuthConfig> auth_config;
  // When start-up began serving; uptimes count from it.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // The registries read at start-up, each behind its own read-write lock.
  std::shared_ptr<runtime::RwLock<project_registry::ProjectRegistry>> project_registry;
  std::shared_ptr<runtime::RwLock<project_registry::ProjectColorsStore>> project_colors;
  std::shared_ptr<runtime::RwLock<config::ProviderConfig>> provider_config;
  // The state database (state.db), open and migrated. Its operations block:
  // run them on the blocking pool, never on a runtime thread.
  std::shared_ptr<core::database::StateDatabase> state_db;
  // The daemon-wide event channel (1,024 events). Every component publishes
  // its events through event_bus, which numbers them for replay and sends
  // them here; WebSocket connections subscribe through event_bus too.
  events::EventSender event_sender = events::make_event_channel();
  // The replay log for ResumeEvents; it sends what it numbers on event_sender.
  std::shared_ptr<events::EventBus> event_bus = std::make_shared<events::EventBus>(event_sender);
  // Cancelling it cancels every child token taken by background tasks.
  runtime::CancellationToken shutdown_token;
  // What the `Shutdown` request runs, on a thread of its own, 100 ms after
  // its answer was handed back: ends the process with status 0 and no
  // clean-up, as the health server's /shutdown does. Tests replace it.
  std::function<void()> exit_process = [] {
    std::fflush(nullptr);
    std::_Exit(0);
  };
};

}  // namespace corvanta::daemon
