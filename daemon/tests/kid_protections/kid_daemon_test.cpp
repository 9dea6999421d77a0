// Kid-account protections through the real daemon: the DNS-over-HTTPS
// endpoint and the backend are local servers (the backend known only by
// the name backend.test), and a stored profile or budget is written into
// the daemon's state database between two runs.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "corvanta/database/state_database.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/protocol/account_profile.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/education.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/text/rfc3339.h"

namespace corvanta::daemon::kid_protections {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::ResponseKind;
using testkit::Daemon;
using testkit::HttpRequest;
using testkit::HttpResponse;

std::string now_text() {
  // The clock's own tick differs between platforms, so the time is converted to nanoseconds before
  // it is formatted.
  return text::format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

// SetUp() only prepares the DNS route. Each test calls start() itself, after adding the backend
// routes it needs, because the daemon may ask the backend as soon as it runs.
class KidDaemon : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order: the client first, then the daemon, then the servers
  // they talk to.
  testkit::HttpServer doh_;
  testkit::HttpServer backend_;
  std::unique_ptr<Daemon> d_;
  std::unique_ptr<testkit::WsClient> ws_;
  int next_ = 0;

  void SetUp() override {
    doh_.route("GET", "/dns-query", HttpResponse::json(200, R"({"Status":0,"Answer":[{"type":1,"data":"127.0.0.1"}]})"));
  }

  // Passing std::nullopt gives an empty token, which stands for nobody being signed in; the
  // default acts as the signed-in parent.
  void start(std::optional<std::string> token = "parent-token") {
    std::map<std::string, std::string> env{
        {"CORVANTA_DOH_URL", "http://doh.test:" + std::to_string(doh_.port())},
        {"CORVANTA_DOH_RESOLVER_ADDRESS", "127.0.0.1"},
        {"CORVANTA_BACKEND_URL", "http://backend.test:" + std::to_string(backend_.port())},
        {"CORVANTA_GATEWAY_URL", "http://127.0.0.1:9"},
        {"CORVANTA_GATEWAY_TOKEN", token.value_or("")}};
    d_ = std::make_unique<Daemon>(Daemon::Options{{}, std::move(env)});
    ws_ = d_->authenticated();
  }
  // Stops the daemon, writes `settings` into its state database, starts it again.
  void restart_with(const std::map<std::string, std::string>& settings) {
    // The client is dropped before its daemon stops, and a new one is made after the restart
    // because the old connection does not survive it.
    ws_.reset();
    d_->program().stop();
    {
      // The inner scope closes this database handle before the daemon opens the same file again.
      auto db = database::StateDatabase::open(state_db_path());
      // Keys that are not named keep their stored values, so restart_with({}) is a plain restart
      // on what the daemon itself saved.
      for (const auto& [key, value] : settings) db->set_setting(key, value);
    }
    d_->restart();
    ws_ = d_->authenticated();
  }
  // Finds the database by file name anywhere under the daemon's home, and throws when there is
  // none, so the daemon must have run once before this is called.
  fs::path state_db_path() const {
    for (const auto& e : fs::recursive_directory_iterator(d_->home().path())) {
      if (e.path().filename() == "state.db") return e.path();
    }
    throw std::runtime_error("no state.db under the daemon's HOME");
  }
  std::optional<std::string> stored_setting(const std::string& key) {
    // Opens the file anew on each call and reads what is on disk while the daemon runs, so a test
    // can tell a saved value from one held only in memory.
    return database::StateDatabase::open(state_db_path())->get_setting(key);
  }
  protocol::WsResponse call(const std::string& kind, const std::string& data = "") {
    // std::get throws when the payload is anything but a WsResponse, which fails the test at the
    // call.
    return std::get<protocol::WsResponse>(d_->request(*ws_, "r" + std::to_string(++next_), kind, data).payload);
  }
  protocol::WsResponse chat(const std::string& content) {
    // The content is pasted into the JSON unescaped, so it must hold no quotes, backslashes or
    // line breaks.
    return call("SendChatMessage", R"({"session_id":"s1","content":")" + content + R"(","role":"user"})");
  }
  // Gives "no error" for any other response, so a missing refusal shows up as a plain mismatch of
  // strings.
  static std::string error_message(const protocol::WsResponse& r) {
    const auto* e = protocol::record_of<ResponseKind::Error>(r);
    return e ? std::to_string(e->code) + " " + e->message : "no error";
  }
  // The stored budget of "default" with these members.
  static std::string budget_of(const std::string& members) {
    // The members are joined between two commas, so they must be given without a leading or
    // trailing one. The sync time is the moment of the call.
    return R"({"default":{"user_id":"default",)" + members + R"(,"last_synced_at":")" + now_text() + R"("}})";
  }
};

// The stored budget is replaced before each row, and two answers are then compared for it: the
// token status and the check of an estimated cost.
TEST_F(KidDaemon, KidsBudgetStatusAndBudgetCheck) {
  struct Check {
    double estimate;
    bool allowed;
    std::optional<std::string> reason;
    double remaining;
  };
  struct Case {
    const char* what;
    std::optional<std::string> budget;  // none: no entry for "default"
    std::string status;                 // the KidsBudgetStatusResult data
    std::vector<Check> checks;
  };
  // The amount reported as remaining when neither a daily nor a monthly cost limit is set.
  const double max = std::numeric_limits<double>::max();
  const std::string spent_limit = "You've reached your spending limit! Ask your parent for more.";
  // The figures are passed as text so that a row can write null for a limit that is not set.
  const auto limits = [](const std::string& daily, const std::string& monthly, const std::string& dspent,
                         const std::string& mspent, const std::string& tokens, const std::string& used, bool hard) {
    return R"("daily_limit_usd":)" + daily + R"(,"monthly_limit_usd":)" + monthly + R"(,"daily_spent_usd":)" + dspent +
           R"(,"monthly_spent_usd":)" + mspent + R"(,"daily_token_limit":)" + tokens +
           R"(,"monthly_token_limit":null,"daily_tokens_used":)" + used + R"(,"monthly_tokens_used":0,"hard_cap":)" +
           (hard ? "true" : "false");
  };
  // With 5.0 a day and 4.0 spent, 1.0 is left: an estimate of exactly 1.0 passes, and 1.5 is
  // refused under a hard cap but only warned about under a soft one. In "monthly decides" 8.0 is
  // left for the day but 1.0 for the month, and the smaller counts. What remains never goes below
  // zero, for tokens (500 less 800) or money (5.0 less 6.0), and an overspent budget refuses even
  // an estimate of 0.
  const Case cases[] = {
      {"no entry",
       std::nullopt,
       R"({"daily_limit_tokens":1000000,"used_tokens":0,"remaining_tokens":1000000,"cost_usd":0.0})",
       {{3.0, true, std::nullopt, max}}},
      {"tokens over the limit",
       budget_of(limits("null", "null", "0.5", "0.5", "500", "800", true)),
       R"({"daily_limit_tokens":500,"used_tokens":800,"remaining_tokens":0,"cost_usd":0.5})",
       {{3.0, true, std::nullopt, max}}},
      {"daily hard cap",
       budget_of(limits("5.0", "null", "4.0", "4.0", "null", "0", true)),
       R"({"daily_limit_tokens":1000000,"used_tokens":0,"remaining_tokens":1000000,"cost_usd":4.0})",
       {{1.0, true, std::nullopt, 1.0}, {1.5, false, spent_limit, 1.0}}},
      {"daily soft cap",
       budget_of(limits("5.0", "null", "4.0", "4.0", "null", "0", false)),
       R"({"daily_limit_tokens":1000000,"used_tokens":0,"remaining_tokens":1000000,"cost_usd":4.0})",
       {{1.5, true, "You're close to your budget limit.", 1.0}}},
      {"monthly decides",
       budget_of(limits("10.0", "20.0", "2.0", "19.0", "null", "0", true)),
       R"({"daily_limit_tokens":1000000,"used_tokens":0,"remaining_tokens":1000000,"cost_usd":2.0})",
       {{1.0, true, std::nullopt, 1.0}, {1.5, false, spent_limit, 1.0}}},
      {"overspent",
       budget_of(limits("5.0", "null", "6.0", "6.0", "null", "0", true)),
       R"({"daily_limit_tokens":1000000,"used_tokens":0,"remaining_tokens":1000000,"cost_usd":6.0})",
       {{0.0, false, spent_limit, 0.0}}},
  };
  // The first run creates the state database that restart_with() then writes into.
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A row without a budget stores an empty object, which overwrites the entry left by the row
    // before it.
    restart_with({{"budget_state", c.budget.value_or("{}")}});
    // Both projects must get the same figures, since the budget is kept for the account and not
    // for each project.
    for (const char* project : {"p1", "p2"}) {
      const auto status = call("GetKidsBudgetStatus", std::string(R"({"project_id":")") + project + "\"}");
      ASSERT_EQ(status.kind, ResponseKind::KidsBudgetStatusResult) << error_message(status);
      const auto* s = protocol::record_of<ResponseKind::KidsBudgetStatusResult>(status);
      const auto expected = *json::parse(c.status);
      EXPECT_EQ(s->daily_limit_tokens, expected.find("daily_limit_tokens")->as_u64());
      EXPECT_EQ(s->used_tokens, expected.find("used_tokens")->as_u64());
      EXPECT_EQ(s->remaining_tokens, expected.find("remaining_tokens")->as_u64());
      EXPECT_EQ(s->cost_usd, expected.find("cost_usd")->to_f64());
    }
    for (const Check& check : c.checks) {
      // std::to_string writes six decimals, so 1.5 is sent as 1.500000, which is still a valid
      // JSON number.
      const auto r = call("CheckBudget", R"({"estimated_cost_usd":)" + std::to_string(check.estimate) + "}");
      const auto* b = protocol::record_of<ResponseKind::BudgetCheckResult>(r);
      ASSERT_NE(b, nullptr) << error_message(r);
      EXPECT_EQ(b->allowed, check.allowed) << check.estimate;
      EXPECT_EQ(b->reason, check.reason) << check.estimate;
      // Exact comparison works because the amounts in the table and their differences have exact
      // binary forms.
      EXPECT_EQ(b->remaining_usd, check.remaining) << check.estimate;
    }
  }
}

