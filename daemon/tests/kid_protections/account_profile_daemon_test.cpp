// The account profile through the real daemon: the account type each
// profile is read as, what a kid or student profile switches on (told by
// the daemon's log and its stored budget), the profile answered back, and
// no profile text in the log.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "corvanta/database/state_database.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/protocol/account_profile.h"
#include "corvanta/protocol/core.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/text/rfc3339.h"

namespace corvanta::daemon::kid_protections {
namespace {

namespace fs = std::filesystem;
using protocol::ResponseKind;
using protocol::WsResponse;
using testkit::Daemon;

constexpr const char* kFilterLine = "Kid account detected — content filter set to Strict";
constexpr const char* kDnsLine = "Kid account detected — DNS policy set to Family";
constexpr const char* kBudgetLine = "Kid account detected — budget enforcer set to 1M tokens/day (parent-adjustable)";

class AccountProfileDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    doh_.route("GET", "/dns-query", testkit::HttpResponse::json(200, R"({"Status":0,"Answer":[]})"));
    d_ =
        std::make_unique<Daemon>(Daemon::Options{{},
                                                 {{"CORVANTA_DOH_URL", "http://doh.test:" + std::to_string(doh_.port())},
                                                  {"CORVANTA_DOH_RESOLVER_ADDRESS", "127.0.0.1"},
                                                  {"CORVANTA_BACKEND_URL", "http://127.0.0.1:9"},
                                                  {"CORVANTA_GATEWAY_URL", "http://127.0.0.1:9"}}});
    ws_ = d_->authenticated();
  }

  WsResponse call(const std::string& kind, const std::string& data = "") {
    return std::get<WsResponse>(d_->request(*ws_, "r" + std::to_string(++next_), kind, data).payload);
  }
  fs::path state_db_path() const {
    for (const auto& e : fs::recursive_directory_iterator(d_->home().path())) {
      if (e.path().filename() == "state.db") return e.path();
    }
    throw std::runtime_error("no state.db under the daemon's HOME");
  }
  // How many lines of the daemon's output hold `text`, once `at_least` do.
  std::size_t lines_with(const std::string& text, std::size_t at_least) {
    std::size_t seen = 0;
    d_->program().wait_for_line(
        [&](std::string_view line) { return line.find(text) != std::string_view::npos && ++seen >= at_least; },
        Daemon::kWait);
    std::size_t n = 0;
    for (const auto& line : d_->program().stdout_lines()) n += line.find(text) != std::string::npos;
    for (const auto& line : d_->program().stderr_lines()) n += line.find(text) != std::string::npos;
    return n;
  }

  testkit::HttpServer doh_;
  std::unique_ptr<Daemon> d_;
  std::unique_ptr<testkit::WsClient> ws_;
  int next_ = 0;
};

