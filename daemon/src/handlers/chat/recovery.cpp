// The circuit breaker per provider and the recovery rules of a chat turn.

#include "handlers/chat/recovery.h"

#include <fmt/format.h>

#include <algorithm>

#include "corvanta/database/state_database.h"
#include "corvanta/log/log.h"
#include "corvanta/protocol/chat.h"
#include "corvanta/text/rfc3339.h"
#include "corvanta/text/unicode_case.h"
#include "events/event_bus.h"
#include "handlers/chat/chat.h"

namespace corvanta::daemon::handlers::chat {
using protocol::EventKind;
using protocol::WsEvent;

namespace {

spdlog::logger& logger() { return log::logger("corvanta_daemon::handlers::chat::recovery"); }

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

}  // namespace

// Runs as one step: the database closes the marked replies and puts the error text after them,
// stamped with the current time. An exception ends here as a warning, so a failing database stops
// neither start-up nor shutdown.
std::size_t close_cut_off_replies(database::StateDatabase& db) {
  try {
    const std::size_t closed =
        db.close_partial_messages(fmt::format("Error: {}", kCutOffReply), text::now_rfc3339(text::kPlusZero));
    if (closed > 0) logger().info("Closed {} reply(ies) cut off when the daemon stopped", closed);
    return closed;
  } catch (const std::exception& e) {
    logger().warn("Failed to close cut-off replies: {}", e.what());
    return 0;
  }
}

// --- circuit breaker ---

ProviderBreakers::ProviderBreakers(std::shared_ptr<const runtime::Clock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<runtime::SystemClock>()) {}

// Callers must already hold mutex_, since nothing is locked here and the returned reference points
// into the shared map. A provider seen for the first time gets a closed breaker with count 0. The
// map's std::less<> lets find take the string_view directly, so a std::string is built just for
// that first insertion.
CircuitState& ProviderBreakers::entry(std::string_view provider) {
  auto it = entries_.find(provider);
  if (it == entries_.end()) it = entries_.emplace(std::string(provider), CircuitState{}).first;
  return it->second;
}

std::optional<std::uint32_t> ProviderBreakers::check(std::string_view provider) {
  const auto now = clock_->steady_now();
  std::lock_guard lock(mutex_);
  CircuitState& state = entry(provider);
  // Closed and half-open both let the call through. A half-open breaker stays so until
  // record_success or record_failure settles it.
  if (state.kind != CircuitState::Kind::Open) return std::nullopt;
  if (state.until <= now) {
    state.kind = CircuitState::Kind::HalfOpen;
    return std::nullopt;
  }
  // The cast drops the fraction: 29.9 s left gives 29, and 0.4 s gives 0, which the max below
  // lifts to 1 so that a refusal does not tell the client to retry after 0 s.
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(state.until - now).count();
  return static_cast<std::uint32_t>(std::max<std::int64_t>(left, 1));
}

void ProviderBreakers::record_failure(std::string_view provider) {
  const auto now = clock_->steady_now();
  std::lock_guard lock(mutex_);
  CircuitState& state = entry(provider);
  // With a threshold of 3, failures goes 0 to 1 to 2 and the third failure falls through to open
  // the breaker. A half-open breaker skips this count, so one failure is enough to open it again.
  if (state.kind == CircuitState::Kind::Closed && state.failures + 1 < kFailureThreshold) {
    ++state.failures;
    return;
  }
  // The open period is counted from this failure. A turn that began before the breaker opened and
  // fails while it is open therefore moves the end to 30 s from now.
  state = CircuitState{CircuitState::Kind::Open, 0, now + kOpenPeriod};
}

void ProviderBreakers::record_success(std::string_view provider) {
  std::lock_guard lock(mutex_);
  // The whole state is replaced whatever it was, so a success also closes a breaker that other
  // turns' failures have opened meanwhile.
  entry(provider) = CircuitState{};
}

// Gives a copy taken under the lock. It does not look at the clock: a breaker whose open period
// has passed still reads Open until check is called.
CircuitState ProviderBreakers::state_of(std::string_view provider) {
  std::lock_guard lock(mutex_);
  return entry(provider);
}

std::string circuit_open_text(std::string_view provider, std::uint32_t retry_after_secs) {
  return fmt::format("Provider '{}' is temporarily unavailable. Retry after {}s.", provider, retry_after_secs);
}

void report_circuit_open(events::EventBus& bus, std::string_view provider, std::uint32_t retry_after_secs) {
  logger().warn("Circuit breaker open for provider '{}'; rejecting request (retry in {}s)", provider, retry_after_secs);
  bus.publish(WsEvent{
      {EventKind::ProviderCircuitOpen, protocol::ProviderCircuitOpenData{std::string(provider), retry_after_secs}}});
}

// --- recovery rules ---

std::optional<RecoverableErrorKind> classify_recoverable(std::string_view error_text) {
  // The words below are compared as they stand, so a new one must be written in lower case.
  const std::string lower = text::to_lower(error_text);
  for (std::string_view word :
       {"context length", "maximum context", "token limit", "too many tokens", "context_length_exceeded"})
    if (contains(lower, word)) return RecoverableErrorKind::ContextOverflow;
  // The order decides for a text that matches several rules: "rate limit hit, request timed out"
  // is a Timeout, and a context word wins over both.
  if (contains(lower, "timeout") || contains(lower, "timed out")) return RecoverableErrorKind::Timeout;
  if (contains(lower, "rate limit")) return RecoverableErrorKind::RateLimited;
  return std::nullopt;
}

RecoveryDecision decide_recovery(RecoveryState& state, const AttemptError& error) {
  // the user's stop and the turn's own limit are final: running the request
  // again would only repeat them
  if (!error.counts_against_provider()) return {};
  // The origin had to be tested first: kTimedOutAfterFourHours contains "timed out" and would
  // otherwise be classified as a Timeout and retried.
  const auto kind = classify_recoverable(error.text);
  if (!kind) return {};
  if (*kind == RecoverableErrorKind::ContextOverflow) {
    logger().info("Context overflow: ending the turn; the history can be compacted before the next message.");
    return {};
  }
  const std::string label = *kind == RecoverableErrorKind::RateLimited ? "Rate limited (429)" : "Request timed out";
  // Counted before the test, so with a maximum of 5 the first five failures are retried and the
  // sixth is Exhausted. Timeouts and rate limits share this one counter.
  ++state.transient_retries;
  if (state.transient_retries > state.max_transient_retries) {
    logger().warn("Transient error: max retries ({}) exceeded — giving up.", state.max_transient_retries);
    return {RecoveryDecision::Kind::Exhausted,
            label,
            {},
            0,
            fmt::format("Provider still failing after {} retries.", state.max_transient_retries)};
  }
  auto delay = state.base_backoff;
  // Doubles once per earlier retry and stops at the cap, which also keeps the value from growing
  // without bound. With 5 s and 60 s the retries wait 5, 10, 20 and 40 s; the fifth reaches 80 s
  // here and is cut to 60 s below.
  for (std::uint32_t i = 1; i < state.transient_retries && delay < state.max_backoff; ++i) delay *= 2;
  delay = std::min(delay, state.max_backoff);
  logger().info("Transient error ({}): retry {}/{} after {}ms.", label, state.transient_retries,
                state.max_transient_retries, delay.count());
  return {RecoveryDecision::Kind::Retry, label, delay, state.transient_retries, {}};
}

// --- acting on a decision ---

AttemptError attempt_error(std::string error_text) {
  // The recovery hook hands over plain text, so the origin is regained by exact comparison.
  // Whoever ends an attempt must use these constants unchanged, or the stop would count as a
  // provider failure.
  if (error_text == kCancelledByUser) return {AttemptError::Origin::Cancelled, std::move(error_text)};
  if (error_text == kTimedOutAfterFourHours) return {AttemptError::Origin::TimeLimit, std::move(error_text)};
  return {AttemptError::Origin::Provider, std::move(error_text)};
}

bool counts_against_provider(std::string_view final_error) {
  return attempt_error(std::string(final_error)).counts_against_provider();
}

// Call it once per failed attempt, because each call may use up a retry in state. A null bus
// leaves the decision and the delay as they are and just drops the events.
std::optional<std::chrono::milliseconds> recovery_step(RecoveryState& state, events::EventBus* bus,
                                                       std::string_view session_id, const AttemptError& error) {
  const RecoveryDecision decision = decide_recovery(state, error);
  switch (decision.kind) {
    // No event is sent from here for a stop, the time limit, a context overflow or an unknown
    // error; the caller ends the turn with the error it already has.
    case RecoveryDecision::Kind::Final: return std::nullopt;
    case RecoveryDecision::Kind::Exhausted:
      if (bus)
        bus->publish(WsEvent{
            {EventKind::RecoveryExhausted, protocol::SessionIdReasonData{std::string(session_id), decision.reason}}});
      return std::nullopt;
    case RecoveryDecision::Kind::Retry: break;
  }
  if (bus)
    bus->publish(WsEvent{{EventKind::ProviderRetrying,
                          protocol::ProviderRetryingData{std::string(session_id), decision.label, decision.attempt,
                                                         state.max_transient_retries,
                                                         static_cast<std::uint64_t>(decision.delay.count())}}});
  logger().info("Context recovery: retrying after {}ms (attempt {}, {})", decision.delay.count(), decision.attempt,
                decision.label);
  return decision.delay;
}

}  // namespace corvanta::daemon::handlers::chat