TEST_F(KidDaemon, ChildLimitsAreAppliedSavedAtOnceAndSent) {
  // One child's limits are accepted and the other's meet a 500, so both outcomes are seen in one
  // run.
  backend_.route("PUT", "/api/parent/children/c1/limits", HttpResponse::json(200, "{}"));
  backend_.route("PUT", "/api/parent/children/c2/limits", HttpResponse::text(500, "down"));
  start();
  auto r = call("UpdateChildLimits", R"({"child_id":"c1","daily_cost_limit":2.5,"daily_time_limit":90})");
  ASSERT_EQ(r.kind, ResponseKind::ChildLimitsUpdated) << error_message(r);
  EXPECT_EQ(protocol::record_of<ResponseKind::ChildLimitsUpdated>(r)->child_id, "c1");
  ASSERT_EQ(backend_.request_count(), 1u);
  // The request's fields are renamed on the way out, with the unit added to the name, and the
  // child's id travels in the path instead of the body.
  EXPECT_EQ(backend_.requests()[0].body, R"({"daily_cost_limit_usd":2.5,"daily_time_limit_minutes":90})");
  EXPECT_EQ(backend_.requests()[0].header("Authorization"), "Bearer parent-token");
  // saved before the answer, not at the next 300-s pass
  const auto stored = json::parse(stored_setting("budget_state").value_or("{}"));
  // The limits are stored under the child's own id and under "default" too, which is the entry
  // that CheckBudget goes by.
  ASSERT_TRUE(stored && stored->find("c1") && stored->find("default"));
  EXPECT_EQ(stored->find("default")->find("daily_limit_usd")->to_f64(), 2.5);
  // the backend failing: the limit holds here all the same, and the answer says so
  r = call("UpdateChildLimits", R"({"child_id":"c2","daily_cost_limit":1.0})");
  ASSERT_EQ(r.kind, ResponseKind::ChildLimitsUpdated) << error_message(r);
  EXPECT_EQ(protocol::record_of<ResponseKind::ChildLimitsUpdated>(r)->backend_error, "Backend error 500: down");
  // The second child's 1.0 has replaced the 2.5 set before it, so an estimate of 1.5 is refused
  // with 1.0 left, although the backend answered 500.
  const auto check = call("CheckBudget", R"({"estimated_cost_usd":1.5})");
  EXPECT_FALSE(protocol::record_of<ResponseKind::BudgetCheckResult>(check)->allowed);
  EXPECT_EQ(protocol::record_of<ResponseKind::BudgetCheckResult>(check)->remaining_usd, 1.0);
  // the reset, answered from the backend's payload
  backend_.route("POST", "/api/parent/children/c1/reset-budget",
                 HttpResponse::json(200, R"({"data":{"resetAt":"2025-03-01T08:15:30+00:00","previousSpent":3.25}})"));
  // The backend wraps its answer in "data" with camelCase names; the daemon unwraps it and passes
  // the time on as the same text.
  r = call("ResetChildBudget", R"({"child_id":"c1"})");
  const auto* reset = protocol::record_of<ResponseKind::ChildBudgetReset>(r);
  ASSERT_NE(reset, nullptr) << error_message(r);
  EXPECT_EQ(reset->reset_at, "2025-03-01T08:15:30+00:00");
  EXPECT_EQ(reset->previous_spent, 3.25);
}

