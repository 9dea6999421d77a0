// The cost, budget, balance, sync and model-strategy requests through the
// real daemon, with a fixture cost log in its data folder and the gateway
// and billing service at local servers.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "corvanta/files/files.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/costs.h"
#include "corvanta/protocol/sessions.h"
#include "corvanta/testkit/anthropic_messages.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::daemon::costs {
namespace {
namespace fs = std::filesystem;
using protocol::ResponseKind;
using testkit::Daemon;
using testkit::HttpResponse;

protocol::WsResponse response_of(const protocol::WsMessage& m) { return std::get<protocol::WsResponse>(m.payload); }

std::string error_text(const protocol::WsResponse& r) {
  const auto* e = protocol::record_of<ResponseKind::Error>(r);
  return e ? e->message : "";
}

std::string now_secs() {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Two entries in March 2025, one without agent fields whose id holds a
// comma, and a sandbox's compute entry stamped now.
std::string fixture_log() {
  return std::string(R"([{"id":"a,1","timestamp":1741348800,"provider":"anthropic","model":"claude-opus-4",)"
                     R"("project_id":"p1","session_id":"s1","input_tokens":1000000,"output_tokens":100000,)"
                     R"("cached_tokens":5,"cost_usd":22.5},)"
                     R"({"id":"b","timestamp":1741435200,"provider":"openai","model":"gpt-4o","project_id":"p2",)"
                     R"("session_id":"s2","agent_id":"ag","agent_role":"coder","input_tokens":10,"output_tokens":20,)"
                     R"("cached_tokens":0,"cost_usd":0.1},)"
                     R"({"id":"cloud-compute-sb1","timestamp":)") +
         now_secs() +
         R"(,"provider":"cloud","model":"cloud-compute","project_id":"sb1","session_id":"sb1",)"
         R"("input_tokens":0,"output_tokens":0,"cached_tokens":0,"cost_usd":1.5,"compute_minutes":12}])";
}

struct Fixture {
  testkit::TempDir data;
  testkit::HttpServer gateway;
  testkit::HttpServer billing;
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<testkit::WsClient> ws;

  explicit Fixture(std::optional<std::string> token = std::nullopt, bool with_log = true) {
    if (with_log) std::ofstream(data / "cost_entries.json") << fixture_log();
    start(std::move(token));
  }
  void start(std::optional<std::string> token) {
    std::map<std::string, std::string> env{{"CORVANTA_GATEWAY_URL", gateway.url()},
                                           {"CORVANTA_BACKEND_URL", billing.url()},
                                           {"CORVANTA_GATEWAY_TOKEN", token.value_or("")}};
    daemon = std::make_unique<Daemon>(Daemon::Options{{"--data-dir", data.path().string()}, env});
    ws = daemon->authenticated();
  }
  protocol::WsResponse ask(const std::string& kind, const std::string& data = "") {
    static int n = 0;
    return response_of(daemon->request(*ws, "r" + std::to_string(++n), kind, data));
  }
  // The raw answer frame to a request written by hand.
  std::string raw(const std::string& frame) {
    ws->send_text(frame);
    auto text = ws->receive(Daemon::kWait);
    return text.value_or("");
  }
};

TEST(CostsDaemon, ReportsOverTheFixtureLog) {
  Fixture f;
  EXPECT_TRUE(f.daemon->program().wait_for_line("Restored 3 cost entries from disk", Daemon::kWait));

  auto r = f.ask("GetCostSummary", R"({"time_range":"1741348800:1741435200"})");
  const auto* summary = protocol::record_of<ResponseKind::CostSummaryResult>(r);
  ASSERT_NE(summary, nullptr) << error_text(r);
  EXPECT_EQ(
      json::to_string(summary->summary),
      R"({"by_agent_role":{"coder":0.1},"by_model":{"claude-opus-4":22.5,"gpt-4o":0.1},)"
      R"("by_project":{"p1":22.5,"p2":0.1},"by_provider":{"anthropic":22.5,"openai":0.1},"entry_count":2,)"
      R"("total_cached_tokens":5,"total_cost_usd":22.6,"total_input_tokens":1000010,"total_output_tokens":100020})");
  r = f.ask("GetCostAnalytics", R"({"time_range":"","group_by":"model"})");
  EXPECT_EQ(protocol::record_of<ResponseKind::CostSummaryResult>(r)->summary.find("entry_count")->as_u64(), 3u);
  r = f.ask("GetSessionCost", R"({"session_id":"s2"})");
  EXPECT_EQ(protocol::record_of<ResponseKind::CostSummaryResult>(r)->summary.find("entry_count")->as_u64(), 1u);

  r = f.ask("ExportCosts", R"({"format":"csv","time_range":"1741348800:1741435200"})");
  const auto* csv = protocol::record_of<ResponseKind::CostExportResult>(r);
  ASSERT_NE(csv, nullptr) << error_text(r);
  EXPECT_EQ(csv->format, "csv");
  EXPECT_EQ(csv->data,
            "id,timestamp,provider,model,project_id,session_id,agent_id,agent_role,input_tokens,output_tokens,"
            "cached_tokens,cost_usd\n"
            "\"a,1\",1741348800,anthropic,claude-opus-4,p1,s1,,,1000000,100000,5,22.500000\n"
            "b,1741435200,openai,gpt-4o,p2,s2,ag,coder,10,20,0,0.100000\n");
  r = f.ask("ExportCosts", R"({"format":"json","time_range":"200:100"})");
  EXPECT_EQ(protocol::record_of<ResponseKind::CostExportResult>(r)->data, "[]");
  r = f.ask("ExportCosts", R"({"format":"json","time_range":"+1741435200:1741435200"})");
  EXPECT_EQ(protocol::record_of<ResponseKind::CostExportResult>(r)->data,
            R"([{"id":"b","timestamp":1741435200,"provider":"openai","model":"gpt-4o","project_id":"p2",)"
            R"("session_id":"s2","agent_id":"ag","agent_role":"coder","input_tokens":10,"output_tokens":20,)"
            R"("cached_tokens":0,"cost_usd":0.1,"compute_minutes":0}])");
  r = f.ask("ExportCosts", R"({"format":"CSV"})");
  EXPECT_EQ(error_text(r), "Unsupported format: CSV");

  r = f.ask("GetDailyCosts", R"({"days":2})");
  const auto* daily = protocol::record_of<ResponseKind::DailyCostsResult>(r);
  ASSERT_NE(daily, nullptr);
  ASSERT_EQ(daily->daily_costs.as_array().size(), 2u);
  EXPECT_EQ(json::to_string(daily->daily_costs.as_array()[0]),
            R"({"by_provider":{"openai":0.1},"date":"2025-03-08","total_cost_usd":0.1,"total_tokens":30})");

  r = f.ask("GetCostSuggestions", R"({"session_id":"s1"})");
  const auto* sug = protocol::record_of<ResponseKind::CostSuggestionsResult>(r);
  ASSERT_NE(sug, nullptr);
  ASSERT_EQ(sug->suggestions.as_array().size(), 5u);
  EXPECT_EQ(
      json::to_string(sug->suggestions.as_array()[0]),
      R"({"current_model":"claude-opus-4","potential_savings_usd":22.395,)"
      R"("suggested_model":"gemini-2.0-flash","suggestion":"Switch from claude-opus-4 to gemini-2.0-flash to save $22.3950/session"})");
  r = f.ask("GetCostOptimizations", "{}");
  EXPECT_TRUE(protocol::record_of<ResponseKind::CostSuggestionsResult>(r)->suggestions.as_array().empty());
}

// A chat turn in a session made for a project is charged to that project.
TEST(CostsDaemon, AChatTurnIsChargedToItsSessionsProject) {
  testkit::TempDir project{"corvanta-costs-project"};
  testkit::HttpServer api;
  api.route_stream("POST", "/v1/messages", {{"Content-Type", "application/json"}},
                   [](const testkit::HttpRequest& r, testkit::HttpStream& out) {
                     testkit::answer_anthropic_text(r, out, "Counted.");
                   });
  testkit::TempDir data;
  const std::string registry = R"({"version":"1.0.0","projects":{"p":{"id":"p","name":"P","path":")" +
                               project.path().string() +
                               R"(","created_at":"2026-01-01T00:00:00Z","last_opened":"2026-01-01T00:00:00Z"}}})";
  auto daemon = Daemon::with_home_files(
      {{".corvanta/project_registry.json", registry},
       {".corvanta/providers.json",
        R"({"active_provider":"api","providers":{"api":{"type":"anthropic-api","name":"API","api_key":"sk-ant-t",)"
        R"("model":"claude-sonnet-4-5"}}})"}},
      Daemon::Options{{"--data-dir", data.path().string()}, {{"ANTHROPIC_BASE_URL", api.url()}}});
  auto ws = daemon->authenticated();
  const auto made = response_of(daemon->request(*ws, "c", "CreateSession", R"({"project_id":"p","config":{}})"));
  const auto* created = protocol::record_of<ResponseKind::SessionCreated>(made);
  ASSERT_NE(created, nullptr) << error_text(made);
  daemon->request(*ws, "m", "SendChatMessage",
                  R"({"session_id":")" + created->session_id + R"(","content":"hello","role":"user"})");
  // the turn's cost reaches the ledger after its reply
  std::vector<std::string> projects;
  const auto until = std::chrono::steady_clock::now() + Daemon::kWait;
  while (projects.empty() && std::chrono::steady_clock::now() < until) {
    const auto exported = response_of(daemon->request(*ws, "e", "ExportCosts", R"({"format":"json"})"));
    const auto parsed = json::parse(protocol::record_of<ResponseKind::CostExportResult>(exported)->data);
    ASSERT_TRUE(parsed);
    for (const auto& entry : parsed.value().as_array())
      if (entry.find("session_id") && entry.find("session_id")->as_string() == created->session_id)
        projects.push_back(entry.find("project_id") ? entry.find("project_id")->as_string() : "(none)");
    if (projects.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(projects, std::vector<std::string>{project.path().string()}) << daemon->program().output();
}

TEST(CostsDaemon, BudgetConfigIsValidatedAndApplied) {
  Fixture f;
  auto r = f.ask("GetBudgetStatus");
  EXPECT_EQ(json::to_string(protocol::record_of<ResponseKind::BudgetStatusResult>(r)->statuses), "[]");
  r = f.ask("SetBudgetConfig", R"({"config":"{}"})");
  EXPECT_TRUE(error_text(r).starts_with("Invalid budget config: missing field `project_budgets` at line 1 column"))
      << error_text(r);
  r = f.ask(
      "SetBudgetConfig",
      R"({"config":"{\"monthly_budget_usd\":2,\"project_budgets\":{\"p1\":20},\"provider_budgets\":{},\"warning_threshold\":0.8} "})");
  ASSERT_NE(protocol::record_of<ResponseKind::Ok>(r), nullptr) << error_text(r);
  EXPECT_EQ(protocol::record_of<ResponseKind::Ok>(r)->message, "Budget config updated");
  const std::string expected =
      R"([{"budget_type":"monthly","budget_usd":2.0,"exceeded":false,"percentage":0.75,"remaining_usd":0.5,)"
      R"("spent_usd":1.5,"warning":false},{"budget_type":"project","budget_usd":20.0,"exceeded":true,)"
      R"("percentage":1.125,"remaining_usd":0.0,"spent_usd":22.5,"warning":false}])";
  r = f.ask("GetBudgetStatus");
  EXPECT_EQ(json::to_string(protocol::record_of<ResponseKind::BudgetStatusResult>(r)->statuses), expected);
  r = f.ask("CheckPlanLimits");
  const auto* plan = protocol::record_of<ResponseKind::PlanLimitsResult>(r);
  ASSERT_NE(plan, nullptr);
  EXPECT_FALSE(plan->within_limits);
  // this month's 1.5 of the default 100 dollars
  EXPECT_DOUBLE_EQ(plan->usage_percent, 1.5);
  EXPECT_EQ(plan->plan, "default");
}

TEST(CostsDaemon, TokenAndLocalCreditBalanceCountTheCurrentMonth) {
  Fixture f;  // no token: neither the gateway nor the billing service is asked
  auto r = f.ask("GetTokenBalance");
  const auto* tokens = protocol::record_of<ResponseKind::TokenBalanceResult>(r);
  ASSERT_NE(tokens, nullptr);
  EXPECT_EQ(tokens->used, 0.0);  // the March 2025 tokens are of another month
  EXPECT_EQ(tokens->limit, 10'000'000.0);
  EXPECT_EQ(tokens->balance, 10'000'000.0);
  r = f.ask("GetCreditBalance");
  const auto* credit = protocol::record_of<ResponseKind::CreditBalanceResult>(r);
  ASSERT_NE(credit, nullptr);
  EXPECT_EQ(*credit, (protocol::CreditBalanceResultData{10'000'000.0, 10'000'000.0, 0.0, "free"}));
  EXPECT_EQ(f.gateway.request_count() + f.billing.request_count(), 0u);
  EXPECT_TRUE(f.daemon->program().wait_for_line("[balance] is_authenticated=false", Daemon::kWait));
}

TEST(CostsDaemon, CreditBalancePathMatrix) {
  Fixture f("user-token");
  // the gateway answers: its figures, nothing else asked
  f.gateway.route("GET", "/v1/balance",
                  HttpResponse::json(200, R"({"credits_balance":40,"monthly_included_credits":100,)"
                                          R"("monthly_credits_used":60,"plan_tier":"pro"})"));
  auto r = f.ask("GetCreditBalance");
  EXPECT_EQ(*protocol::record_of<ResponseKind::CreditBalanceResult>(r),
            (protocol::CreditBalanceResultData{40.0, 100.0, 60.0, "pro"}));
  EXPECT_EQ(f.billing.request_count(), 0u);
  EXPECT_TRUE(
      f.daemon->program().wait_for_line("[balance] gateway OK: balance=40, monthly_used=60, plan=pro", Daemon::kWait));

  // the gateway fails, the billing service refuses and nothing is cached:
  // the user is told, never shown the allowance of a user not signed in
  f.gateway.route("GET", "/v1/balance", HttpResponse::json(500, R"({"message":"down"})"));
  f.billing.route("GET", "/api/billing/subscription", HttpResponse::json(503, "{}"));
  r = f.ask("GetCreditBalance");
  ASSERT_NE(protocol::record_of<ResponseKind::Error>(r), nullptr);
  EXPECT_EQ(protocol::record_of<ResponseKind::Error>(r)->code, 500u);
  EXPECT_EQ(error_text(r), "Failed to get the credit balance: API error 500: down");
  EXPECT_TRUE(f.daemon->program().wait_for_line(
      "[credit-balance] Cloud billing API returned HTTP 503 Service Unavailable", Daemon::kWait));
  EXPECT_TRUE(f.daemon->program().wait_for_line("gateway FAILED: ", Daemon::kWait));

  // the billing service answers a subscription record
  f.billing.route("GET", "/api/billing/subscription",
                  HttpResponse::json(
                      200, R"({"subscription":{"planType":"team","totalTokens":500000,"tokensUsedThisMonth":600000}})"));
  r = f.ask("GetCreditBalance");
  EXPECT_EQ(*protocol::record_of<ResponseKind::CreditBalanceResult>(r),
            (protocol::CreditBalanceResultData{0.0, 500'000.0, 600'000.0, "team"}));
  EXPECT_EQ(f.billing.requests().back().header("authorization"), "Bearer user-token");
  // within 300 s the stored record answers for the same token
  const std::size_t asked = f.billing.request_count();
  r = f.ask("GetCreditBalance");
  EXPECT_EQ(protocol::record_of<ResponseKind::CreditBalanceResult>(r)->plan_tier, "team");
  EXPECT_EQ(f.billing.request_count(), asked);
}

TEST(CostsDaemon, SyncFlushesAndReportsComputeUsage) {
  Fixture f("user-token");
  f.billing.route("POST", "/api/billing/usage", HttpResponse::json(200, "{}"));
  auto r = f.ask("SyncCostToCloud", R"({"project_id":"p\"1"})");
  const auto* synced = protocol::record_of<ResponseKind::CostSyncResult2>(r);
  ASSERT_NE(synced, nullptr) << error_text(r);
  EXPECT_TRUE(synced->synced);
  EXPECT_EQ(synced->entries_synced, 3u);
  EXPECT_TRUE(f.daemon->program().wait_for_line(R"(Cost sync completed: 3 entries flushed (project_id=Some("p\"1")))",
                                                Daemon::kWait));
  ASSERT_TRUE(f.billing.wait_for_requests(1));
  const testkit::HttpRequest posted = f.billing.requests()[0];
  EXPECT_EQ(posted.body,
            R"({"entries":[{"compute_minutes":12,"cost_usd":1.5,"sandbox_id":"sb1"}],"usage_type":"cloud_compute"})");
  EXPECT_EQ(posted.header("authorization"), "Bearer user-token");
  EXPECT_EQ(posted.header("content-type"), "application/json");
  EXPECT_TRUE(f.daemon->program().wait_for_line("Billing usage POST succeeded", Daemon::kWait));
  // the log was rewritten in the ledger's form
  EXPECT_TRUE(files::read_regular(f.data / "cost_entries.json").find(R"("compute_minutes":12})") != std::string::npos);

  r = f.ask("GetCostSyncStatus");
  EXPECT_EQ(protocol::record_of<ResponseKind::Ok>(r)->message, "Cost sync operational");
}

