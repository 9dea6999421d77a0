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
  for (bool ok : {false, false, true, false, false}) ok ? breakers.record_success("Groq") : breakers.record_failure("Groq");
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

class RecoveryLoop : public RailsTest {
 protected:
  RecoveryContext context() {
    return RecoveryContext{"s1", state_->event_bus.get(), cancel_, clock_, RecoveryState{}};
  }
  // An attempt that fails with `text` every time and counts its calls.
  Attempt failing(std::string text, AttemptError::Origin origin = AttemptError::Origin::Provider) {
    return [this, text, origin]() -> boost::asio::awaitable<AttemptResult> {
      ++attempts_;
      co_return AttemptResult{AttemptError{origin, text}};
    };
  }

  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  runtime::CancellationToken cancel_;
  std::atomic<int> attempts_{0};
};

TEST_F(RecoveryLoop, RateLimitsBackOffFiveTimesThenGiveUpWithTheAttemptsOwnError) {
  auto done = start(run_with_recovery(context(), failing("429: Rate limit reached")));
  for (auto delay : {5s, 10s, 20s, 40s, 60s}) advance_when_asleep(*clock_, delay);
  const AttemptResult result = done.get();
  ASSERT_TRUE(std::holds_alternative<AttemptError>(result));
  EXPECT_EQ(std::get<AttemptError>(result).text, "429: Rate limit reached");
  EXPECT_EQ(attempts_.load(), 6);

  const auto events = take_events();
  ASSERT_EQ(events.size(), 6u);
  std::uint64_t expected_ms = 5'000;
  for (std::uint32_t i = 0; i < 5; ++i) {
    const auto* retry = protocol::record_of<protocol::EventKind::ProviderRetrying>(events[i]);
    ASSERT_NE(retry, nullptr) << i;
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

TEST_F(RecoveryLoop, CancellationTimeLimitAndOverflowEndTheTurnAtOnce) {
  struct Case {
    std::string text;
    AttemptError::Origin origin;
  };
  const Case cases[] = {{std::string(kCancelledByUser), AttemptError::Origin::Cancelled},
                        {std::string(kTimedOutAfterFourHours), AttemptError::Origin::TimeLimit},
                        {"context_length_exceeded", AttemptError::Origin::Provider},
                        {"invalid api key", AttemptError::Origin::Provider}};
  for (const auto& c : cases) {
    attempts_ = 0;
    const AttemptResult result = run(run_with_recovery(context(), failing(c.text, c.origin)));
    ASSERT_TRUE(std::holds_alternative<AttemptError>(result)) << c.text;
    EXPECT_EQ(std::get<AttemptError>(result).text, c.text);
    EXPECT_EQ(std::get<AttemptError>(result).counts_against_provider(), c.origin == AttemptError::Origin::Provider);
    EXPECT_EQ(attempts_.load(), 1) << c.text;
    EXPECT_TRUE(take_events().empty()) << c.text << ": no recovery events, no re-run";
  }
}

TEST_F(RecoveryLoop, ACancelDuringTheBackOffEndsTheTurnWithoutWaitingItOut) {
  auto done = start(run_with_recovery(context(), failing("request timed out")));
  ASSERT_TRUE(testing::eventually([&] { return clock_->sleepers() == 1; }));
  cancel_.cancel();
  const AttemptResult result = done.get();
  ASSERT_TRUE(std::holds_alternative<AttemptError>(result));
  EXPECT_EQ(std::get<AttemptError>(result).text, kCancelledByUser);
  EXPECT_FALSE(std::get<AttemptError>(result).counts_against_provider());
  EXPECT_EQ(attempts_.load(), 1);
  EXPECT_EQ(names(take_events()), std::vector<std::string>{"ProviderRetrying"});
}

TEST_F(RecoveryLoop, AReplyAfterARetryEndsTheLoop) {
  Attempt flaky = [this]() -> boost::asio::awaitable<AttemptResult> {
    if (++attempts_ == 1) co_return AttemptResult{AttemptError{AttemptError::Origin::Provider, "Timeout"}};
    co_return AttemptResult{std::string("the reply")};
  };
  auto done = start(run_with_recovery(context(), flaky));
  advance_when_asleep(*clock_, 5s);
  const AttemptResult result = done.get();
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result), "the reply");
  EXPECT_EQ(names(take_events()), std::vector<std::string>{"ProviderRetrying"});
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