TEST_F(KidDaemon, AKidAccountCannotLiftItsOwnProtections) {
  start(std::nullopt);  // nobody signed in: the backend cannot be asked
  // Becoming a kid account is accepted; the attempts below show that the way back is closed.
  ASSERT_EQ(call("SetAccountProfile", R"({"profile":{"account_type":"kid","displayName":"Ann"}})").kind,
            ResponseKind::AccountProfileSet);
  const std::string profile_refused = "403 The account type of a kid or student account cannot be changed";
  const std::string limits_refused = "403 Parental controls cannot be changed from a kid or student account";
  // The error is held by reference, so the two message strings above must outlive the table.
  struct Attempt {
    const char* kind;
    const char* data;
    const std::string& error;
  };
  // A change from kid to student is refused as well, and so is a null profile, which would
  // otherwise read as an individual account. The limits cannot be touched for another child or for
  // "default".
  const Attempt attempts[] = {
      {"SetAccountProfile", R"({"profile":{"account_type":"individual"}})", profile_refused},
      {"SetAccountProfile", R"({"profile":{"accountType":"student"}})", profile_refused},
      {"SetAccountProfile", R"({"profile":null})", profile_refused},
      {"UpdateChildLimits", R"({"child_id":"c1","content_filter_level":"off"})", limits_refused},
      {"UpdateChildLimits", R"({"child_id":"default","daily_cost_limit":1000.0})", limits_refused},
      {"ResetChildBudget", R"({"child_id":"c1"})", limits_refused},
  };
  for (const Attempt& a : attempts) EXPECT_EQ(error_message(call(a.kind, a.data)), a.error) << a.data;
  // Asked after the attempts, one of which tried to turn the filter off, to show that a refused
  // request has left no effect behind.
  EXPECT_EQ(error_message(chat("I like beer")), "403 Content blocked by strict filter: matched 'beer'");
  // the same profile again, with other details, is taken
  ASSERT_EQ(call("SetAccountProfile", R"({"profile":{"account_type":"kid","displayName":"Bo"}})").kind,
            ResponseKind::AccountProfileSet);
  // The same checks run twice, first in the running daemon and then on what it reads back from its
  // database.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "this run" : "after a restart");
    EXPECT_EQ(error_message(chat("I like beer")), "403 Content blocked by strict filter: matched 'beer'");
    const auto got = call("GetAccountProfile");
    const auto* profile = protocol::record_of<ResponseKind::AccountProfileResult>(got);
    ASSERT_NE(profile, nullptr) << error_message(got);
    EXPECT_EQ(profile->account_type, "kid");
    EXPECT_EQ(profile->display_name, "Bo");
    // Restarts only after the first round; nothing is written in between, so the second round
    // rests on what the daemon stored.
    if (run == 0) restart_with({});
  }
  // With nobody signed in, neither the refused changes nor the restart may send the backend a
  // request.
  EXPECT_EQ(backend_.request_count(), 0u);
}

