// The chat budget gate and the after-turn accounting over the real budget
// enforcer, cost ledger and state database.

#include "handlers/chat/budget.h"

#include "corvanta/database/state_database.h"
#include "corvanta/protocol/chat.h"
#include "corvanta/testkit/temp.h"
#include "costs/ledger.h"
#include "handlers/chat/rails.h"
#include "rails_fixture.h"

namespace corvanta::daemon::handlers::chat {
namespace {
using costs::UsageAlertLevel;
using testing::eventually;

// The expected prices pin the match as case-sensitive: "Claude-Sonnet" misses the 0.03 that
// "claude-sonnet-4" gets and falls to 0.01, the same default an empty name receives. A changed
// price or match order has to be reflected in this table.
TEST(ChatBudgetEstimate, FirstFragmentOfTheModelNameDecides) {
  const std::pair<const char*, double> cases[] = {{"claude-opus-4", 0.15},   {"claude-sonnet-4", 0.03},
                                                  {"claude-3-haiku", 0.003}, {"gpt-4o-mini", 0.05},
                                                  {"gpt-4-turbo", 0.06},     {"gemini-2.0-flash", 0.001},
                                                  {"deepseek-chat", 0.002},  {"llama3", 0.001},
                                                  {"Claude-Sonnet", 0.01},   {"", 0.01}};
  for (const auto& [model, cost] : cases) EXPECT_DOUBLE_EQ(estimate_turn_cost(model), cost) << model;
  // Four characters count as one token and the remainder is dropped: 403 / 4 gives 100, not 101.
  EXPECT_EQ(estimate_tokens(std::string(403, 'x')), 100u);
}

TEST(ChatBudgetGate, DollarAndTokenCapsWithTheAccountsOwnText) {
  costs::BudgetEnforcer enforcer;
  EXPECT_TRUE(check_chat_budget(enforcer, "claude-sonnet-4", "hi", false).allowed) << "no budget: every turn runs";

  enforcer.set_cost_limits("default", 1.00, std::nullopt, true);
  // Leaves 0.005 under the cap of 1.00. The gate adds the estimate to what is already spent, so a
  // sonnet turn (0.995 + 0.03 = 1.025) is refused while a haiku turn (0.995 + 0.003 = 0.998)
  // passes.
  enforcer.record_usage("default", 0.995, 0);
  const auto adult = check_chat_budget(enforcer, "claude-sonnet-4", "hi", false);
  EXPECT_FALSE(adult.allowed);
  EXPECT_EQ(adult.reason, std::optional<std::string>("You've reached your spending limit."));
  // The last argument changes only the wording here; the verdict is the same for both kinds of
  // account.
  const auto kid = check_chat_budget(enforcer, "claude-sonnet-4", "hi", true);
  EXPECT_FALSE(kid.allowed);
  EXPECT_EQ(kid.reason, std::optional<std::string>("You've reached your spending limit! Ask your parent for more."));
  EXPECT_TRUE(check_chat_budget(enforcer, "claude-3-haiku", "hi", false).allowed) << "0.003 still fits";
  // Only the last argument differs from the first call. With it false, the very turn that was
  // refused above goes through.
  enforcer.set_cost_limits("default", 1.00, std::nullopt, false);
  EXPECT_TRUE(check_chat_budget(enforcer, "claude-sonnet-4", "hi", false).allowed) << "a soft cap only warns";

  // token limits alone now hold a chat turn: the message's tokens count
  costs::BudgetEnforcer tokens_only;
  // With no dollar cap set, the opus estimate of 0.15 cannot refuse anything here. The token limit
  // is inclusive: 200 characters are 50 tokens and reach exactly 950 + 50 = 1000, while 204
  // characters are 51 tokens and end at 1001.
  tokens_only.set_token_limits("default", 1'000, std::nullopt, true);
  tokens_only.record_usage("default", 0.0, 950);
  EXPECT_TRUE(check_chat_budget(tokens_only, "claude-opus-4", std::string(200, 'x'), false).allowed);
  const auto over = check_chat_budget(tokens_only, "claude-opus-4", std::string(204, 'x'), false);
  EXPECT_FALSE(over.allowed);
  EXPECT_EQ(over.reason, std::optional<std::string>(costs::kTokenBudgetExceeded));
}

// The first argument wins unless it is absent or empty, then the second is taken; with neither,
// the name is "", which the estimate prices at its default.
TEST(ChatBudgetGate, ModelOverrideOfTheSessionComesFirst) {
  EXPECT_EQ(budget_model_name(std::nullopt, std::string("claude-3-haiku")), "claude-3-haiku");
  EXPECT_EQ(budget_model_name(std::string(), std::nullopt), "");
  EXPECT_EQ(budget_model_name(std::string(), std::string("claude-3-haiku")), "claude-3-haiku") << "empty is none";
  EXPECT_EQ(budget_model_name(std::string("claude-opus-4"), std::string("claude-3-haiku")), "claude-opus-4");
}

// Gives each test an enforcer without limits, an empty ledger and a database in a temporary
// directory. A test sets limits for "default" itself, since accounting charges that user.
class ChatAccounting : public testing::RailsTest {
 protected:
  ChatAccounting() {
    state_->budget_enforcer = std::make_shared<costs::BudgetEnforcer>();
    state_->cost_tracker = std::make_shared<costs::CostTracker>(std::nullopt);
    state_->state_db = database::StateDatabase::open(dir_ / "state.db");
  }
  // Session, project, provider and model stay fixed so that a test varies only tokens and the kids
  // flag. Repeated turns therefore add up under session "s1".
  TurnUsage usage(std::uint64_t in, std::uint64_t out, bool kids) {
    return TurnUsage{"s1", "/projects/app", "Claude CLI", "claude-sonnet-4", in, out, kids};
  }
  testkit::TempDir dir_;
};

TEST_F(ChatAccounting, ATurnIsPricedCountedAndLeavesOneLedgerEntry) {
  state_->budget_enforcer->set_token_limits("default", 1'000, std::nullopt, false);
  // Seeds tokens but no dollars. The turn adds 150 + 50, giving 900 of 1000: 90 percent used, 100
  // left, and a daily spend equal to this turn's cost alone.
  state_->budget_enforcer->record_usage("default", 0.0, 700);
  const TurnCharge charge = run(account_chat_turn(state_, usage(150, 50, true)));
  EXPECT_GT(charge.cost_usd, 0.0);
  EXPECT_DOUBLE_EQ(charge.cost_usd, chat_turn_cost("claude-sonnet-4", 150, 50));
  EXPECT_EQ(charge.level, UsageAlertLevel::Warning);
  ASSERT_TRUE(charge.status);
  EXPECT_EQ(charge.status->daily_tokens_used, 900u);
  EXPECT_DOUBLE_EQ(charge.status->daily_spent_usd, charge.cost_usd);

  const auto events = take_events();
  ASSERT_EQ(names(events), std::vector<std::string>{"KidsBudgetWarning"});
  const auto* warning = protocol::record_of<protocol::EventKind::KidsBudgetWarning>(events[0]);
  EXPECT_DOUBLE_EQ(warning->pct_used, 90.0);
  EXPECT_EQ(warning->remaining_tokens, 100u);

  {
    // The inner scope releases the ledger's mutex before the next turn is accounted, because that
    // turn adds its own entry.
    std::lock_guard lock(state_->cost_tracker->mutex);
    ASSERT_EQ(state_->cost_tracker->entries.size(), 1u);
    const auto& entry = state_->cost_tracker->entries[0];
    EXPECT_EQ(entry.provider, "Claude CLI");
    EXPECT_EQ(entry.model, "claude-sonnet-4");
    EXPECT_EQ(entry.project_id, "/projects/app");
    EXPECT_EQ(entry.session_id, "s1");
    EXPECT_EQ(entry.agent_role, std::optional<std::string>("orchestrator"));
    EXPECT_EQ(entry.input_tokens, 150u);
    EXPECT_EQ(entry.output_tokens, 50u);
    EXPECT_DOUBLE_EQ(entry.cost_usd, charge.cost_usd);
  }
  const TurnCharge second = run(account_chat_turn(state_, usage(10, 10, false)));
  EXPECT_DOUBLE_EQ(second.session_total_usd, charge.cost_usd + second.cost_usd);
  EXPECT_TRUE(take_events().empty()) << "an adult account gets no kids warning";

  // the state is written by the blocking pool, after the turn went on
  EXPECT_TRUE(eventually([&] {
    // Waits for the total after both turns, 700 + 200 + 20 = 920, so a state stored after the
    // first turn (900) does not satisfy it. The setting may still be absent on early polls. The
    // search expects JSON without a space after the colon.
    const auto stored = state_->state_db->get_setting("budget_state");
    return stored && stored->find("\"daily_tokens_used\":920") != std::string::npos;
  }));
}

// The message's intake reads the session's override once and hands it to
// the gate: the gate prices the turn on that value and reads no setting of
// its own (here the stored one says otherwise).
TEST_F(ChatAccounting, TheGatePricesTheTurnOnTheOverrideItIsGiven) {
  ChatHooks rails;
  install_chat_rails(rails);
  // Nothing is spent yet, so the estimate alone decides: opus at 0.15 exceeds 0.10, haiku at 0.003
  // fits. The stored override names the opposite model each time, so a gate that read it would
  // flip both verdicts.
  state_->budget_enforcer->set_cost_limits("default", 0.10, std::nullopt, true);
  state_->state_db->set_setting("model_override:s1", "claude-3-haiku");
  const BudgetVerdict dear = rails.budget_gate(*state_, "hi", std::string("claude-opus-4"));
  EXPECT_EQ(dear.refusal, std::optional<std::string>("You've reached your spending limit."));
  // A refused turn carries no hold, and an admitted one carries a hold and no refusal.
  EXPECT_FALSE(dear.hold);

  state_->state_db->set_setting("model_override:s1", "claude-opus-4");
  const BudgetVerdict cheap = rails.budget_gate(*state_, "hi", std::string("claude-3-haiku"));
  EXPECT_FALSE(cheap.refusal);
  EXPECT_TRUE(cheap.hold);
}

TEST_F(ChatAccounting, TheLimitReachedGoesToEveryAccountExhaustedOnlyToKids) {
  // The cap is soft, yet accounting still reports it as reached: 80 + 40 = 120 tokens against 100.
  state_->budget_enforcer->set_token_limits("default", 100, std::nullopt, false);
  run(account_chat_turn(state_, usage(80, 40, false)));
  auto adult = take_events();
  ASSERT_EQ(names(adult), std::vector<std::string>{"BudgetLimitReached"});
  const auto* reached = protocol::record_of<protocol::EventKind::BudgetLimitReached>(adult[0]);
  EXPECT_EQ(reached->child_id, "default");
  EXPECT_EQ(reached->limit_type, "token");
  EXPECT_DOUBLE_EQ(reached->used, 120.0);
  EXPECT_DOUBLE_EQ(reached->limit, 100.0);

  // Usage is now 122, still over the limit, so the event is sent again rather than once per day.
  // The kids event follows the general one, and the comparison fixes that order.
  run(account_chat_turn(state_, usage(1, 1, true)));
  EXPECT_EQ(names(take_events()), (std::vector<std::string>{"BudgetLimitReached", "KidsBudgetExhausted"}));
}

// Without limits there is no level, no status and no event, even for a kids turn of 2000 tokens;
// the ledger entry is written regardless.
TEST_F(ChatAccounting, WithoutABudgetOfTheDefaultUserNothingIsRecordedButTheLedger) {
  const TurnCharge charge = run(account_chat_turn(state_, usage(1000, 1000, true)));
  EXPECT_EQ(charge.level, UsageAlertLevel::None);
  EXPECT_FALSE(charge.status);
  EXPECT_TRUE(take_events().empty());
  std::lock_guard lock(state_->cost_tracker->mutex);
  EXPECT_EQ(state_->cost_tracker->entries.size(), 1u);
}

}  // namespace
}  // namespace corvanta::daemon::handlers::chat
