// The cron scheduler's job map, tick, run bookkeeping and loop.

#include "cron_scheduler/cron_scheduler.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <stdexcept>

#include "corvanta/crypto/crypto.h"
#include "corvanta/database/state_database.h"
#include "corvanta/log/log.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/runtime/until_cancelled.h"
#include "corvanta/runtime/clock.h"
#include "corvanta/runtime/periodic.h"
#include "corvanta/text/rfc3339.h"
#include "events/event_bus.h"

namespace corvanta::daemon::cron_scheduler {
namespace asio = boost::asio;

namespace {

auto& lg() { return log::logger("corvanta_daemon::cron_scheduler"); }

std::string time_text(Timestamp t) {
  return text::format_rfc3339(t, {.offset = text::Rfc3339Style::Offset::plus_zero});
}

}  // namespace

CronScheduler::CronScheduler(std::shared_ptr<database::StateDatabase> db, std::shared_ptr<events::EventBus> events,
                             std::shared_ptr<runtime::Clock> clock)
    : db_(std::move(db)), events_(std::move(events)), clock_(std::move(clock)) {
  // From here on clock_ is never null, so it is used without a check, unlike db_ and events_.
  if (!clock_) clock_ = std::make_shared<runtime::SystemClock>();
}

void CronScheduler::add_job(CronJob job) {
  // The expression is read before the lock is taken and before the map is touched, so a bad one
  // throws and leaves the bot's existing job as it was.
  auto parsed = CronExpression::parse(job.cron_expr);
  if (const auto* why = std::get_if<std::string>(&parsed)) {
    throw std::invalid_argument(fmt::format("invalid cron expression `{}`: {}", job.cron_expr, *why));
  }
  job.last_run.reset();
  job.last_status.reset();
  std::lock_guard lock(mutex_);
  // The key is copied first because `job` is moved from in the next statement.
  const std::string key = job.bot_id;
  jobs_.insert_or_assign(key, Held{std::move(job), std::get<CronExpression>(std::move(parsed))});
}

bool CronScheduler::remove_job(std::string_view bot_id) {
  std::lock_guard lock(mutex_);
  return jobs_.erase(std::string(bot_id)) > 0;
}

std::optional<CronJob> CronScheduler::job(std::string_view bot_id) const {
  std::lock_guard lock(mutex_);
  const auto it = jobs_.find(std::string(bot_id));
  if (it == jobs_.end()) return std::nullopt;
  // Returns a copy, which stays valid after the lock is released and the map changes.
  return it->second.job;
}

std::vector<protocol::CronJobInfo> CronScheduler::list_jobs() const {
  // One reading of the clock serves the whole list, so all next runs are measured from the same
  // instant.
  const Timestamp now = clock_->now();
  std::lock_guard lock(mutex_);
  std::vector<protocol::CronJobInfo> jobs;
  jobs.reserve(jobs_.size());
  for (const auto& [id, held] : jobs_) {
    const CronJob& job = held.job;
    protocol::CronJobInfo info;
    info.bot_id = job.bot_id;
    info.bot_name = job.bot_name;
    info.cron_expr = job.cron_expr;
    // Disabled jobs get a next run too; the enabled flag alone tells them apart.
    if (const auto next = held.schedule.next_after(now)) info.next_run = time_text(*next);
    info.enabled = job.enabled;
    info.last_status = job.last_status;
    jobs.push_back(std::move(info));
  }
  return jobs;
}

std::optional<bool> CronScheduler::toggle(std::string_view bot_id) {
  std::lock_guard lock(mutex_);
  const auto it = jobs_.find(std::string(bot_id));
  if (it == jobs_.end()) return std::nullopt;
  bool& enabled = it->second.job.enabled;
  enabled = !enabled;
  lg().info("[cron] Toggled bot {} -> enabled={}", bot_id, enabled);
  return enabled;
}

std::optional<std::string> CronScheduler::trigger(std::string_view bot_id) {
  {
    // The lock covers only the lookup. execute_cron_run locks the same non-recursive mutex, so
    // holding it across the call would deadlock. A job removed in between still gets its run
    // recorded.
    std::lock_guard lock(mutex_);
    if (!jobs_.contains(std::string(bot_id))) return std::nullopt;
  }
  std::string id(bot_id);
  execute_cron_run(id, clock_->now());
  // This is the bot id as given, not the id of the run.
  return id;
}

// `at` becomes the scheduled time and last_run, while the start and completion times come from
// fresh clock readings. The mutex is taken in two short blocks, with the database statements and
// events outside them.
void CronScheduler::execute_cron_run(const std::string& bot_id, Timestamp at) {
  const std::string run_id = crypto::new_uuid();
  const std::string scheduled_at = time_text(at);
  {
    std::lock_guard lock(mutex_);
    if (const auto it = jobs_.find(bot_id); it != jobs_.end()) {
      // last_run is set before the database work, so a later tick does not repeat this occurrence
      // even when the insert below fails.
      it->second.job.last_run = at;
      it->second.job.last_status = "running";
    }
  }
  if (db_) {
    try {
      db_->insert_cron_run(run_id, bot_id, scheduled_at);
    } catch (const std::exception& e) {
      lg().warn("[cron] Failed to insert cron_run: {}", e.what());
      // Without a row there is nothing to update, so the run ends here and sends no events.
      return;
    }
    try {
      db_->mark_cron_run_running(run_id, time_text(clock_->now()));
    } catch (const std::exception& e) {
      // A failed update is only logged: the run goes on and its events still go out.
      lg().warn("[cron] Failed to update cron_run {}: {}", run_id, e.what());
    }
  }
  if (events_) {
    events_->publish(
        protocol::WsEvent{{protocol::EventKind::CronRunStarted, protocol::CronRunStartedData{run_id, bot_id}}});
  }
  lg().info("[cron] Run {} started for bot {}", run_id, bot_id);
  if (db_) {
    try {
      db_->mark_cron_run_completed(run_id, time_text(clock_->now()), kRunSummary);
    } catch (const std::exception& e) {
      lg().warn("[cron] Failed to update cron_run {}: {}", run_id, e.what());
    }
  }
  {
    std::lock_guard lock(mutex_);
    // The job is looked up again because it may have been removed, or the map rehashed, while the
    // lock was free.
    if (const auto it = jobs_.find(bot_id); it != jobs_.end()) it->second.job.last_status = "completed";
  }
  if (events_) {
    events_->publish(protocol::WsEvent{
        {protocol::EventKind::CronRunCompleted, protocol::CronRunCompletedData{run_id, bot_id, "completed"}}});
  }
}

// At 09:30:20 the search starts from 09:29:20 and finds an occurrence at 09:30:00, so the job runs
// with last_run 09:30:20. If another tick came at 09:30:50 it would find 09:30:00 again, and the
// last_run check would skip it.
void CronScheduler::tick() {
  const Timestamp now = clock_->now();
  const Timestamp window_start = now - kTick;
  // The due ids are collected under the lock and run after its release, since each run takes the
  // lock itself.
  std::vector<std::string> due;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, held] : jobs_) {
      const CronJob& job = held.job;
      if (!job.enabled) continue;
      // Only the first occurrence in the window is looked at, so a job runs at most once per tick,
      // even with an expression that matches every second.
      const auto next = held.schedule.next_after(window_start);
      if (!next || *next > now) continue;
      // an occurrence at or before the latest run was run already
      if (job.last_run && *next <= *job.last_run) continue;
      due.push_back(id);
    }
  }
  // Runs are started for the tick's own time, not the occurrence's. As trigger() sets last_run
  // too, a manual run at 09:30:05 also covers a 09:30:00 occurrence that no tick has run yet.
  for (const std::string& bot_id : due) execute_cron_run(bot_id, now);
  {
    std::lock_guard lock(mutex_);
    // Counted only after the runs have ended, so a caller woken by wait_for_ticks finds their
    // bookkeeping finished.
    ++ticks_;
  }
  ticked_.notify_all();
}