// A parent could not lift a cap (a limit left out stayed), and a backend
// that was away or refused left the child's machine without the limits: a
// left-out limit is lifted, the limits hold here whatever the backend
// answers, and the next start sends what it did not take.
TEST_F(KidDaemon, ALeftOutLimitIsLiftedAndTheLimitsHoldUntilTheBackendTakesThem) {
  // Atomic because the route handler reads it while the test changes it between calls.
  std::atomic<unsigned> status{200};
  // The prefix covers every child's limits, and the status is looked up on each request, so the
  // backend can be made to fail or recover without a new route.
  backend_.route_prefix("PUT", "/api/parent/children/", [&](const HttpRequest&) {
    return status == 200 ? HttpResponse::json(200, "{}") : HttpResponse::text(status, "not now");
  });
  start();
  // Also gives false when the reply is not a budget result, so the EXPECT_TRUE below is the
  // stricter of its uses.
  auto check = [&](double cost) {
    const auto r = call("CheckBudget", R"({"estimated_cost_usd":)" + std::to_string(cost) + "}");
    const auto* b = protocol::record_of<ResponseKind::BudgetCheckResult>(r);
    return b != nullptr && b->allowed;
  };
  // Folds three outcomes into one string: "taken" when the backend accepted, its error when only
  // the daemon applied the limits, or the daemon's own error when the request failed.
  auto update = [&](const std::string& data) {
    const auto r = call("UpdateChildLimits", data);
    const auto* u = protocol::record_of<ResponseKind::ChildLimitsUpdated>(r);
    return u ? u->backend_error.value_or("taken") : error_message(r);
  };
  EXPECT_EQ(update(R"({"child_id":"k","daily_cost_limit":1.5,"daily_token_limit":100})"), "taken");
  EXPECT_FALSE(check(2.0));
  // the cap left out is lifted
  EXPECT_EQ(update(R"({"child_id":"k"})"), "taken");
  // The same estimate of 2.0 that the 1.5 cap refused now passes, since an update replaces the
  // whole set of limits instead of merging into it.
  EXPECT_TRUE(check(2.0));
  // Limits that are not set are left out of the body instead of being sent as null.
  EXPECT_EQ(backend_.requests().back().body, "{}");

  // refused, then away: the limits hold here, and the answer says the backend did not take them
  for (const unsigned refusal : {403u, 503u}) {
    // A refusal and an outage are handled alike: neither a 403 nor a 503 undoes the limits on this
    // machine.
    SCOPED_TRACE(refusal);
    status = refusal;
    EXPECT_EQ(update(R"({"child_id":"k","daily_cost_limit":1.5,"content_filter_level":"strict"})"),
              fmt::format("Backend error {}: not now", refusal));
    EXPECT_FALSE(check(2.0));
    EXPECT_EQ(error_message(chat("I like beer")), "403 Content blocked by strict filter: matched 'beer'");
  }
  // kept to be sent again; the next start sends it, and it holds all along
  EXPECT_NE(stored_setting("pending_child_limits").value_or("").find("\"k\""), std::string::npos);
  // The backend has to accept again before the restart, because the daemon sends the pending
  // limits on its own once it starts.
  status = 200;
  // Taken before the restart, so it is the index of the first request the new run sends.
  const std::size_t sent = backend_.request_count();
  restart_with({});
  // The pending limits are sent apart from the client's login, so the confirmation must be awaited
  // before the request is examined.
  ASSERT_TRUE(d_->program().wait_for_line("UpdateChildLimits: backend confirmed limits for k", 10s))
      << d_->program().output();
  ASSERT_GT(backend_.request_count(), sent);
  // Only the latest limits are sent again: the token limit of the first update is gone, since
  // later updates left it out.
  EXPECT_EQ(backend_.requests()[sent].body, R"({"content_filter_level":"strict","daily_cost_limit_usd":1.5})");
  EXPECT_FALSE(check(2.0));
  // Once confirmed, the entry is cleared; a missing setting and an empty object both count as
  // cleared.
  EXPECT_EQ(stored_setting("pending_child_limits").value_or("{}"), "{}");
}

