// The review job commands through the desktop's command dispatch, on a state
// database in a temporary home seeded with jobs, and a local review run
// against GitHub and LLM stand-ins cancelled while it reviews.

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "../../app/command_call.h"
#include "corvanta/database/state_database.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/reviewer/store.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::desktop::reviewer::cloud {
namespace {

namespace store = corvanta::reviewer::store;
using app::CommandHarness;
using testkit::ScopedEnv;

struct CloudJobs : ::testing::Test {
  testkit::TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  CommandHarness h;

  std::filesystem::path db_path() const { return home.path() / ".corvanta" / "state.db"; }

  // Jobs "<prefix>-<i>" of the organisation, created one second apart, in
  // one transaction (the state database's schema comes from its opener).
  void seed(std::string_view org, std::string_view prefix, int count) {
    (void)database::StateDatabase::open(db_path());
    SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
    SQLite::Transaction tx(db);
    SQLite::Statement q(db,
                        "INSERT INTO reviewer_jobs (id, org_id, repo_full_name, pr_number, pr_head_sha, mode, "
                        "trigger, status, created_at) VALUES (?1, ?2, 'acme/widget', ?3, 'sha', 'local', ?1, "
                        "'completed', ?4)");
    for (int i = 0; i < count; ++i) {
      q.bind(1, fmt::format("{}-{}", prefix, i));
      q.bind(2, std::string(org));
      q.bind(3, i);
      q.bind(4, fmt::format("2026-01-01T{:02}:{:02}:{:02}+00:00", i / 3600, i / 60 % 60, i % 60));
      q.exec();
      q.reset();
    }
    tx.commit();
  }
  void insert(const store::ReviewerJob& job) { store::insert_job(*database::StateDatabase::open(db_path()), job); }

  std::vector<std::string> ids(const app::Reply& r) {
    EXPECT_TRUE(r.ok) << r.text;
    std::vector<std::string> out;
    if (!r.ok) return out;
    const json::Value jobs = *json::parse(r.text);
    for (const json::Value& job : jobs.as_array()) out.push_back(job.find("id")->as_string());
    return out;
  }
};

// A completed job of the organisation; the test sets what it looks at.
store::ReviewerJob job(std::string id, std::string org) {
  store::ReviewerJob j;
  j.id = id;
  j.org_id = std::move(org);
  j.repo_full_name = "acme/widget";
  j.pr_number = 1;
  j.pr_head_sha = "h";
  j.mode = "local";
  j.trigger = "local:" + id;
  j.status = "completed";
  j.created_at = "2026-01-01T00:00:00+00:00";
  return j;
}

std::vector<std::string> range(std::string_view prefix, int from, int down_to) {
  std::vector<std::string> out;
  for (int i = from; i >= down_to; --i) out.push_back(fmt::format("{}-{}", prefix, i));
  return out;
}

TEST_F(CloudJobs, ListingPagesThroughTheOrganisationsJobsNewestFirst) {
  seed("acme", "a", 25);
  seed("other", "o", 2);
  struct Case {
    std::string args;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {R"({"orgId":"acme"})", range("a", 24, 5)},
      {R"({"orgId":"acme","limit":null,"offset":null})", range("a", 24, 5)},
      {R"({"orgId":"acme","limit":5,"offset":5})", range("a", 19, 15)},
      {R"({"orgId":"acme","limit":0})", {}},
      {R"({"orgId":"acme","limit":-1})", range("a", 24, 0)},
      {R"({"orgId":"acme","limit":-1,"offset":23})", range("a", 1, 0)},
      {R"({"orgId":"nobody"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(ids(h.call("reviewer_list_cloud_jobs", c.args)), c.ids);
  }
  struct Refused {
    std::string args;
    std::string error;
  };
  const std::vector<Refused> refused = {
      {R"({"orgId":"acme","limit":2.5})", "invalid args `limit` for command `reviewer_list_cloud_jobs`: invalid type: "},
      {R"({"orgId":"acme","limit":"5"})", "invalid args `limit` for command `reviewer_list_cloud_jobs`: invalid type: "},
      {R"({"limit":5})",
       "invalid args `orgId` for command `reviewer_list_cloud_jobs`: command "
       "reviewer_list_cloud_jobs missing required key orgId"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.args);
    app::Reply r = h.call("reviewer_list_cloud_jobs", c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text.rfind(c.error, 0), 0u) << r.text;
  }
}

TEST_F(CloudJobs, AnEmptyOrganisationIsRefusedBeforeTheDatabaseIsOpened) {
  for (auto [command, args] : {std::pair{"reviewer_list_cloud_jobs", R"({"orgId":""})"},
                               std::pair{"reviewer_get_cloud_job", R"({"id":"x","orgId":""})"},
                               std::pair{"reviewer_cancel_cloud_job", R"({"id":"x","orgId":""})"}}) {
    app::Reply r = h.call(command, args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "org_id must not be empty") << command;
  }
  EXPECT_FALSE(std::filesystem::exists(db_path()));
}

TEST_F(CloudJobs, AJobIsAnsweredWithEveryColumnInOrder) {
  store::ReviewerJob bare = job("bare", "acme");
  bare.pr_number = 7;
  bare.status = "queued";
  bare.cost_usd = 3;
  bare.created_at = "2026-01-02T00:00:00+00:00";
  insert(bare);
  store::ReviewerJob full = job("full", "acme");
  full.user_id = "u\"1";
  full.pr_number = 9007199254740993;
  full.pr_head_sha = "h2";
  full.mode = "cloud";
  full.status = "failed";
  full.started_at = "s";
  full.finished_at = "f";
  full.cost_usd = 0.1;
  full.tokens_in = 12;
  full.tokens_out = 34;
  full.error_code = "E";
  full.error_message = "m";
  full.plan_id = "p";
  insert(full);
  app::Reply r = h.call("reviewer_get_cloud_job", R"({"id":"bare","orgId":"acme"})");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text,
            R"({"id":"bare","orgId":"acme","userId":null,"repoFullName":"acme/widget","prNumber":7,"prHeadSha":"h",)"
            R"("mode":"local","trigger":"local:bare","status":"queued","startedAt":null,"finishedAt":null,"costUsd":3.0,)"
            R"("tokensIn":0,"tokensOut":0,"errorCode":null,"errorMessage":null,"planId":null,)"
            R"("createdAt":"2026-01-02T00:00:00+00:00"})");
  r = h.call("reviewer_list_cloud_jobs", R"({"orgId":"acme"})");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(
      r.text.substr(r.text.find("},{") + 2),
      R"({"id":"full","orgId":"acme","userId":"u\"1","repoFullName":"acme/widget","prNumber":9007199254740993,)"
      R"("prHeadSha":"h2","mode":"cloud","trigger":"local:full","status":"failed","startedAt":"s","finishedAt":"f",)"
      R"("costUsd":0.1,"tokensIn":12,"tokensOut":34,"errorCode":"E","errorMessage":"m","planId":"p",)"
      R"("createdAt":"2026-01-01T00:00:00+00:00"}])");
}

