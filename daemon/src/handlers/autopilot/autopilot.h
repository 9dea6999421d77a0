#pragma once
// The autopilot: one chat session's unattended run through its pending
// tasks, one orchestrator turn per iteration, until an iteration or cost
// limit, exhausted retries, a stop, a new start or a stall ends it.
//
// Each run has its own control (AutopilotRun): the stop signal (which also
// cancels the running turn and its command-line child), the paused flag,
// the last activity and the run's one AutopilotStopped. The registry maps a
// session id to its entry; the handlers, the run loop and the stall
// watchdog meet there and on the event bus. The registry's lock is held for
// one short step at a time, never across a turn, a store call, a wait or an
// event. The run loop and the watchdog each block a thread of the blocking
// pool; their waits end early on a stop, a pause or a resume.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "corvanta/agent/chat_orchestrator/tool_limits.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/tasks.h"
#include "corvanta/runtime/cancellation.h"

namespace corvanta::runtime {
class Clock;
}
namespace corvanta::persistence::task_store {
class SqliteTaskStore;
}
namespace corvanta::database {
class StateDatabase;
}
namespace corvanta::daemon {
struct DaemonState;
}
namespace corvanta::daemon::events {
class EventBus;
}
namespace corvanta::daemon::costs {
struct CostTracker;
}

namespace corvanta::daemon::handlers::autopilot {

// The loop's fixed waits. Tests shorten them; the numbers a run reports
// (back-off milliseconds, stall seconds) stay as computed.
struct AutopilotTimers {
  std::chrono::nanoseconds pause_poll = std::chrono::milliseconds(500);
  std::chrono::nanoseconds iteration_gap = std::chrono::milliseconds(100);
  std::chrono::nanoseconds watchdog_period = std::chrono::seconds(30);
  // How long one millisecond of a computed back-off is waited.
  std::chrono::nanoseconds backoff_millisecond = std::chrono::milliseconds(1);
};

// A start's configuration with every none replaced by its default and every
// value brought into its range.
struct EffectiveConfig {
  std::uint32_t max_iterations = 10;
  double max_cost = 10.0;
  std::uint32_t max_retries = 3;
  std::uint64_t max_backoff_ms = 300'000;
  std::uint64_t stall_timeout_secs = 300;
  bool auto_approve = false;
  bool continue_thread = false;
  bool operator==(const EffectiveConfig&) const = default;
};
EffectiveConfig effective_config(const std::optional<protocol::AutopilotConfig>& config);

// The wait before the retry that follows the retry_count-th failed turn:
// min(max_backoff_ms, 10,000 x 2^min(retry_count, 20)); 0 for a count of 0.
std::uint64_t backoff_ms(std::uint32_t retry_count, std::uint64_t max_backoff_ms);

// One orchestrator turn of a run.
struct TurnRequest {
  std::string session_id;
  std::string working_dir;  // the session's project folder
  std::string prompt;       // the task's description
  bool auto_approve = false;
  bool first_message = false;  // start the conversation under the session id
};
struct TurnResult {
  std::string response;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cached_tokens = 0;
};
struct TurnOutcome {
  std::optional<TurnResult> result;  // none: the turn failed with `error`
  std::string error;
};
// Runs one turn to its end and returns; when `cancel` fires it ends early
// with an error, its command-line child killed. Must not throw.
using TurnRunner = std::function<TurnOutcome(const TurnRequest&, const runtime::CancellationToken& cancel)>;

// The control of one run, shared by its entry, its loop, its watchdog and
// the handlers. Thread-safe.
class AutopilotRun {
 public:
  explicit AutopilotRun(runtime::CancellationToken token, std::uint64_t now_secs);

  // The stop signal: cancels the token (the running turn with it) and ends
  // every wait of the run.
  void stop();
  bool stopped() const { return token_.is_cancelled(); }
  const runtime::CancellationToken& token() const { return token_; }

  // True for the first caller only: the run reports its end once.
  bool claim_end() { return !end_claimed_.exchange(true); }

  void set_paused(bool paused);
  bool paused() const { return paused_.load(); }

  void touch(std::uint64_t now_secs) { last_activity_.store(now_secs); }
  std::uint64_t last_activity() const { return last_activity_.load(); }