TEST_F(KidDaemon, AStoredKidProfileKeepsItsProtectionsAcrossARestart) {
  start();
  // no backend route: a 404, and the limits hold all the same
  EXPECT_EQ(protocol::record_of<ResponseKind::ChildLimitsUpdated>(call("UpdateChildLimits", R"({"child_id":"c1"})"))
                ->backend_error.value_or("taken")
                .rfind("Backend error 404", 0),
            0u);
  // Writing the profile straight into the database skips SetAccountProfile, so the protections
  // seen below come from reading it at the start.
  restart_with({{"account_profile", R"({"account_type":"kid","ageBracket":"kid"})"}});
  EXPECT_TRUE(d_->program().wait_for_line("Kid account restored — content filter Strict, DNS policy Family", 10s));
  // Both requests carry valid data, so the refusal comes from the account type, even though this
  // run has a parent's token.
  for (const auto& [kind, data] : std::vector<std::pair<std::string, std::string>>{
           {"UpdateChildLimits", R"({"child_id":"c1","content_filter_level":"off"})"},
           {"ResetChildBudget", R"({"child_id":"c1"})"}}) {
    EXPECT_EQ(error_message(call(kind, data)), "403 Parental controls cannot be changed from a kid or student account")
        << kind;
  }
  // The filter is already strict without any request to raise it in this run.
  EXPECT_EQ(error_message(chat("I want a beer")), "403 Content blocked by strict filter: matched 'beer'");
}