TEST_F(CloudJobs, OnlyTheOrganisationsThousandNewestJobsAreFound) {
  seed("acme", "a", 1001);
  seed("other", "o", 1);
  struct Case {
    const char* command;
    std::string id;
    std::string org;
    bool found;
  };
  const std::vector<Case> cases = {
      {"reviewer_get_cloud_job", "a-1", "acme", true},
      {"reviewer_get_cloud_job", "a-0", "acme", false},  // the 1001st newest
      {"reviewer_cancel_cloud_job", "a-0", "acme", false},
      {"reviewer_get_cloud_job", "o-0", "acme", false},  // another organisation's
      {"reviewer_cancel_cloud_job", "o-0", "acme", false},
      {"reviewer_get_cloud_job", "", "acme", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.id);
    app::Reply r = h.call(c.command, "{\"id\":" + app::json_quote(c.id) + ",\"orgId\":" + app::json_quote(c.org) + "}");
    EXPECT_EQ(r.ok, c.found) << r.text;
    if (!c.found) {
      EXPECT_EQ(r.text, "job not found");
    }
  }
  EXPECT_EQ(ids(h.call("reviewer_list_cloud_jobs", R"({"orgId":"acme","limit":2000,"offset":1000})")),
            std::vector<std::string>{"a-0"});
  // what was not found was left as it was
  app::Reply other = h.call("reviewer_get_cloud_job", R"({"id":"o-0","orgId":"other"})");
  EXPECT_NE(other.text.find(R"("status":"completed")"), std::string::npos) << other.text;
}