  // Waits `d`; ends early on a stop, a pause or a resume (false then).
  bool wait(std::chrono::nanoseconds d);
  // The count of wake-ups so far, and a wait that any wake-up after that
  // count ends: a pause or resume that comes between an announcement and
  // the wait that follows it is not lost.
  std::uint64_t wakes();
  bool wait_since(std::uint64_t seen, std::chrono::nanoseconds d);
  // The loop has ended: wakes the watchdog and a start waiting to replace it.
  void mark_finished();
  bool finished() const;
  // Waits `d` for the loop's end (true when it ended).
  bool wait_finished(std::chrono::nanoseconds d);
  void wait_finished();

 private:
  runtime::CancellationToken token_;
  std::atomic<bool> end_claimed_{false};
  std::atomic<bool> paused_{false};
  std::atomic<std::uint64_t> last_activity_;
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  std::uint64_t wakes_ = 0;
  bool finished_ = false;
};

// One registry entry.
struct AutopilotSession {
  std::string session_id;
  std::string status = "running";  // "running", "error" (retries exhausted), "stopped"
  std::uint32_t iteration = 0;
  std::optional<std::uint32_t> max_iterations;
  double total_cost = 0.0;
  std::optional<std::string> thread_id;
  std::uint64_t stall_timeout_secs = 300;
  std::uint64_t max_backoff_ms = 300'000;
  std::uint32_t retry_count = 0;
  std::uint32_t max_retries = 3;
  std::shared_ptr<AutopilotRun> run;
};

class AutopilotRegistry {
 public:
  // `turn` runs the orchestrator turns (every turn fails when it is empty);
  // `clock` gives the wall time (the system's when null).
  explicit AutopilotRegistry(TurnRunner turn, AutopilotTimers timers = {},
                             std::shared_ptr<const runtime::Clock> clock = nullptr);

  // The plain lock of `sessions`: the operations below expect it held.
  std::mutex mutex;
  std::map<std::string, AutopilotSession> sessions;

  std::optional<protocol::AutopilotInfo> get_status(const std::string& session_id) const;
  AutopilotSession* get_mut(const std::string& session_id);
  void touch(const std::string& session_id);
  // Removes the entry and stops its run; the run of the removed entry, or
  // null when there was none.
  std::shared_ptr<AutopilotRun> stop(const std::string& session_id);

  // Whole seconds since the Unix epoch (0 before it), and milliseconds.
  std::uint64_t now_secs() const;
  std::uint64_t now_millis() const;
  // The nanoseconds part (below one second) of the wall time.
  std::uint32_t now_subsec_nanos() const;

  const AutopilotTimers timers;
  TurnRunner turn;
  std::shared_ptr<const runtime::Clock> clock;
  // Serialises starts: a start stops and awaits the old run before its own.
  std::mutex start_mutex;
};

// What a run uses of the daemon, held by the run itself.
struct RunDeps {
  std::shared_ptr<AutopilotRegistry> registry;
  std::shared_ptr<persistence::task_store::SqliteTaskStore> task_store;
  std::shared_ptr<events::EventBus> events;
  std::shared_ptr<costs::CostTracker> cost_tracker;
};

// The run loop of one start; returns when the run ends. Starts its stall
// watchdog on the blocking pool.
void run_autopilot_loop(RunDeps deps, std::shared_ptr<AutopilotRun> run, std::string session_id, EffectiveConfig config,
                        std::string working_dir);
// Checks the run every watchdog period; ends when the loop has ended or the
// entry is gone, or stops the run once it has been still for its stall
// timeout.
void watch_for_stall(RunDeps deps, std::shared_ptr<AutopilotRun> run, std::string session_id);

// The requests. Start blocks until a run it replaces has ended.
protocol::WsResponse handle_start_autopilot(DaemonState& state, const std::string& session_id,
                                            const std::optional<protocol::AutopilotConfig>& config);
protocol::WsResponse handle_pause_autopilot(DaemonState& state, const std::string& session_id);
protocol::WsResponse handle_resume_autopilot(AutopilotRegistry& registry, const std::string& session_id);
protocol::WsResponse handle_stop_autopilot(DaemonState& state, const std::string& session_id);
protocol::WsResponse handle_get_autopilot_status(AutopilotRegistry& registry, const std::string& session_id);

// The turn runner over the chat orchestrator: the session's own conversation
// (started on the first turn unless continued) in the project folder, the
// CLI session marks in the state database; each turn holds the account's
// limits as `account_limits` gives them when it starts (none: no limits).
TurnRunner orchestrator_turn_runner(std::shared_ptr<database::StateDatabase> state_db,
                                    std::function<agent::chat_orchestrator::ToolLimits()> account_limits = nullptr);

}  // namespace corvanta::daemon::handlers::autopilot