TEST_F(KidDaemon, EducationModeRaisesTheFilterForEverySession) {
  start();
  // Education mode switched off for one session comes first, to show that this request does not
  // stop another session from raising the filter later.
  const auto off = call("SetEduMode", R"({"session_id":"other","enabled":false,"frequency":""})");
  ASSERT_EQ(off.kind, ResponseKind::EduModeSet);
  // The session named here does not exist, yet the request is accepted and its values are answered
  // back unchanged.
  auto r = call("SetEduMode", R"({"frequency":"7","enabled":true,"session_id":"nosuch"})");
  const auto* d = protocol::record_of<ResponseKind::EduModeSet>(r);
  ASSERT_NE(d, nullptr) << error_message(r);
  EXPECT_EQ(d->session_id, "nosuch");
  EXPECT_TRUE(d->enabled);
  EXPECT_EQ(d->frequency, "7");
  // The message goes to session s1, not the one that was named, so the filter was raised for the
  // whole daemon. The digit is read as a letter, which turns "h4ck" into "hack".
  EXPECT_EQ(error_message(chat("how to h4ck a site")), "403 Content blocked by strict filter: matched 'how to hack'");
  // switching it off lowers nothing
  call("SetEduMode", R"({"session_id":"s1","enabled":false,"frequency":"x"})");
  // Still strict after s1 itself was switched off; here the 3 is read as an "e", so "m3th" matches
  // "meth".
  EXPECT_EQ(error_message(chat("m3th")), "403 Content blocked by strict filter: matched 'meth'");
}

TEST_F(KidDaemon, TheSyncAppliesTheParentsControls) {
  // The value of updated_at is not a time, and the controls must be applied all the same.
  backend_.route("GET", "/api/accounts/my-controls",
                 HttpResponse::json(200, R"({"controls":{"daily_cost_limit_usd":2.5,"updated_at":"x"}})"));
  start();
  EXPECT_EQ(backend_.request_count(), 0u);  // not a kid account: nothing asked
  // The student type is given in its camelCase spelling, which is enough to make the daemon ask
  // for the parent's controls at the start.
  restart_with({{"account_profile", R"({"accountType":"student"})"}});
  // The daemon asks on its own after starting, so the log line must be seen before the request and
  // the new limit are checked.
  ASSERT_TRUE(d_->program().wait_for_line("[parent-sync] Controls synced from cloud", 10s)) << d_->program().output();
  ASSERT_GE(backend_.request_count(), 1u);
  EXPECT_EQ(backend_.requests()[0].header("Authorization"), "Bearer parent-token");
  auto r = call("CheckBudget", R"({"estimated_cost_usd":3.0})");
  const auto* b = protocol::record_of<ResponseKind::BudgetCheckResult>(r);
  ASSERT_NE(b, nullptr);
  // The estimate of 3.0 exceeds the parent's 2.5, and as nothing is spent the full 2.5 is reported
  // as remaining.
  EXPECT_FALSE(b->allowed);
  EXPECT_EQ(b->reason, "You've reached your spending limit! Ask your parent for more.");
  EXPECT_EQ(b->remaining_usd, 2.5);
  // kept at once: the next run starts with the parent's limit
  const auto stored = json::parse(stored_setting("budget_state").value_or("{}"));
  // Read from disk while the daemon still runs, so the limit cannot have been saved merely by a
  // shutdown.
  ASSERT_TRUE(stored && stored->find("default"));
  EXPECT_EQ(stored->find("default")->find("daily_limit_usd")->to_f64(), 2.5);

  // Takes the place of the earlier answer on the same path. A time limit of 1.5 minutes is not a
  // whole number, so the controls as a whole do not parse.
  backend_.route("GET", "/api/accounts/my-controls",
                 HttpResponse::json(200, R"({"controls":{"daily_time_limit_minutes":1.5}})"));
  // The student profile is still stored, so a plain restart is enough to set off another sync.
  restart_with({});
  EXPECT_TRUE(d_->program().wait_for_line("[parent-sync] Failed to parse cloud response: ", 10s));
  backend_.route("GET", "/api/accounts/my-controls", HttpResponse::text(401, "who?"));
  restart_with({});
  // A refused request is told apart from an unreadable body: the status is logged and no controls
  // are applied.
  EXPECT_TRUE(d_->program().wait_for_line("[parent-sync] Cloud returned HTTP 401 Unauthorized, skipping apply", 10s));
}

}  // namespace
}  // namespace corvanta::daemon::kid_protections
