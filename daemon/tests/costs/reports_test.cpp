// The report handlers' grammar and formats, the budget kept in the settings
// table, and the billing record's cache on a manual clock against a local
// billing service.

#include <gtest/gtest.h>

#include "costs/budget_enforcer.h"
#include "costs/handlers.h"
#include "costs/startup.h"
#include "corvanta/database/state_database.h"
#include "corvanta/gateway/gateway_client.h"
#include "corvanta/http/client.h"
#include "corvanta/protocol/costs.h"
#include "corvanta/runtime/clock.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/log_capture.h"
#include "corvanta/testkit/temp.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::costs {
namespace {
using namespace std::chrono_literals;
using protocol::ResponseKind;
using testkit::HttpResponse;

// Noon UTC on the seventh day of a 31-day month: 40 days back lies outside that month, and 31 days
// ahead lands in the next one.
constexpr std::uint64_t kNow = 1'741'348'800;

std::shared_ptr<runtime::ManualClock> clock_at(std::uint64_t secs) {
  return std::make_shared<runtime::ManualClock>(runtime::Clock::WallTime{std::chrono::seconds(secs)});
}

TEST(CostReports, TimeRangeGrammar) {
  struct Case {
    std::optional<std::string> text;
    std::uint64_t now;
    std::optional<TimeWindow> window;
  };
  // No window stands for "all" and for text that does not parse alike, so a mistyped range is not
  // reported as an error. The named ranges stop at 0 when now is small, since unsigned subtraction
  // would wrap. A reversed pair such as 200:100 parses as it stands, and one number above the
  // 64-bit maximum rejects the whole text.
  const Case cases[] = {
      {std::nullopt, kNow, std::nullopt},
      {"", kNow, std::nullopt},
      {"all", kNow, std::nullopt},
      {"last_7_days", kNow, TimeWindow{kNow - 604'800, kNow}},
      {"last_7_days", 100, TimeWindow{0, 100}},
      {"last_30_days", kNow, TimeWindow{kNow - 2'592'000, kNow}},
      {"last_90_days", kNow, TimeWindow{kNow - 7'776'000, kNow}},
      {"Last_7_days", kNow, std::nullopt},
      {"200:100", kNow, TimeWindow{200, 100}},
      {"+100:200", kNow, TimeWindow{100, 200}},
      {"-100:200", kNow, std::nullopt},
      {"100:", kNow, std::nullopt},
      {":100", kNow, std::nullopt},
      {"abc", kNow, std::nullopt},
      {"1:2:3", kNow, std::nullopt},
      {"1 :2", kNow, std::nullopt},
      {"18446744073709551615:18446744073709551616", kNow, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("<none>"));
    EXPECT_EQ(parse_time_range(c.text, c.now), c.window);
  }
}

TEST(CostReports, CostsInFixedPointFromTheExactValue) {
  EXPECT_EQ(format_cost_fixed(0.1, 6), "0.100000");
  EXPECT_EQ(format_cost_fixed(0.0123, 6), "0.012300");
  EXPECT_EQ(format_cost_fixed(0.0000005, 6), "0.000000");  // just below the half
  EXPECT_EQ(format_cost_fixed(2.5, 0), "2");               // a tie goes to the even digit
  EXPECT_EQ(format_cost_fixed(3.5, 0), "4");
  // Values that are not finite are spelled out and ignore the number of decimals.
  EXPECT_EQ(format_cost_fixed(std::nan(""), 6), "NaN");
  EXPECT_EQ(format_cost_fixed(-INFINITY, 6), "-inf");
  EXPECT_EQ(format_cost_fixed(22.395, 4), "22.3950");
}

TEST(CostReports, TheBudgetIsKeptInTheSettingsTable) {
  testkit::TempDir dir;
  auto db = database::StateDatabase::open(dir / "state.db");
  CostTracker tracker(std::nullopt, clock_at(kNow));
  // Both monthly_budget_usd and session_budget_usd are absent here too, yet the error names
  // warning_threshold: the two amounts may be left out, the threshold may not.
  auto r = handle_set_budget_config(tracker, db.get(), R"({"project_budgets":{},"provider_budgets":{"x":1}})");
  ASSERT_NE(protocol::record_of<ResponseKind::Error>(r), nullptr);
  EXPECT_TRUE(protocol::record_of<ResponseKind::Error>(r)->message.starts_with(
      "Invalid budget config: missing field `warning_threshold` at line 1 column"));
  // A refused config must leave nothing in the table, or the next start would read it back.
  EXPECT_FALSE(db->get_setting(kBudgetConfigKey));
  r = handle_set_budget_config(
      tracker, db.get(),
      R"({"monthly_budget_usd":null,"project_budgets":{},"provider_budgets":{"x":1},"warning_threshold":2})");
  ASSERT_NE(protocol::record_of<ResponseKind::Ok>(r), nullptr);
  // The stored text is written anew from the parsed budget, not copied from the request: the
  // absent session budget appears as null, and 1 and 2 become 1.0 and 2.0.
  EXPECT_EQ(*db->get_setting(kBudgetConfigKey),
            R"({"monthly_budget_usd":null,"session_budget_usd":null,"project_budgets":{},"provider_budgets":{"x":1.0},)"
            R"("warning_threshold":2.0})");
  // a restart reads it back before the first request
  CostTracker restarted(std::nullopt, clock_at(kNow));
  BudgetEnforcer enforcer(clock_at(kNow));
  restore_costs_state(restarted, enforcer, *db);
  EXPECT_EQ(restarted.budget.provider_budgets.at("x"), 1.0);
  EXPECT_EQ(restarted.budget.warning_threshold, 2.0);
}

// A daemon state of its own: the ledger, the enforcer and the billing cache
// on a manual clock, the gateway and the billing service at local servers.
struct BalanceState {
  testkit::HttpServer gateway;
  testkit::HttpServer billing;
  std::shared_ptr<runtime::ManualClock> clock = clock_at(kNow);
  DaemonState state;
  // Members are initialized in the order they are declared, so billing has to stand above this
  // line for its URL to exist.
  testkit::ScopedEnv backend{"CORVANTA_BACKEND_URL", billing.url()};
  BalanceState() {
    // The ledger, the enforcer and the cache share one clock, so a single advance() moves the
    // month and the age of the stored record together.
    state.cost_tracker = std::make_shared<CostTracker>(std::nullopt, clock);
    state.budget_enforcer = std::make_shared<BudgetEnforcer>(clock);
    state.cloud_billing_cache = std::make_shared<CloudBillingCache>(clock);
    state.gateway_client = std::make_shared<gateway::GatewayClient>(gateway.url(), std::nullopt);
    state.http_client = std::make_shared<const http::Client>();
    // The gateway's balance route fails in each test, so an answer has to come from the billing
    // service, its stored record or the local estimate. The 502 and "down" return in the expected
    // errors.
    gateway.route("GET", "/v1/balance", HttpResponse::json(502, R"({"message":"down"})"));
  }
  // Use this only where a balance is expected: record_of gives a null pointer for an answer of
  // another kind, and this dereferences it. failure() checks for that.
  protocol::CreditBalanceResultData credit() {
    auto r = handle_get_credit_balance(state);
    return *protocol::record_of<ResponseKind::CreditBalanceResult>(r);
  }
  // "<code> <message>" of an answer that is an error, else "no error".
  std::string failure() {
    auto r = handle_get_credit_balance(state);
    const auto* e = protocol::record_of<ResponseKind::Error>(r);
    return e ? std::to_string(e->code) + " " + e->message : "no error";
  }
};

TEST(CreditBalance, TheStoredRecordAnswersItsOwnTokenForFiveMinutes) {
  BalanceState s;
  s.billing.route("GET", "/api/billing/subscription",
                  HttpResponse::json(200, R"({"planType":"pro","totalTokens":1000,"tokensUsedThisMonth":"5"})"));
  s.state.gateway_client->set_auth_token("alice");
  // tokensUsedThisMonth arrives as the string "5", not a number, and counts as 0, so all 1000
  // tokens remain.
  EXPECT_EQ(s.credit(), (protocol::CreditBalanceResultData{1000.0, 1000.0, 0.0, "pro"}));
  EXPECT_EQ(s.billing.request_count(), 1u);
  // One second short of the five minutes: the record still answers and the request count stays at
  // 1.
  s.clock->advance(299s);
  EXPECT_EQ(s.credit().plan_tier, "pro");
  EXPECT_EQ(s.billing.request_count(), 1u);
  // another user's token never sees alice's record: with neither service
  // answering, the user is told so
  s.billing.route("GET", "/api/billing/subscription", HttpResponse::json(401, "{}"));
  s.state.gateway_client->set_auth_token("bob");
  // With a token set, a failure is reported as an error; the local estimate is not offered in
  // place of the user's real balance.
  EXPECT_EQ(s.failure(), "502 Failed to get the credit balance: API error 502: down");
  EXPECT_EQ(s.billing.requests().back().header("authorization"), "Bearer bob");
  // without a token only the local estimate answers
  s.state.gateway_client->set_auth_token("");
  EXPECT_EQ(s.credit().plan_tier, "free");
  // Still 2, alice's first request and bob's: without a token the billing service is not asked.
  EXPECT_EQ(s.billing.request_count(), 2u);
  // alice again after 300 s: asked anew; a refusal falls back to her old record
  s.state.gateway_client->set_auth_token("alice");
  // 299 + 1 makes exactly 300 s, the first moment at which the stored record no longer answers by
  // itself.
  s.clock->advance(1s);
  s.billing.route("GET", "/api/billing/subscription", HttpResponse::json(503, "{}"));
  testkit::LogCapture logs;
  EXPECT_EQ(s.credit().plan_tier, "pro");
  EXPECT_EQ(s.billing.request_count(), 3u);
  EXPECT_TRUE(logs.contains("[credit-balance] Cloud billing API returned HTTP 503 Service Unavailable"));
  // a body that is not JSON: no figure, the old record unused
  s.billing.route("GET", "/api/billing/subscription", HttpResponse::text(200, "<html>"));
  // The fallback above did not restart the five minutes, since this call asks the service again.
  // An unreadable 200 answer, unlike the 503, does not fall back to the stored record.
  EXPECT_EQ(s.failure(), "502 Failed to get the credit balance: API error 502: down");
}

TEST(CreditBalance, LocalFiguresCountThisMonthOnly) {
  BalanceState s;
  CostEntry old;
  old.timestamp = kNow - 40 * 86'400;
  old.input_tokens = 9'000'000;
  old.cost_usd = 90.0;
  CostEntry now = old;
  now.timestamp = kNow;
  now.input_tokens = 12'000'000;
  now.cached_tokens = 5;
  now.cost_usd = 250.0;
  // Set directly rather than recorded, so the day totals stay empty and the figures below have to
  // come from the entries themselves.
  s.state.cost_tracker->entries = {old, now};
  // 12 million used of 10 million leaves 0, not a negative balance. Counting the older entry would
  // give 21 million, and the 5 cached tokens are not added either.
  EXPECT_EQ(s.credit(), (protocol::CreditBalanceResultData{0.0, 10'000'000.0, 12'000'000.0, "free"}));
  auto r = handle_get_token_balance(s.state);
  // The same three figures in another order: here the used amount comes before the allowance.
  EXPECT_EQ(*protocol::record_of<ResponseKind::TokenBalanceResult>(r),
            (protocol::TokenBalanceResultData{0.0, 12'000'000.0, 10'000'000.0}));
  r = handle_check_plan_limits(s.state);
  EXPECT_EQ(*protocol::record_of<ResponseKind::PlanLimitsResult>(r),
            (protocol::PlanLimitsResultData{true, 100.0, "default"}));
  // This month's 250.0 of 500.0 is 50 percent; with the older 90.0 it would be 68. Unlike the
  // budget lines, this figure runs to 100.
  s.state.budget_enforcer->set_cost_limits("default", std::nullopt, 500.0, true);
  r = handle_check_plan_limits(s.state);
  EXPECT_EQ(protocol::record_of<ResponseKind::PlanLimitsResult>(r)->usage_percent, 50.0);
  // A limit of 0 gives 0 percent instead of a division by zero.
  s.state.budget_enforcer->set_cost_limits("default", std::nullopt, 0.0, true);
  r = handle_check_plan_limits(s.state);
  EXPECT_EQ(protocol::record_of<ResponseKind::PlanLimitsResult>(r)->usage_percent, 0.0);
  // the next month starts from nothing
  s.clock->advance(std::chrono::hours(24 * 31));
  EXPECT_EQ(s.credit().monthly_credits_used, 0.0);
}

}  // namespace
}  // namespace corvanta::daemon::costs
