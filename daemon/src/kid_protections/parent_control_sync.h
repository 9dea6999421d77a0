#pragma once
// The parental-control sync: every 300 s (the first pass at once) a kid or
// student account asks the backend for the controls its parent set and
// applies them: the daily time limit, the dollar limits of "default" as
// hard caps (saved at once), and the content filter level. Every line it
// logs begins with "[parent-sync]"; a failed pass changes nothing.

#include <chrono>
#include <memory>

namespace boost::asio {
class io_context;
}
namespace corvanta::runtime {
class Clock;
}
namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::kid_protections {

inline constexpr std::chrono::seconds kSyncPeriod{300};

// One pass. Blocks (the backend call, the budget save): run it on the
// blocking pool.
void sync_parent_controls_once(DaemonState& state);

// Starts the task on `io`, ticking on `clock` (the system's when none); it
// runs until the runtime stops.
void start_parent_control_sync(boost::asio::io_context& io, std::shared_ptr<DaemonState> state,
                               std::shared_ptr<runtime::Clock> clock = nullptr);

}  // namespace corvanta::daemon::kid_protections