TEST(CostsDaemon, SyncWithoutATokenSendsNoReport) {
  Fixture f;
  auto r = f.ask("ForceCostSync");
  ASSERT_NE(protocol::record_of<ResponseKind::CostSyncResult2>(r), nullptr) << error_text(r);
  EXPECT_TRUE(
      f.daemon->program().wait_for_line("Cost sync completed: 3 entries flushed (project_id=None)", Daemon::kWait));
  EXPECT_TRUE(f.daemon->program().wait_for_line("Billing usage report skipped: no bearer token", Daemon::kWait));
  EXPECT_EQ(f.billing.request_count(), 0u);
}

TEST(CostsDaemon, SyncFailsWhenTheLogCannotBeWritten) {
  Fixture f("t");
  fs::remove_all(f.data.path());
  auto r = f.ask("ForceCostSync");
  EXPECT_TRUE(error_text(r).starts_with("Cost sync failed: write tmp failed: No such file or directory"))
      << error_text(r);
  EXPECT_EQ(f.billing.request_count(), 0u);
  fs::create_directories(f.data.path());
}

TEST(CostsDaemon, AnUnreadableLogIsSetAsideAtStartUp) {
  testkit::TempDir data;
  std::ofstream(data / "cost_entries.json") << R"([{"id":"x"}])";
  testkit::HttpServer gateway;
  Daemon d({{"--data-dir", data.path().string()}, {{"CORVANTA_GATEWAY_URL", gateway.url()}}});
  auto ws = d.authenticated();
  EXPECT_TRUE(d.program().wait_for_line(
      "Failed to restore cost entries: deserialize failed: missing field `timestamp` at line 1 column", Daemon::kWait));
  EXPECT_EQ(files::read_regular(data / "cost_entries.json.bad"), R"([{"id":"x"}])");
  auto r = response_of(d.request(*ws, "1", "GetCostSummary", "{}"));
  EXPECT_EQ(protocol::record_of<ResponseKind::CostSummaryResult>(r)->summary.find("entry_count")->as_u64(), 0u);
}

