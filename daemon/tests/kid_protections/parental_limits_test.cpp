// A parent's limits and budget reset on a state of their own: the local
// effects, the body sent to the backend, and how each failure of the
// backend call is answered.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "corvanta/database/state_database.h"
#include "corvanta/gateway/gateway_client.h"
#include "corvanta/json/parse.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/education.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"
#include "costs/budget_enforcer.h"
#include "kid_protections/education.h"
#include "kid_protections/kid_protections.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::kid_protections {
namespace {

using namespace std::chrono_literals;
using protocol::ResponseKind;
using testkit::HttpRequest;
using testkit::HttpResponse;

// A listener that takes connections and never answers.
class SilentServer {
 public:
  // No accept call is made anywhere: the kernel completes the handshake for connections waiting in
  // the listen backlog. A client therefore connects, sends its request and waits for a reply until
  // its own time limit ends the call.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialising leaves sin_port at 0, which asks the kernel for a free port at bind, so no
    // fixed number can clash with another process.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    // getsockname reads this as the buffer size and overwrites the address with the one really
    // bound; without that call the port would still read 0.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // The port is stored in network byte order. Port 8080 (0x1F90) would read as 36895 (0x901F) on
    // a little-endian machine without the conversion.
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A daemon state whose backend calls land on a local test server. The address travels through an
// environment variable, which is process-wide: the fixture built last decides it, and the first
// one destroyed clears it for the others. The server is declared before the state, so it is
// running when its URL is read and outlives the state.
struct StateFixture {
  testkit::HttpServer backend;
  std::shared_ptr<DaemonState> state = std::make_shared<DaemonState>();

