#pragma once
// The cron scheduler: the bots' cron jobs by bot id, a tick every 60
// seconds that records a run of each job whose occurrence fell within the
// last minute, and the run bookkeeping shared with the trigger request.
//
// A run is bookkeeping only: its cron_runs row goes "pending", "running"
// and "completed" (with a fixed summary, no tokens, no cost), and
// CronRunStarted and CronRunCompleted go out on the event bus; no bot runs.
// Jobs live in memory only; the map stays empty until a caller adds one.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvanta/protocol/messaging.h"
#include "cron_scheduler/cron_expression.h"

namespace boost::asio {
class io_context;
}
namespace corvanta::database {
class StateDatabase;
}
namespace corvanta::runtime {
class Clock;
class CancellationToken;
}
namespace corvanta::daemon::events {
class EventBus;
}

namespace corvanta::daemon::cron_scheduler {

// The summary every completed run carries.
inline constexpr std::string_view kRunSummary = "Cron run completed (stub \xe2\x80\x94 bot execution not yet wired)";

struct CronJob {
  std::string bot_id;
  std::string bot_name;
  std::string cron_expr;  // kept as given
  bool enabled = true;
  // The instant the latest run was started for, and "running" or
  // "completed"; none before the first run.
  std::optional<Timestamp> last_run;
  std::optional<std::string> last_status;
};

class CronScheduler : public std::enable_shared_from_this<CronScheduler> {
 public:
  static constexpr std::chrono::seconds kTick{60};

  // Any part may be null: a run then writes no row or sends no event.
  CronScheduler(std::shared_ptr<database::StateDatabase> db, std::shared_ptr<events::EventBus> events,
                std::shared_ptr<runtime::Clock> clock);

  // Adds the job, replacing one of the same bot id; throws
  // std::invalid_argument with the parser's reason when its expression does
  // not read. last_run and last_status start as none.
  void add_job(CronJob job);
  // False when the bot had no job.
  bool remove_job(std::string_view bot_id);
  std::optional<CronJob> job(std::string_view bot_id) const;

  // Every job in the map's order, with its next run after now (none for an
  // expression without one).
  std::vector<protocol::CronJobInfo> list_jobs() const;
  // Flips the job's enabled flag; returns the new flag, none for no job.
  std::optional<bool> toggle(std::string_view bot_id);
  // Records one run of the job now, enabled or not, and returns once its
  // bookkeeping has ended; none (and nothing done) for no job.
  std::optional<std::string> trigger(std::string_view bot_id);
  // The run bookkeeping for the instant `at`; every failure is logged and
  // absorbed. Blocks on the state database.
  void execute_cron_run(const std::string& bot_id, Timestamp at);

  // One tick at the clock's now: runs each enabled job whose next
  // occurrence after now - 60 s is not later than now and later than its
  // last run, one after another. Blocks on the state database.
  void tick();

  // Starts the tick loop on `context` once (a second call does nothing),
  // the first tick at once, the database work on the blocking pool. The
  // loop ends when `stop` is cancelled (the daemon's shutdown).
  void start(boost::asio::io_context& context, runtime::CancellationToken stop);
  bool running() const;

  // Ticks done so far, and a wait until there are at least n (false when
  // `limit` passed first).
  std::uint64_t ticks() const;
  bool wait_for_ticks(std::uint64_t n, std::chrono::milliseconds limit) const;

 private:
  // The tick loop, defined beside start() so that this header needs no Asio.
  struct Loop;

  std::shared_ptr<database::StateDatabase> db_;
  std::shared_ptr<events::EventBus> events_;
  std::shared_ptr<runtime::Clock> clock_;
  // Never held across a suspension or a database statement.
  mutable std::mutex mutex_;
  // A job with its expression as add_job read it: a tick and a listing
  // read no expression again.
  struct Held {
    CronJob job;
    CronExpression schedule;
  };
  std::unordered_map<std::string, Held> jobs_;
  bool running_ = false;
  std::uint64_t ticks_ = 0;
  mutable std::condition_variable ticked_;
};

}  // namespace corvanta::daemon::cron_scheduler