TEST(CostsDaemon, ModelStrategyAnswersByteForByte) {
  Fixture f(std::nullopt, false);
  EXPECT_EQ(f.raw(R"({"id":"r1","payload":{"type":"Request","kind":"GetModelStrategy","data":{"project_id":"p1"}}})"),
            R"({"id":"r1","payload":{"type":"Response","kind":"ModelStrategyResult","data":{"strategy":)"
            R"({"fallback_model":null,"mode":"default","primary_model":null,"project_id":"p1","routing_rules":[]}}}})");
  EXPECT_EQ(f.raw(R"({"id":"r2","payload":{"type":"Request","kind":"GetModelRouting"}})"),
            R"({"id":"r2","payload":{"type":"Response","kind":"ModelRoutingResult","data":{"routing":)"
            R"({"mode":"default","provider_order":["anthropic"],"rules":[]}}}})");
  auto r = f.ask("SetModelStrategy", R"({"project_id":"p1","strategy":{"mode":"x","fallback_model":"m"}})");
  EXPECT_EQ(protocol::record_of<ResponseKind::Ok>(r)->message, "Model strategy updated for project p1");
  EXPECT_EQ(f.raw(R"({"id":"r3","payload":{"type":"Request","kind":"GetModelStrategy","data":{"project_id":"p1"}}})"),
            R"({"id":"r3","payload":{"type":"Response","kind":"ModelStrategyResult","data":{"strategy":)"
            R"({"fallback_model":"m","mode":"x"}}}})");
  r = f.ask("SetModelStrategy", R"({"project_id":"p2","strategy":null})");
  ASSERT_NE(protocol::record_of<ResponseKind::Ok>(r), nullptr);
  r = f.ask("GetModelStrategy", R"({"project_id":"p2"})");
  EXPECT_TRUE(protocol::record_of<ResponseKind::ModelStrategyResult>(r)->strategy.is_null());
  r = f.ask("OverrideModel", R"({"session_id":"s","model":""})");
  EXPECT_TRUE(protocol::record_of<ResponseKind::ModelOverrideResult>(r)->success);
  EXPECT_TRUE(f.daemon->program().wait_for_line("Model override for session s: ", Daemon::kWait));
}

