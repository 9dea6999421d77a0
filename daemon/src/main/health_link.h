#pragma once
// What the health server's routes reach of the daemon, wired at start-up.

#include <memory>

namespace corvanta::daemon {
struct DaemonState;
}
namespace corvanta::daemon::health {
struct DaemonLink;
}

namespace corvanta::daemon::main {

// The link from the health server's routes to the daemon's parts in
// `state`: webhooks published on the bus and GitHub's deliveries processed
// in one transaction each, the active sessions counted, the account sign-in
// verified and taken. Makes this run's sign-in state in `state`.
health::DaemonLink daemon_link(const std::shared_ptr<DaemonState>& state);

}  // namespace corvanta::daemon::main
