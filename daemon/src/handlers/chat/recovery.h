#pragma once
// What wraps the orchestrator run of a chat turn: the per-provider circuit
// breaker, the recovery rules that decide whether a failed attempt is run
// again, and the loop that acts on them (events, back-off, cancellation).
//
// Only failures of the provider count against it: the user's cancellation
// and the turn's four-hour limit say nothing about the provider and end the
// turn at once. A context overflow ends the turn at once too: nothing here
// can make the request smaller, so the client is offered to compact the
// history instead of being shown the same request failing again.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvanta/runtime/clock.h"

namespace corvanta::daemon::events {
class EventBus;
}
namespace corvanta::database {
class StateDatabase;
}

namespace corvanta::daemon::handlers::chat {

// The error of a reply whose turn ended with the daemon (kill -9, SIGTERM).
inline constexpr std::string_view kCutOffReply = "The reply was cut off when the daemon stopped";

// Closes the replies still marked partial, whose turns no longer run: at
// start-up, and at the end of a shutdown once no turn runs. Each keeps its
// text and loses the mark, and the chat's error ("Error: " and
// kCutOffReply) follows it, as a failed turn leaves it. Returns how many;
// logs and returns 0 when the database fails.
std::size_t close_cut_off_replies(database::StateDatabase& db);

// The two errors that the race of an attempt makes itself.
inline constexpr std::string_view kCancelledByUser = "Generation cancelled by user";
inline constexpr std::string_view kTimedOutAfterFourHours = "Generation timed out after 4 hours";

// --- circuit breaker ---

struct CircuitState {
  enum class Kind : std::uint8_t { Closed, Open, HalfOpen };
  Kind kind = Kind::Closed;
  std::uint32_t failures = 0;          // Closed: final errors since the last success
  runtime::Clock::SteadyTime until{};  // Open: when the open period ends
};

// One breaker per provider display name ("Claude CLI", "Corvanta Gateway"),
// shared by every turn of the daemon. Each call is one short step under the
// lock; a check and the later outcome of the same turn are separate steps.
class ProviderBreakers {
 public:
  static constexpr std::uint32_t kFailureThreshold = 3;
  static constexpr std::chrono::seconds kOpenPeriod{30};

  explicit ProviderBreakers(std::shared_ptr<const runtime::Clock> clock = nullptr);

  // None when the provider may be called; else the whole seconds until it
  // may (at least 1). An open breaker whose period has passed turns
  // half-open and lets this call through.
  std::optional<std::uint32_t> check(std::string_view provider);
  // A final error of a turn that the provider caused: the third in a row
  // opens the breaker; one while half-open or open opens it again.
  void record_failure(std::string_view provider);
  // A turn that the provider answered: closed, count 0.
  void record_success(std::string_view provider);
  CircuitState state_of(std::string_view provider);

 private:
  CircuitState& entry(std::string_view provider);
  std::shared_ptr<const runtime::Clock> clock_;
  std::mutex mutex_;
  std::map<std::string, CircuitState, std::less<>> entries_;
};

// The refusal of an open breaker, for the log, ProviderCircuitOpen and the
// turn's ChatError.
std::string circuit_open_text(std::string_view provider, std::uint32_t retry_after_secs);
// Logs the refusal and sends ProviderCircuitOpen.
void report_circuit_open(events::EventBus& bus, std::string_view provider, std::uint32_t retry_after_secs);

// --- recovery rules ---

// Why an attempt ended without a reply. Only Provider errors go through the
// recovery rules and count against the breaker.
struct AttemptError {
  enum class Origin : std::uint8_t { Provider, Cancelled, TimeLimit };
  Origin origin = Origin::Provider;
  std::string text;

  static AttemptError cancelled() { return {Origin::Cancelled, std::string(kCancelledByUser)}; }
  static AttemptError time_limit() { return {Origin::TimeLimit, std::string(kTimedOutAfterFourHours)}; }
  bool counts_against_provider() const { return origin == Origin::Provider; }
};

enum class RecoverableErrorKind : std::uint8_t { ContextOverflow, RateLimited, Timeout };
// The kind of a provider error text (matched lower-cased), none when no
// rule knows it. "max_tokens" alone names a request parameter, not the
// context, and is no overflow.
std::optional<RecoverableErrorKind> classify_recoverable(std::string_view error_text);

// The limits and counters of one turn, kept across its attempts.
struct RecoveryState {
  std::chrono::milliseconds base_backoff{5'000};
  std::chrono::milliseconds max_backoff{60'000};
  std::uint32_t max_transient_retries = 5;
  std::uint32_t transient_retries = 0;
};

struct RecoveryDecision {
  enum class Kind : std::uint8_t { Retry, Exhausted, Final };
  Kind kind = Kind::Final;
  std::string label;                   // Retry: "Rate limited (429)" or "Request timed out"
  std::chrono::milliseconds delay{0};  // Retry
  std::uint32_t attempt = 0;           // Retry: the retry's number, from 1
  std::string reason;                  // Exhausted
};

// Decides what follows a failed attempt and counts it; writes the log lines.
RecoveryDecision decide_recovery(RecoveryState& state, const AttemptError& error);

// The origin of a turn's error text: the race's own two texts are the
// user's stop and the time limit; anything else came from the provider.
AttemptError attempt_error(std::string error_text);
// Whether a turn's final error counts against its provider's breaker.
bool counts_against_provider(std::string_view final_error);

// Acts on a failed attempt: decides, sends ProviderRetrying before a retry
// or RecoveryExhausted when the retries are spent, and gives the delay
// before the next attempt, or none when the turn ends with this error. The
// turn races the delay against its cancellation token.
std::optional<std::chrono::milliseconds> recovery_step(RecoveryState& state, events::EventBus* bus,
                                                       std::string_view session_id, const AttemptError& error);

}  // namespace corvanta::daemon::handlers::chat