TEST(CostsDaemon, GatewayModelsListsTheEnabledOnes) {
  {
    Fixture f(std::nullopt, false);
    // a gateway without a catalogue: an empty list and no error; it
    // answered (404), so the next request asks it again
    for (int i = 0; i < 2; ++i) {
      auto r = f.ask("GetGatewayModels");
      ASSERT_NE(protocol::record_of<ResponseKind::GatewayModels>(r), nullptr) << error_text(r);
      EXPECT_TRUE(protocol::record_of<ResponseKind::GatewayModels>(r)->models.empty());
    }
    EXPECT_EQ(f.gateway.request_count(), 2u);
  }
  Fixture f(std::nullopt, false);
  f.gateway.route(
      "GET", "/v1/models",
      HttpResponse::json(
          200, R"({"models":[)"
               R"({"id":"a","provider":"anthropic","model_id":"claude","display_name":"A","category":"chat"},)"
               R"({"id":"b","provider":"openai","display_name":"B","enabled":false},)"
               R"({"id":"c","provider":"google","display_name":"C","categories":["vision"]}]})"));
  const std::string frame = f.raw(R"({"id":"g","payload":{"type":"Request","kind":"GetGatewayModels"}})");
  EXPECT_EQ(frame, R"({"id":"g","payload":{"type":"Response","kind":"GatewayModels","data":{"models":[)"
                   R"({"id":"a","model_id":"claude","provider":"anthropic","display_name":"A","description":null,)"
                   R"("cost_input_per_m":0.0,"cost_output_per_m":0.0,"markup_factor":1.0,"context_window":0,)"
                   R"("max_output_tokens":0,"supports_streaming":true,"supports_tools":false,"supports_vision":false,)"
                   R"("category":"chat","categories":["chat"],"quality_tier":2,"speed_tier":2,"min_plan_tier":"free",)"
                   R"("enabled":true},)"
                   R"({"id":"c","model_id":"c","provider":"google","display_name":"C","description":null,)"
                   R"("cost_input_per_m":0.0,"cost_output_per_m":0.0,"markup_factor":1.0,"context_window":0,)"
                   R"("max_output_tokens":0,"supports_streaming":true,"supports_tools":false,"supports_vision":false,)"
                   R"("category":"chat","categories":["vision"],"quality_tier":2,"speed_tier":2,"min_plan_tier":"free",)"
                   R"("enabled":true}]}}})");
}

}  // namespace
}  // namespace corvanta::daemon::costs
