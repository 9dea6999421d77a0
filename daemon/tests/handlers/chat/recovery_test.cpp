// The circuit breaker and the recovery loop of a chat turn, on a manual
// clock: no test waits for real time.

#include "handlers/chat/recovery.h"

#include <atomic>

#include "corvanta/protocol/chat.h"
#include "rails_fixture.h"

namespace corvanta::daemon::handlers::chat {
namespace {
using namespace std::chrono_literals;
using testing::RailsTest;
using Kind = CircuitState::Kind;

TEST(ProviderBreakers, ThreeFinalErrorsOpenItForThirtySecondsThenOneTurnDecides) {
  auto clock = std::make_shared<runtime::ManualClock>();
  ProviderBreakers breakers(clock);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(breakers.check("Claude CLI"), std::nullopt);
    breakers.record_failure("Claude CLI");
  }
  const auto refused = breakers.check("Claude CLI");
  ASSERT_TRUE(refused);
  EXPECT_GE(*refused, 1u);
  EXPECT_LE(*refused, 30u);
  EXPECT_EQ(breakers.check("Groq"), std::nullopt) << "each provider has its own breaker";
  clock->advance(29'500ms);
  EXPECT_EQ(breakers.check("Claude CLI"), std::optional<std::uint32_t>(1)) << "never below one second";

  // half-open: one turn passes; its failure opens the breaker again at once
  clock->advance(500ms);
  EXPECT_EQ(breakers.check("Claude CLI"), std::nullopt);
  EXPECT_EQ(breakers.state_of("Claude CLI").kind, Kind::HalfOpen);
  breakers.record_failure("Claude CLI");
  EXPECT_EQ(breakers.check("Claude CLI"), std::optional<std::uint32_t>(30));

  // half-open again: a success closes it with the count at 0
  clock->advance(30s);
  EXPECT_EQ(breakers.check("Claude CLI"), std::nullopt);
  breakers.record_success("Claude CLI");
  EXPECT_EQ(breakers.state_of("Claude CLI").kind, Kind::Closed);
  EXPECT_EQ(breakers.state_of("Claude CLI").failures, 0u);
}

TEST(ProviderBreakers, ASuccessBetweenFailuresKeepsItClosed) {
  ProviderBreakers breakers(std::make_shared<runtime::ManualClock>());
  for (bool ok : {false, false, true, false, false})
    ok ? breakers.record_success("Groq") : breakers.record_failure("Groq");
  EXPECT_EQ(breakers.state_of("Groq").kind, Kind::Closed);
  EXPECT_EQ(breakers.state_of("Groq").failures, 2u);
  EXPECT_EQ(breakers.check("Groq"), std::nullopt);
}

TEST(RecoveryRules, KindsFollowTheLowerCasedText) {
  using K = RecoverableErrorKind;
  const std::pair<const char*, std::optional<K>> cases[] = {
      {"context_length_exceeded", K::ContextOverflow},
      {"Maximum context reached after a TIMEOUT", K::ContextOverflow},
      {"prompt is too long: Too Many Tokens", K::ContextOverflow},
      {"max_tokens must be at most 8192", std::nullopt},  // a parameter error, not the context
      {"Request TIMED OUT", K::Timeout},
      {"upstream Timeout", K::Timeout},
      {"Rate Limit exceeded", K::RateLimited},
      {"HTTP 503 Service Unavailable", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(classify_recoverable(text), kind) << text;
}

class RecoverySteps : public RailsTest {
 protected:
  std::optional<std::chrono::milliseconds> step(const std::string& error) {
    return recovery_step(limits_, state_->event_bus.get(), "s1", attempt_error(error));
  }
  RecoveryState limits_;
};

TEST_F(RecoverySteps, RateLimitsBackOffFiveTimesThenGiveUp) {
  std::vector<std::optional<std::chrono::milliseconds>> delays;
  for (int i = 0; i < 6; ++i) delays.push_back(step("429: Rate limit reached"));
  EXPECT_EQ(delays, (std::vector<std::optional<std::chrono::milliseconds>>{5s, 10s, 20s, 40s, 60s, std::nullopt}));

  const auto events = take_events();
  ASSERT_EQ(events.size(), 6u);
  std::uint64_t expected_ms = 5'000;
  for (std::uint32_t i = 0; i < 5; ++i) {
    const auto* retry = protocol::record_of<protocol::EventKind::ProviderRetrying>(events[i]);
    ASSERT_NE(retry, nullptr) << i;
    EXPECT_EQ(retry->session_id, "s1");
    EXPECT_EQ(retry->attempt, i + 1);
    EXPECT_EQ(retry->max_attempts, 5u);
    EXPECT_EQ(retry->reason, "Rate limited (429)");
    EXPECT_EQ(retry->backoff_ms, expected_ms);
    expected_ms = std::min<std::uint64_t>(expected_ms * 2, 60'000);
  }
  const auto* exhausted = protocol::record_of<protocol::EventKind::RecoveryExhausted>(events[5]);
  ASSERT_NE(exhausted, nullptr);
  EXPECT_EQ(exhausted->reason, "Provider still failing after 5 retries.");
}

TEST_F(RecoverySteps, CancellationTimeLimitAndOverflowEndTheTurnAtOnce) {
  const std::pair<std::string_view, bool> cases[] = {{kCancelledByUser, false},
                                                     {kTimedOutAfterFourHours, false},
                                                     {"context_length_exceeded", true},
                                                     {"invalid api key", true}};
  for (const auto& [text, counts] : cases) {
    EXPECT_EQ(step(std::string(text)), std::nullopt) << text;
    EXPECT_EQ(counts_against_provider(text), counts) << text;
  }
  EXPECT_TRUE(take_events().empty()) << "no recovery events, no re-run";
  EXPECT_EQ(limits_.transient_retries, 0u);
  // an upstream time-out is the provider's, and is retried
  EXPECT_EQ(step("upstream request timed out"), std::optional<std::chrono::milliseconds>(5s));
  EXPECT_TRUE(counts_against_provider("upstream request timed out"));
}

TEST(CircuitOpenReport, LogsTextAndEvent) {
  DaemonState state;
  auto rx = state.event_bus->subscribe();
  report_circuit_open(*state.event_bus, "Claude CLI", 12);
  auto r = rx.try_recv();
  ASSERT_EQ(r.status, runtime::RecvStatus::value);
  const auto* open = protocol::record_of<protocol::EventKind::ProviderCircuitOpen>(*r.value);
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->provider, "Claude CLI");
  EXPECT_EQ(open->retry_after_secs, 12u);
  EXPECT_EQ(circuit_open_text("Claude CLI", 12), "Provider 'Claude CLI' is temporarily unavailable. Retry after 12s.");
}

}  // namespace
}  // namespace corvanta::daemon::handlers::chat
