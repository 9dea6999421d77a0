// The autopilot's run control, its registry and the start's effective
// configuration.

#include <algorithm>

#include "corvanta/runtime/clock.h"
#include "handlers/autopilot/autopilot.h"

namespace corvanta::daemon::handlers::autopilot {

EffectiveConfig effective_config(const std::optional<protocol::AutopilotConfig>& config) {
  EffectiveConfig out;
  if (!config) return out;
  const protocol::AutopilotConfig& c = *config;
  if (c.max_iterations) out.max_iterations = std::clamp<std::uint32_t>(*c.max_iterations, 1, 100);
  if (c.max_cost) out.max_cost = std::clamp(*c.max_cost, 0.1, 1000.0);
  // a NaN limit compares false with everything: the default instead
  if (c.max_cost && *c.max_cost != *c.max_cost) out.max_cost = 10.0;
  if (c.max_retries) out.max_retries = std::min<std::uint32_t>(*c.max_retries, 10);
  if (c.max_backoff_ms) out.max_backoff_ms = std::clamp<std::uint64_t>(*c.max_backoff_ms, 5'000, 600'000);
  if (c.stall_timeout_secs) out.stall_timeout_secs = std::clamp<std::uint64_t>(*c.stall_timeout_secs, 30, 3'600);
  out.auto_approve = c.auto_approve.value_or(false);
  out.continue_thread = c.continue_thread.value_or(false);
  return out;
}

std::uint64_t backoff_ms(std::uint32_t retry_count, std::uint64_t max_backoff_ms) {
  if (retry_count == 0) return 0;
  const std::uint64_t grown = 10'000ULL << std::min<std::uint32_t>(retry_count, 20);
  return std::min(max_backoff_ms, grown);
}

AutopilotRun::AutopilotRun(runtime::CancellationToken token, std::uint64_t now_secs)
    : token_(std::move(token)), last_activity_(now_secs) {}

void AutopilotRun::stop() {
  token_.cancel();
  std::lock_guard lock(mutex_);
  ++wakes_;
  cv_.notify_all();
}

void AutopilotRun::set_paused(bool paused) {
  paused_.store(paused);
  std::lock_guard lock(mutex_);
  ++wakes_;
  cv_.notify_all();
}

bool AutopilotRun::wait(std::chrono::nanoseconds d) { return wait_since(wakes(), d); }

std::uint64_t AutopilotRun::wakes() {
  std::lock_guard lock(mutex_);
  return wakes_;
}

bool AutopilotRun::wait_since(std::uint64_t seen, std::chrono::nanoseconds d) {
  std::unique_lock lock(mutex_);
  // the stop token ends the wait too: a daemon shutdown cancels the token
  // without passing through stop()
  const bool woken = cv_.wait_for(lock, token_.stop_token(), d, [&] { return wakes_ != seen; });
  return !woken && !token_.is_cancelled();
}

void AutopilotRun::mark_finished() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  cv_.notify_all();
}

bool AutopilotRun::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

bool AutopilotRun::wait_finished(std::chrono::nanoseconds d) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, d, [&] { return finished_; });
}

void AutopilotRun::wait_finished() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return finished_; });
}

AutopilotRegistry::AutopilotRegistry(TurnRunner turn_runner, AutopilotTimers t, std::shared_ptr<const runtime::Clock> c)
    : timers(t),
      turn(turn_runner ? std::move(turn_runner) : TurnRunner([](const TurnRequest&, const runtime::CancellationToken&) {
        return TurnOutcome{std::nullopt, "no orchestrator configured"};
      })),
      clock(c ? std::move(c) : std::make_shared<runtime::SystemClock>()) {}

std::optional<protocol::AutopilotInfo> AutopilotRegistry::get_status(const std::string& session_id) const {
  const auto it = sessions.find(session_id);
  if (it == sessions.end()) return std::nullopt;
  const AutopilotSession& s = it->second;
  const std::uint64_t now = now_secs();
  const std::uint64_t last = s.run ? s.run->last_activity() : now;
  const std::uint64_t elapsed = now > last ? now - last : 0;
  return protocol::AutopilotInfo{s.session_id,
                                 s.status,
                                 s.iteration,
                                 s.max_iterations,
                                 s.total_cost,
                                 s.retry_count,
                                 elapsed >= s.stall_timeout_secs,
                                 s.thread_id};
}

AutopilotSession* AutopilotRegistry::get_mut(const std::string& session_id) {
  const auto it = sessions.find(session_id);
  return it == sessions.end() ? nullptr : &it->second;
}

void AutopilotRegistry::touch(const std::string& session_id) {
  if (AutopilotSession* s = get_mut(session_id); s && s->run) s->run->touch(now_secs());
}

std::shared_ptr<AutopilotRun> AutopilotRegistry::stop(const std::string& session_id) {
  const auto it = sessions.find(session_id);
  if (it == sessions.end()) return nullptr;
  std::shared_ptr<AutopilotRun> run = std::move(it->second.run);
  sessions.erase(it);
  if (run) run->stop();
  return run;
}

namespace {
std::chrono::nanoseconds since_epoch(const runtime::Clock& clock) {
  const auto d = clock.now().time_since_epoch();
  return d.count() < 0 ? std::chrono::nanoseconds{0} : d;
}
}  // namespace

std::uint64_t AutopilotRegistry::now_secs() const {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch(*clock)).count());
}

std::uint64_t AutopilotRegistry::now_millis() const {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch(*clock)).count());
}

std::uint32_t AutopilotRegistry::now_subsec_nanos() const {
  return static_cast<std::uint32_t>(since_epoch(*clock).count() % 1'000'000'000);
}

}  // namespace corvanta::daemon::handlers::autopilot