TEST_F(CloudJobs, CancellingKeepsWhatTheJobSpent) {
  store::ReviewerJob spent = job("j1", "acme");
  spent.started_at = "2026-01-01T00:00:00+00:00";
  spent.finished_at = "2026-01-01T00:01:00+00:00";
  spent.cost_usd = 0.42;
  spent.tokens_in = 1000;
  spent.tokens_out = 50;
  insert(spent);
  for (int round = 0; round < 2; ++round) {  // a second cancel succeeds alike
    app::Reply r = h.call("reviewer_cancel_cloud_job", R"({"id":"j1","orgId":"acme"})");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, R"({"jobId":"j1","status":"cancelled"})");
  }
  app::Reply r = h.call("reviewer_get_cloud_job", R"({"id":"j1","orgId":"acme"})");
  ASSERT_TRUE(r.ok) << r.text;
  json::Value job = *json::parse(r.text);
  EXPECT_EQ(job.find("status")->as_string(), "cancelled");
  EXPECT_EQ(job.find("costUsd")->as_f64(), 0.42);
  EXPECT_EQ(job.find("tokensIn")->to_f64(), 1000);
  EXPECT_EQ(job.find("tokensOut")->to_f64(), 50);
  EXPECT_EQ(job.find("errorCode")->as_string(), "CANCELLED_BY_USER");
  EXPECT_EQ(job.find("errorMessage")->as_string(), "Cancelled via app");
  EXPECT_EQ(job.find("startedAt")->as_string(), "2026-01-01T00:00:00+00:00");
  const std::string finished = job.find("finishedAt")->as_string();
  EXPECT_TRUE(finished.ends_with("+00:00")) << finished;
  EXPECT_NE(finished, "2026-01-01T00:01:00+00:00");
}

// An Anthropic answer with no findings.
testkit::HttpResponse no_findings() {
  return testkit::HttpResponse::json(
      200, R"({"id":"m","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":"[]"}],)"
           R"("stop_reason":"end_turn","usage":{"input_tokens":10,"output_tokens":5}})");
}

TEST_F(CloudJobs, CancellingARunningLocalReviewStopsItBeforeItsNextFile) {
  testkit::HttpServer github, llm;
  ScopedEnv api{"CORVANTA_GITHUB_API_URL", github.url()}, host{"CORVANTA_GITHUB_HOST", std::nullopt},
      llm_url{"ANTHROPIC_BASE_URL", llm.url()}, key{"ANTHROPIC_API_KEY", "sk-ant"},
      openai{"OPENAI_API_KEY", std::nullopt}, pat{"CORVANTA_GITHUB_PAT", "ghp"};
  github.route("GET", "/repos/acme/widget/pulls/5",
               testkit::HttpResponse::json(200, R"({"title":"T","head":{"sha":"h1"},"base":{"sha":"b1"}})"));
  std::string files = "[";
  for (int i = 0; i < 3; ++i)
    files += fmt::format(R"({}{{"filename":"f{}.c","status":"modified","additions":1,"deletions":1,)"
                         R"("patch":"@@ -1 +1 @@\n-a\n+b"}})",
                         i ? "," : "", i);
  github.route("GET", "/repos/acme/widget/pulls/5/files", testkit::HttpResponse::json(200, files + "]"));
  // the first file's review is held until the job has been cancelled
  std::promise<void> cancelled;
  std::shared_future<void> released = cancelled.get_future().share();
  llm.route("POST", "/v1/messages", [released](const testkit::HttpRequest&) {
    released.wait_for(std::chrono::seconds(30));
    return no_findings();
  });

  app::Reply started = h.call("reviewer_run_local", R"({"prUrl":"https://github.com/acme/widget/pull/5"})");
  ASSERT_TRUE(started.ok) << started.text;
  const std::string id = json::parse(started.text)->as_string();
  ASSERT_TRUE(llm.wait_for_requests(1));
  app::Reply r = h.call("reviewer_cancel_cloud_job", "{\"id\":" + app::json_quote(id) + ",\"orgId\":\"local\"}");
  cancelled.set_value();
  ASSERT_TRUE(r.ok) << r.text;

  ASSERT_TRUE(h.app.wait_for_event("reviewer:error"));
  EXPECT_FALSE(h.app.wait_for_event("reviewer:complete", 1, std::chrono::milliseconds(0)));
  EXPECT_EQ(llm.request_count(), 1u);
  app::Reply job = h.call("reviewer_get_cloud_job", "{\"id\":" + app::json_quote(id) + ",\"orgId\":\"local\"}");
  ASSERT_TRUE(job.ok) << job.text;
  EXPECT_EQ(json::parse(job.text)->find("status")->as_string(), "cancelled");
  // the run ended with the tokens of the one file it reviewed
  EXPECT_EQ(json::parse(job.text)->find("tokensIn")->to_f64(), 10);
}

}  // namespace
}  // namespace corvanta::desktop::reviewer::cloud