  // Passing nullopt stands for a daemon that is not signed in.
  explicit StateFixture(std::optional<std::string> token = "tok") {
    ::setenv("CORVANTA_BACKEND_URL", backend.url().c_str(), 1);
    // This address is not the test server's, so a request counted by the server must have found it
    // through the environment variable. The client is also the one place the token is handed over,
    // so the "Bearer tok" header checked below comes from here.
    state->gateway_client = std::make_shared<gateway::GatewayClient>("http://127.0.0.1:9", token);
    state->budget_enforcer = std::make_shared<costs::BudgetEnforcer>();
    state->kid_protections = std::make_shared<KidProtections>(build_policy_client(kDnsPolicyOff));
  }
  // Also clears the override that some tests set to a silent server, so no later test inherits the
  // address of a server that has gone.
  ~StateFixture() { ::unsetenv("CORVANTA_BACKEND_URL"); }
};

// Null means the response is not an error; the caller checks for that before reading any field.
const protocol::ErrorData* error_of(const protocol::WsResponse& r) {
  return protocol::record_of<ResponseKind::Error>(r);
}

TEST(ParentalLimits, LimitsAppliedLocallyAndTheBodySent) {
  struct Case {
    // Filled by position: child id, daily minutes, daily cost, monthly cost, daily tokens, filter
    // level. The two costs are neighbours of the same type, so swapping them would still compile.
    protocol::UpdateChildLimitsData request;
    // Compared as exact text, so key order and number format count. A limit left out of the
    // request has no key at all, not a null. The daily token limit is not sent: the case with
    // 50000 tokens expects a body without it, and the value is checked in the local budget
    // instead.
    std::string body;
    // The text is matched exactly and leans to the stricter side: "moderate" gives Moderate, but
    // "Moderate" and "standard" both give Strict. The body still carries the text as the parent
    // sent it.
    ContentFilterLevel level;
  };
  const Case cases[] = {
      {{"c1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, "{}", ContentFilterLevel::Off},
      {{"c1", 90, 1.5, std::nullopt, std::nullopt, std::nullopt},
       R"({"daily_cost_limit_usd":1.5,"daily_time_limit_minutes":90})",
       ContentFilterLevel::Off},
      {{"c1", std::nullopt, std::nullopt, 20.0, 50000, std::string("Moderate")},
       R"({"content_filter_level":"Moderate","monthly_cost_limit_usd":20.0})",
       ContentFilterLevel::Strict},
      {{"c1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::string("standard")},
       R"({"content_filter_level":"standard"})",
       ContentFilterLevel::Strict},
      {{"c1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::string("moderate")},
       R"({"content_filter_level":"moderate"})",
       ContentFilterLevel::Moderate},
  };
  // Both passes expect the same results, which shows that an update replaces the whole set of
  // limits and does not merge into what was there.
  for (const bool earlier_limits : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.body + (earlier_limits ? " over earlier limits" : ""));
      // A new fixture for each case keeps the request count at one and stops limits leaking from
      // one case into the next.
      StateFixture f;
      f.backend.route("PUT", "/api/parent/children/c1/limits", HttpResponse::json(200, "{}"));
      // what a parent set before: each limit the request leaves out is
      // lifted, the monthly token cap (no request gives one) too
      if (earlier_limits) {
        for (const char* user : {"c1", "default"}) {
          // The hard cap starts as false here, so the true expected below can come only from the
          // update.
          f.state->budget_enforcer->set_cost_limits(user, 9.0, 99.0, false);
          f.state->budget_enforcer->set_token_limits(user, 999, 9999, false);
        }
        f.state->kid_protections->set_daily_time_limit(30);
      }
      const auto r = handle_update_child_limits(*f.state, c.request);
      const auto* updated = protocol::record_of<ResponseKind::ChildLimitsUpdated>(r);
      ASSERT_NE(updated, nullptr);
      EXPECT_EQ(updated->backend_error, std::nullopt);
      // Fatal on purpose, because the next line indexes the first request.
      ASSERT_EQ(f.backend.request_count(), 1u);
      const HttpRequest sent = f.backend.requests()[0];
      EXPECT_EQ(sent.body, c.body);
      EXPECT_EQ(sent.header("Authorization"), "Bearer tok");
      EXPECT_EQ(f.state->kid_protections->filter_level(), c.level);
      // With 90 requested the limit reads 90; with none requested it reads as unset, even where 30
      // minutes had been set before.
      EXPECT_EQ(f.state->kid_protections->daily_time_limit(),
                c.request.daily_time_limit ? std::optional<std::uint64_t>(*c.request.daily_time_limit) : std::nullopt);
      // The handler writes the same limits under the child's id and under "default", so both
      // entries are checked.
      for (const char* user : {"c1", "default"}) {
        const auto status = f.state->budget_enforcer->get_budget_status(user);
        ASSERT_TRUE(status.has_value()) << user;
        EXPECT_EQ(status->daily_limit_usd, c.request.daily_cost_limit) << user;
        EXPECT_EQ(status->monthly_limit_usd, c.request.monthly_cost_limit) << user;
        EXPECT_EQ(status->daily_token_limit, c.request.daily_token_limit) << user;
        EXPECT_EQ(status->monthly_token_limit, std::nullopt) << user;
        EXPECT_TRUE(status->hard_cap) << user;
      }
    }
  }
}

// A child's machine is never left unprotected because the service is away:
// the limits hold here whatever the backend answers, and the answer says
// when it did not take them.
TEST(ParentalLimits, TheLimitsHoldWhateverTheBackendAnswers) {
  struct Case {
    const char* what;
    std::optional<HttpResponse> answer;  // none: the backend never answers
    std::optional<std::string> token;
    // A prefix of the expected message, since a transport failure goes on with details that are
    // not fixed.
    std::string backend_error;
  };
  const Case cases[] = {
      {"no token", HttpResponse::json(200, "{}"), std::nullopt, "No auth token — please sign in first"},
      {"refused", HttpResponse::text(403, "not your child"), "tok", "Backend error 403: not your child"},
      {"gone", HttpResponse::text(404, "no such route"), "tok", "Backend error 404: no such route"},
      {"down", HttpResponse::text(503, "busy"), "tok", "Backend error 503: busy"},
      {"silent", std::nullopt, "tok", "Backend request failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StateFixture f(c.token);
    SilentServer silent;
    if (c.answer) {
      f.backend.route("PUT", "/api/parent/children/c1/limits", *c.answer);
    } else {
      ::setenv("CORVANTA_BACKEND_URL", silent.url().c_str(), 1);
    }
    // A looser limit to be replaced: 9.0 would let through the 2.0 checked at the end.
    f.state->budget_enforcer->set_cost_limits("default", 9.0, std::nullopt, true);
    // The 300ms bound matters for the silent case, where nothing else ends the wait. The local
    // limits must still be in place after that failure.
    const auto r =
        handle_update_child_limits(*f.state, {"c1", 45, 1.5, std::nullopt, 5000, std::string("strict")}, 300ms);
    const auto* updated = protocol::record_of<ResponseKind::ChildLimitsUpdated>(r);
    ASSERT_NE(updated, nullptr);
    ASSERT_TRUE(updated->backend_error.has_value());
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with the expected text.
    EXPECT_EQ(updated->backend_error->rfind(c.backend_error, 0), 0u) << *updated->backend_error;
    EXPECT_EQ(f.state->kid_protections->filter_level(), ContentFilterLevel::Strict);
    EXPECT_EQ(f.state->kid_protections->daily_time_limit(), 45u);
    for (const char* user : {"c1", "default"}) {
      const auto status = f.state->budget_enforcer->get_budget_status(user);
      ASSERT_TRUE(status.has_value()) << user;
      EXPECT_EQ(status->daily_limit_usd, 1.5) << user;
      EXPECT_EQ(status->daily_token_limit, 5000u) << user;
    }
    // Tests enforcement and not just the stored number: 2.0 is over the new daily limit of 1.5, so
    // the request is refused.
    EXPECT_FALSE(f.state->budget_enforcer->check_budget("default", 2.0).allowed);
  }
}

TEST(ParentalLimits, TheResetHoldsWhateverTheBackendAnswers) {
  struct Case {
    const char* what;
    std::optional<HttpResponse> answer;  // none: no route is wanted
    std::optional<std::string> token;
    std::string child;
    std::optional<std::string> backend_error;  // none: the backend took it
    // Stays 0.0 when the backend gives no usable figure, including when its call fails.
    double previous_spent = 0.0;
    std::string reset_at;  // empty: the daemon's time now
  };
  // The reply's fields are accepted either under "data" or at the top level. An empty 2xx body
  // still counts as success, and a figure sent as text is not converted: "3.25" in quotes gives
  // 0.0, while the bare number gives 3.25.
  const Case cases[] = {
      {"no token", std::nullopt, std::nullopt, "c1", "No auth token — please sign in first", 0.0, ""},
      {"404", HttpResponse::text(404, "not found"), "tok", "c1", "Backend error 404: not found", 0.0, ""},
      {"503", HttpResponse::text(503, "busy"), "tok", "c1", "Backend error 503: busy", 0.0, ""},
      {"empty 2xx body", HttpResponse::text(200, ""), "tok", "c1", std::nullopt, 0.0, ""},
      {"under data", HttpResponse::json(200, R"({"data":{"resetAt":"T1","previousSpent":3.25}})"), "tok", "c1",
       std::nullopt, 3.25, "T1"},
      {"at the top", HttpResponse::json(200, R"({"resetAt":"T2","previousSpent":2})"), "tok", "c1", std::nullopt, 2.0,
       "T2"},
      {"a number as a string", HttpResponse::json(200, R"({"previousSpent":"3.25"})"), "tok", "c1", std::nullopt, 0.0,
       ""},
      {"an id holding / and ?", HttpResponse::json(200, "{}"), "tok", "a/b?c", std::nullopt, 0.0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StateFixture f(c.token);
    std::string seen_path;
    if (c.answer) {
      // Matched by prefix because the child id is part of the path and differs between cases; the
      // target is recorded so that its escaping can be checked.
      f.backend.route_prefix("POST", "/api/parent/children/", [&](const HttpRequest& r) {
        seen_path = r.target;
        return *c.answer;
      });
    }
    f.state->budget_enforcer->set_cost_limits("default", 5.0, std::nullopt, true);
    // Spends 4.0 of the 5.0 first, so that the zero checked after the reset proves something was
    // cleared. The spending is kept under "default", and it is cleared there whichever child id
    // the request names.
    f.state->budget_enforcer->record_usage("default", 4.0, 10);
    const auto r = handle_reset_child_budget(*f.state, c.child);
    EXPECT_EQ(f.state->budget_enforcer->get_budget_status("default")->daily_spent_usd, 0.0);
    const auto* d = protocol::record_of<ResponseKind::ChildBudgetReset>(r);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->child_id, c.child);
    EXPECT_EQ(d->backend_error, c.backend_error);
    EXPECT_EQ(d->previous_spent, c.previous_spent);
    // The daemon's own time cannot be known in advance, so only its UTC offset is checked. A time
    // from the backend is passed on as it came, as "T1" shows.
    if (c.reset_at.empty()) {
      EXPECT_NE(d->reset_at.find("+00:00"), std::string::npos) << d->reset_at;
    } else {
      EXPECT_EQ(d->reset_at, c.reset_at);
    }
    // Without a token the call is given up before anything is sent.
    if (!c.token) {
      EXPECT_EQ(f.backend.request_count(), 0u);
    }
    if (c.child == "a/b?c") {
      // Unescaped, the slash would split the id into two path segments and the question mark would
      // start a query, so the request would name another resource.
      EXPECT_EQ(seen_path, "/api/parent/children/a%2Fb%3Fc/reset-budget");
      ASSERT_EQ(f.backend.request_count(), 1u);
      // The POST has no body, and its zero length is stated explicitly.
      EXPECT_EQ(f.backend.requests()[0].header("Content-Length"), "0");
    }
  }
}

TEST(ParentalLimits, ASilentBackendEndsAtTheLimit) {
  StateFixture f;
  SilentServer silent;
  ::setenv("CORVANTA_BACKEND_URL", silent.url().c_str(), 1);
  // The limit is passed in so that the test ends after about 300ms; the failure is then reported
  // inside a normal reset response, not as an error response.
  const auto r = handle_reset_child_budget(*f.state, "c1", 300ms);
  const auto* d = protocol::record_of<ResponseKind::ChildBudgetReset>(r);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(d->backend_error.has_value());
  EXPECT_EQ(d->backend_error->rfind("Backend request failed: ", 0), 0u) << *d->backend_error;
}

// The refusal has to come before any effect. One fixture serves both profiles, so the request
// count must still be zero after the second round, and "c1" must never have gained a budget entry.
TEST(ParentalLimits, AKidAccountCannotChangeThem) {
  StateFixture f;
  for (const char* profile : {R"({"account_type":"kid"})", R"({"accountType":"student"})"}) {
    f.state->kid_protections->set_account_profile(*json::parse(profile));
    const auto limits = handle_update_child_limits(
        *f.state, {"c1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::string("off")});
    const auto reset = handle_reset_child_budget(*f.state, "c1");
    // Both handlers must give the same refusal, marked as not recoverable.
    for (const auto* e : {error_of(limits), error_of(reset)}) {
      ASSERT_NE(e, nullptr) << profile;
      EXPECT_EQ(e->code, 403u);
      EXPECT_EQ(e->message, "Parental controls cannot be changed from a kid or student account");
      EXPECT_FALSE(e->recoverable);
    }
    EXPECT_EQ(f.state->budget_enforcer->get_budget_status("c1"), std::nullopt);
    EXPECT_EQ(f.backend.request_count(), 0u);
  }
}

// What the profile request of a kid account calls: the filter, the DNS
// policy with a new client, and the budget, kept and restored by the next run.
TEST(KidAccount, ProtectionsAreAppliedStoredAndRestored) {
  // Declared first so that it is destroyed last, after every state that shares the database stored
  // inside it.
  testkit::TempDir home;
  StateFixture f;
  // The fixture opens no database itself. It has to be in place before the profile and budget
  // calls, whose results are read back from it further down.
  f.state->state_db = database::StateDatabase::open(home / "state.db");
  // Taken before the policy changes, so the test can tell a newly built client from the old one
  // switched in place.
  const auto old_client = f.state->kid_protections->policy_client();
  store_account_profile(*f.state, *json::parse(R"({"account_type":"kid"})"));
  apply_kid_protections(*f.state);
  apply_kid_budget(*f.state);
  EXPECT_EQ(f.state->kid_protections->filter_level(), ContentFilterLevel::Strict);
  EXPECT_EQ(f.state->kid_protections->dns_policy_mode(), kDnsPolicyFamily);
  EXPECT_NE(f.state->kid_protections->policy_client(), old_client);
  EXPECT_EQ(f.state->kid_protections->policy_client()->mode(), kDnsPolicyFamily);
  const auto budget = f.state->budget_enforcer->get_budget_status("default");
  ASSERT_TRUE(budget.has_value());
  EXPECT_EQ(budget->daily_token_limit, 1'000'000u);
  EXPECT_TRUE(budget->hard_cap);
  EXPECT_TRUE(f.state->state_db->get_setting("budget_state").has_value());

  // the next run: a fresh state over the same database
  StateFixture next;
  // Nothing is applied to this state directly, so whatever protection it shows after the restore
  // must have come from the stored settings.
  next.state->state_db = f.state->state_db;
  restore_kid_protections(*next.state);
  EXPECT_EQ(next.state->kid_protections->filter_level(), ContentFilterLevel::Strict);
  EXPECT_EQ(next.state->kid_protections->dns_policy_mode(), kDnsPolicyFamily);
  ASSERT_TRUE(next.state->kid_protections->account_profile().has_value());
  EXPECT_TRUE(is_kid_account(*next.state->kid_protections->account_profile()));
  // the kid account keeps its type; an individual profile restores nothing but itself
  EXPECT_FALSE(store_account_profile(*next.state, *json::parse(R"({"account_type":"individual"})")));
  // The refused store must also leave the profile in memory untouched.
  EXPECT_TRUE(is_kid_account(*next.state->kid_protections->account_profile()));
  // Written straight to the setting, because store_account_profile has just been shown to refuse
  // the change from kid to individual.
  f.state->state_db->set_setting(kAccountProfileKey, R"({"account_type":"individual"})");
  StateFixture third;
  third.state->state_db = f.state->state_db;
  restore_kid_protections(*third.state);
  EXPECT_EQ(third.state->kid_protections->filter_level(), ContentFilterLevel::Off);
}

// Repeated keys matter because a lookup that stops at the first match would read "individual" then
// "student" as individual. Matching is by exact text, so "Kid" is returned as it stands, and a
// profile that is not an object counts as "individual".
TEST(AccountType, OneRuleForEveryReader) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"account_type":"kid"})", "kid"},
      {R"({"accountType":"student"})", "student"},
      // either member, or a repeated key, that says kid or student wins
      {R"({"account_type":"individual","accountType":"kid"})", "kid"},
      {R"({"account_type":"kid","accountType":"individual"})", "kid"},
      {R"({"account_type":null,"accountType":"kid"})", "kid"},
      {R"({"accountType":null,"account_type":"kid"})", "kid"},
      {R"({"account_type":"individual","account_type":"student"})", "student"},
      {R"({"account_type":"kid","accountType":"student"})", "kid"},
      // otherwise "account_type" first; a present one that is no text does not fall back
      {R"({"account_type":"parent","accountType":"teacher"})", "parent"},
      {R"({"account_type":7,"accountType":"teacher"})", "individual"},
      {R"({"account_type":"Kid"})", "Kid"},
      {R"([1])", "individual"},
      {R"({})", "individual"},
  };
  // A mismatch does not stop the loop, so the profile is printed to show which case failed.
  for (const auto& [profile, type] : cases) EXPECT_EQ(account_type(*json::parse(profile)), type) << profile;
}

}  // namespace
}  // namespace corvanta::daemon::kid_protections