TEST_F(AccountProfileDaemon, KidProfilesSwitchTheProtectionsOnOneWay) {
  // a parent's daily limit, there before this run
  ws_.reset();
  d_->program().stop();
  const std::string synced =
      text::format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  database::StateDatabase::open(state_db_path())
      ->set_setting("budget_state", R"({"default":{"user_id":"default","daily_limit_usd":1.5,)"
                                    R"("monthly_limit_usd":null,"daily_spent_usd":0.0,"monthly_spent_usd":0.0,)"
                                    R"("daily_token_limit":null,"monthly_token_limit":null,"daily_tokens_used":0,)"
                                    R"("monthly_tokens_used":0,"hard_cap":false,"last_synced_at":")" +
                                        synced + R"("}})");
  d_->restart();
  ws_ = d_->authenticated();

  struct Case {
    const char* profile;
    const char* account_type;
    bool kid;
    // a kid or student account keeps its type: 403, nothing changes
    bool refused = false;
  };
  const Case cases[] = {
      {R"({"account_type":"Kid"})", "Kid", false},
      {R"({"accountType":7,"account_type":null})", "individual", false},
      {R"("kid")", "individual", false},
      {"5", "individual", false},
      {R"(["kid"])", "individual", false},
      {"null", "individual", false},
      {"{}", "individual", false},
      {R"({"account_type":"student","displayName":"Zebediah Quux","guardian_email":"guardian-7c1@example.org"})",
       "student", true},
      // one-way: the account type and the kid settings stay
      {R"({"accountType":"kid","ageBracket":"8-10"})", "kid", false, true},
      {R"({"account_type":"individual","display_name":"Zebediah Quux"})", "individual", false, true},
      // sent again: the parent's limit still stands
      {R"({"accountType":"student","account_type":"individual","age_bracket":"11-13"})", "student", true},
  };
  std::size_t kids = 0;
  const Case* kept = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    const auto set = call("SetAccountProfile", std::string(R"({"profile":)") + c.profile + "}");
    if (c.refused) {
      const auto* e = set.get_if<protocol::ErrorData>();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->code, 403u);
      EXPECT_EQ(e->message, "The account type of a kid or student account cannot be changed");
      EXPECT_FALSE(e->recoverable);
    } else {
      const auto* s = protocol::record_of<ResponseKind::AccountProfileSet>(set);
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->account_type, c.account_type);
      kept = &c;
    }
    ASSERT_NE(kept, nullptr);
    const auto got = call("GetAccountProfile");
    const auto* g = protocol::record_of<ResponseKind::AccountProfileResult>(got);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->account_type, kept->account_type);
    // the profile is kept in the settings table, whole
    const auto stored = database::StateDatabase::open(state_db_path())->get_setting("account_profile");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, json::to_string(json::canonical(*json::parse(kept->profile))));
    if (c.kid) {
      ++kids;
      EXPECT_EQ(lines_with(kBudgetLine, kids), kids);
    }
  }
  // data that does not read is answered by the connection, not quoted in its log
  const auto unread = call("SetAccountProfile", R"("Zebediah Quux")");
  const auto* e = unread.get_if<protocol::ErrorData>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 501u);
  EXPECT_EQ(e->message, "Unknown request kind: SetAccountProfile");
  EXPECT_TRUE(d_->program().wait_for_line("Unknown request kind 'SetAccountProfile'", Daemon::kWait));
  // every kid profile logged its three lines in order, and nothing else did
  for (const char* line : {kFilterLine, kDnsLine, kBudgetLine}) EXPECT_EQ(lines_with(line, kids), kids) << line;
  const std::string log = d_->program().output();
  EXPECT_LT(log.find(kFilterLine), log.find(kDnsLine));
  EXPECT_LT(log.find(kDnsLine), log.find(kBudgetLine));
  for (const char* secret : {"Zebediah", "guardian-7c1", "11-13"}) EXPECT_EQ(log.find(secret), std::string::npos);

  // the budget of "default": the kid caps where the parent had set none,
  // the parent's daily limit kept, hard cap on, saved at once
  const auto budget =
      json::parse(database::StateDatabase::open(state_db_path())->get_setting("budget_state").value_or("{}"));
  ASSERT_TRUE(budget && budget->find("default"));
  const json::Value& b = *budget->find("default");
  EXPECT_EQ(b.find("daily_limit_usd")->to_f64(), 1.5);
  EXPECT_EQ(b.find("monthly_limit_usd")->to_f64(), 50.0);
  EXPECT_EQ(b.find("daily_token_limit")->as_u64(), 1'000'000u);
  EXPECT_TRUE(b.find("monthly_token_limit")->is_null());
  EXPECT_TRUE(b.find("hard_cap")->as_bool());

  // the stored profile answered back, snake_case before camelCase
  call("SetAccountProfile",
       R"({"profile":{"accountType":"student","age_bracket":"8-10","ageBracket":"x","displayName":"Ann",)"
       R"("guardianEmail":7,"org_id":null,"orgId":"o-1"}})");
  const auto answer = call("GetAccountProfile");
  const auto* g = protocol::record_of<ResponseKind::AccountProfileResult>(answer);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->account_type, "student");
  EXPECT_EQ(g->age_bracket, "8-10");
  EXPECT_EQ(g->display_name, "Ann");
  EXPECT_EQ(g->guardian_email, std::nullopt);
  EXPECT_EQ(g->org_id, "o-1");
}

TEST_F(AccountProfileDaemon, WithoutAProfileTheAccountIsAnIndividualOne) {
  const auto answer = call("GetAccountProfile");
  const auto* g = protocol::record_of<ResponseKind::AccountProfileResult>(answer);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->account_type, "individual");
  EXPECT_EQ(g->age_bracket, std::nullopt);
  EXPECT_EQ(g->display_name, std::nullopt);
  EXPECT_EQ(g->guardian_email, std::nullopt);
  EXPECT_EQ(g->org_id, std::nullopt);
}

}  // namespace
}  // namespace corvanta::daemon::kid_protections