// The loop owns a share of the scheduler for as long as it runs (a
// parameter, not a lambda capture: the frame outlives any closure).
struct CronScheduler::Loop {
  static asio::awaitable<void> run(std::shared_ptr<CronScheduler> self, runtime::CancellationToken stop) {
    // The reference stays valid because `self`, held in this coroutine's frame, keeps the
    // scheduler and its clock alive.
    runtime::Clock& clock = *self->clock_;
    // every closure is named before it is awaited: g++ 12 destroys a
    // capturing lambda made inside a co_await expression twice
    std::function<asio::awaitable<void>()> tick = [self]() -> asio::awaitable<void> {
      // the tick's statements block: they run on the pool, not on a runtime thread
      auto job = [self] { self->tick(); };
      co_await runtime::spawn_blocking(runtime::blocking_pool(), std::move(job));
    };
    auto ticking = runtime::tick_every(clock, kTick, std::move(tick));
    auto until_stopped = runtime::until_cancelled(std::move(ticking), std::move(stop));
    co_await std::move(until_stopped);
  }
};

void CronScheduler::start(asio::io_context& context, runtime::CancellationToken stop) {
  {
    std::lock_guard lock(mutex_);
    // Testing and setting the flag under one lock means that two simultaneous calls still start a
    // single loop.
    if (running_) return;
    running_ = true;
  }
  // shared_from_this() needs the scheduler to be owned by a shared_ptr; otherwise it throws
  // std::bad_weak_ptr.
  asio::co_spawn(context, Loop::run(shared_from_this(), std::move(stop)), asio::detached);
  lg().info("[cron] Scheduler started (60s tick)");
}

bool CronScheduler::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::uint64_t CronScheduler::ticks() const {
  std::lock_guard lock(mutex_);
  return ticks_;
}

bool CronScheduler::wait_for_ticks(std::uint64_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before waiting, so a count already reached returns at once, and
  // spurious wake-ups are ignored. The wait releases the mutex, which lets tick() raise the count.
  return ticked_.wait_for(lock, limit, [&] { return ticks_ >= n; });
}

}  // namespace corvanta::daemon::cron_scheduler
