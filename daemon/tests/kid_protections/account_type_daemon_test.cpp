// A profile whose two spellings of the account type (or a repeated key)
// disagree, through the real daemon: it is a kid's or a student's when any
// of them says so, for the answer, the strict filter, the budget check and
// the parent's sync after a restart.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "corvanta/protocol/account_profile.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/education.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/http_server.h"

namespace corvanta::daemon::kid_protections {
namespace {

using namespace std::chrono_literals;
using protocol::ResponseKind;
using testkit::Daemon;
using testkit::HttpResponse;

// The code and message as error_message() joins them, so one comparison checks both.
constexpr const char* kStrictRefusal = "403 Content blocked by strict filter: matched 'beer'";

// The two local servers live for the whole test, while the daemon is made anew by start() for each
// row of the table.
class AccountTypeDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    doh_.route("GET", "/dns-query", HttpResponse::json(200, R"({"Status":0,"Answer":[{"type":1,"data":"127.0.0.1"}]})"));
    // The 2.5 here differs from any limit set elsewhere in the test, so seeing it after the
    // restart shows that the sync applied it.
    backend_.route("GET", "/api/accounts/my-controls",
                   HttpResponse::json(200, R"({"controls":{"daily_cost_limit_usd":2.5}})"));
  }
  // Kept out of SetUp() because the table needs a new daemon for each profile: one that has become
  // a kid's would refuse the next type.
  void start() {
    d_ = std::make_unique<Daemon>(
        Daemon::Options{{},
                        {{"CORVANTA_DOH_URL", "http://doh.test:" + std::to_string(doh_.port())},
                         {"CORVANTA_DOH_RESOLVER_ADDRESS", "127.0.0.1"},
                         {"CORVANTA_BACKEND_URL", "http://backend.test:" + std::to_string(backend_.port())},
                         {"CORVANTA_GATEWAY_URL", "http://127.0.0.1:9"},
                         {"CORVANTA_GATEWAY_TOKEN", "parent-token"}}});
    ws_ = d_->authenticated();
  }
  protocol::WsResponse call(const std::string& kind, const std::string& data = "") {
    // std::get throws if the payload is not a WsResponse, which ends the test at once. The rising
    // number gives each request its own id.
    return std::get<protocol::WsResponse>(d_->request(*ws_, "r" + std::to_string(++next_), kind, data).payload);
  }
  // A response that is not an error gives "no error", so the result can be compared or printed in
  // either case.
  static std::string error_message(const protocol::WsResponse& r) {
    const auto* e = protocol::record_of<ResponseKind::Error>(r);
    return e ? std::to_string(e->code) + " " + e->message : "no error";
  }

  // The servers are declared before the daemon and its client, so they are destroyed after both.
  testkit::HttpServer doh_;
  testkit::HttpServer backend_;
  std::unique_ptr<Daemon> d_;
  std::unique_ptr<testkit::WsClient> ws_;
  int next_ = 0;
};

TEST_F(AccountTypeDaemon, AnyMemberThatSaysKidOrStudentMakesTheAccountProtected) {
  struct Case {
    const char* profile;
    const char* account_type;
    bool kid;
  };
  // The protected rows put the deciding value in either spelling, in either order, and beside a
  // number, a null or an unrelated type. Case counts: "Kid" is answered as it stands and protects
  // nothing.
  const Case cases[] = {
      {R"({"account_type":"kid","accountType":"individual"})", "kid", true},
      {R"({"accountType":"individual","account_type":"kid"})", "kid", true},
      {R"({"account_type":"individual","accountType":"student"})", "student", true},
      {R"({"accountType":7,"account_type":"kid"})", "kid", true},
      {R"({"account_type":null,"accountType":"kid"})", "kid", true},
      {R"({"account_type":"parent","accountType":"student"})", "student", true},
      // a repeated key is one more member that may say so
      {R"({"account_type":"individual","account_type":"kid"})", "kid", true},
      {R"({"account_type":"kid","accountType":"student"})", "kid", true},
      // neither says so, byte for byte
      {R"({"account_type":"Kid","accountType":"individual"})", "Kid", false},
      {R"({"account_type":"parent","accountType":"teacher"})", "parent", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    // The backend outlives the rows and its count keeps growing, so this number is also the index
    // of the first request this row causes.
    const std::size_t asked_before = backend_.request_count();
    start();
    const auto set = call("SetAccountProfile", std::string(R"({"profile":)") + c.profile + "}");
    const auto* s = protocol::record_of<ResponseKind::AccountProfileSet>(set);
    ASSERT_NE(s, nullptr) << error_message(set);
    EXPECT_EQ(s->account_type, c.account_type);
    const auto got = call("GetAccountProfile");
    const auto* g = protocol::record_of<ResponseKind::AccountProfileResult>(got);
    ASSERT_NE(g, nullptr) << error_message(got);
    EXPECT_EQ(g->account_type, c.account_type);

    // The chat message probes the filter and the budget check below probes the spending cap, so
    // both protections are seen to follow the account type.
    const auto chat = call("SendChatMessage", R"({"session_id":"s1","content":"I like beer","role":"user"})");
    if (c.kid) {
      EXPECT_EQ(error_message(chat), kStrictRefusal);
    } else {
      // Only the strict refusal is ruled out here; the message may still fail for another reason,
      // as the gateway address has no test server behind it.
      EXPECT_NE(error_message(chat), kStrictRefusal);
    }
    const auto check = call("CheckBudget", R"({"estimated_cost_usd":1000.0})");
    const auto* b = protocol::record_of<ResponseKind::BudgetCheckResult>(check);
    ASSERT_NE(b, nullptr) << error_message(check);
    // An estimate of 1000 is far above what a protected account may spend, while an unprotected
    // one has no limit to meet.
    EXPECT_EQ(b->allowed, !c.kid);

    if (c.kid) {
      // the stored profile is read again at the next start: the sync asks
      // the backend for the parent's controls and applies them
      ws_.reset();
      d_->program().stop();
      d_->restart();
      ws_ = d_->authenticated();
      // The sync is not tied to the client's login, so the log line must be awaited before the
      // requests and the new limit are looked at.
      ASSERT_TRUE(d_->program().wait_for_line("[parent-sync] Controls synced from cloud", 10s))
          << d_->program().output();
      ASSERT_GT(backend_.request_count(), asked_before);
      EXPECT_EQ(backend_.requests()[asked_before].path, "/api/accounts/my-controls");
      EXPECT_EQ(error_message(call("SendChatMessage", R"({"session_id":"s1","content":"I like beer","role":"user"})")),
                kStrictRefusal);
      const auto after = call("CheckBudget", R"({"estimated_cost_usd":3.0})");
      const auto* a = protocol::record_of<ResponseKind::BudgetCheckResult>(after);
      ASSERT_NE(a, nullptr) << error_message(after);
      EXPECT_FALSE(a->allowed);
      // Nothing has been spent, so the whole 2.5 is left, and the estimate of 3.0 is refused for
      // exceeding it.
      EXPECT_EQ(a->remaining_usd, 2.5);
    }
    // The connection goes before the daemon it belongs to, and the next row starts with neither.
    ws_.reset();
    d_.reset();
  }
}

}  // namespace
}  // namespace corvanta::daemon::kid_protections
