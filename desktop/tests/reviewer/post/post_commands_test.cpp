// reviewer_post_findings through the desktop's command dispatch, on a state
// database in a temporary home seeded with a review and its findings, and
// GitHub as a local stand-in.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "../../app/command_call.h"
#include "corvanta/database/state_database.h"
#include "corvanta/json/parse.h"
#include "corvanta/reviewer/store.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"
#include "reviewer/post/post_commands.h"

namespace corvanta::desktop::reviewer::post {
namespace {

namespace store = corvanta::reviewer::store;
using app::CommandHarness;
using testkit::ScopedEnv;

// The path the command builds for a review of acme/widget with pull request number 5, so it must
// agree with the values job() stores.
constexpr const char* kComments = "/repos/acme/widget/pulls/5/comments";

// Every finding belongs to job "r1", so a test that adds findings seeds that job first. The dedupe
// key is the id, which gives findings with different ids different keys.
store::ReviewerFinding finding(std::string id, std::string file, std::string severity,
                               std::optional<std::string> rule = std::nullopt) {
  store::ReviewerFinding f;
  f.id = std::move(id);
  f.job_id = "r1";
  f.file_path = std::move(file);
  // Start and end differ on purpose: the expected request body carries 4, which tells that the
  // comment is placed on the first line of the range and not the last.
  f.line_start = 4;
  f.line_end = 6;
  f.severity = std::move(severity);
  f.rule_id = std::move(rule);
  f.title = "Title " + f.id;
  f.body_md = "Body of " + f.id;
  f.dedupe_key = f.id;
  f.created_at = "2026-01-01T00:00:00+00:00";
  return f;
}

TEST(CommentBody, MarkerBoldTitleAndBackquotedRule) {
  struct Case {
    std::string severity;
    std::optional<std::string> rule;
    std::string body;
  };
  // Severity is matched by exact case, so "Critical" gets the same blue circle as "nit". A rule
  // that is absent leaves no trace, while an empty one still prints its pair of backquotes.
  const std::vector<Case> cases = {
      {"critical", "sec-1", "\U0001F534 **Title x** `sec-1`\n\nBody of x"},
      {"warning", std::nullopt, "\U0001F7E1 **Title x**\n\nBody of x"},
      {"nit", "", "\U0001F535 **Title x** ``\n\nBody of x"},
      {"Critical", std::nullopt, "\U0001F535 **Title x**\n\nBody of x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.severity);
    EXPECT_EQ(format_comment_body(finding("x", "a.c", c.severity, c.rule)), c.body);
  }
}

// Member order matters here. The directory and the server come first because the environment
// variables are built from their path and URL, and those are set before the harness and the
// database are created. Destruction runs the other way, so the database handle goes before the
// directory it lives in.
struct PostFindings : ::testing::Test {
  testkit::TempDir home;
  testkit::HttpServer github;
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv api_env{"CORVANTA_GITHUB_API_URL", github.url()};
  ScopedEnv pat{"CORVANTA_GITHUB_PAT", "ghp"};
  // GITHUB_TOKEN stands in when the PAT is empty, so the value of the machine running the tests is
  // kept out.
  ScopedEnv gh_token{"GITHUB_TOKEN", std::nullopt};
  // With no limit set, the built-in one applies: a wait of 1 second is accepted, one of 86400
  // seconds is not.
  ScopedEnv max_wait{"CORVANTA_GITHUB_MAX_RETRY_AFTER_SECS", std::nullopt};
  CommandHarness h;
  std::shared_ptr<database::StateDatabase> db = database::StateDatabase::open(home.path() / ".corvanta" / "state.db");

  // The id is copied, not moved, because the trigger is built from it afterwards. An org other
  // than "local" makes a review the command does not find.
  void job(std::string id, std::string org, std::string repo) {
    store::ReviewerJob j;
    j.id = id;
    j.org_id = std::move(org);
    j.repo_full_name = std::move(repo);
    j.pr_number = 5;
    j.pr_head_sha = "h1";
    j.mode = "local";
    j.trigger = "local:" + id;
    j.status = "completed";
    j.created_at = "2026-01-01T00:00:00+00:00";
    store::insert_job(*db, j);
  }
  // A failed ASSERT_TRUE returns from this helper only; the calling test is marked failed but runs
  // on.
  void add(store::ReviewerFinding f) { ASSERT_TRUE(store::insert_finding(*db, f)); }
  // Maps each finding id to its stored comment id, with nullopt for a finding that has not been
  // posted.
  std::map<std::string, std::optional<std::int64_t>> posted_ids(const std::string& job_id = "r1") {
    std::map<std::string, std::optional<std::int64_t>> out;
    for (const auto& f : store::list_job_findings(*db, job_id, "local")) out[f.id] = f.posted_github_comment_id;
    return out;
  }
  // Writes the arguments by hand: "r1" with f1 and f2 gives
  // {"reviewId":"r1","findingIds":["f1","f2"]}, and no ids give an empty array, which differs from
  // a missing key.
  app::Reply post(const std::string& review, const std::vector<std::string>& ids) {
    std::string args = "{\"reviewId\":" + app::json_quote(review) + ",\"findingIds\":[";
    for (std::size_t i = 0; i < ids.size(); ++i) args += (i ? "," : "") + app::json_quote(ids[i]);
    return h.call("reviewer_post_findings", args + "]}");
  }
};

// GitHub's answer to a created comment whose id is `id`.
testkit::HttpResponse created(std::uint64_t id) {
  return testkit::HttpResponse::json(201, "{\"id\":" + std::to_string(id) + "}");
}

TEST_F(PostFindings, ChosenFindingsArePostedOnceAndMarked) {
  job("r1", "local", "acme/widget");
  add(finding("f1", "src/a.c", "critical", "sec"));
  add(finding("f2", "src/b.c", "nit"));
  add(finding("f3", "src/c.c", "warning"));
  db->transaction(
      [](SQLite::Database& c) { c.exec("UPDATE reviewer_findings SET dismissed_by_user = 1 WHERE id = 'f3'"); });
  add(finding("f4", "src/d.c", "warning"));
  store::set_posted_comment_id(*db, "f4", 7);
  add(finding("f5", "src/e.c", "warning"));  // not chosen
  std::uint64_t next = 100;
  github.route("POST", kComments, [&](const testkit::HttpRequest&) { return created(next++); });

  // Six ids lead to two posts: f3 is dismissed, f4 already has comment 7, "unknown" matches no
  // finding and f1 is named twice. Those skipped are not reported as failed.
  app::Reply r = post("r1", {"f2", "f1", "f3", "f4", "unknown", "f1"});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, R"({"posted":2,"failed":[]})");
  ASSERT_EQ(github.request_count(), 2u);
  // the store's order: critical first
  const testkit::HttpRequest first = github.requests()[0];
  EXPECT_EQ(first.header("authorization"), "Bearer ghp");
  // Compared as exact text, so key order counts too. The commit_id is the job's pr_head_sha.
  EXPECT_EQ(first.body,
            "{\"body\":\"\U0001F534 **Title f1** `sec`\\n\\nBody of f1\",\"commit_id\":\"h1\",\"line\":4,"
            "\"path\":\"src/a.c\",\"side\":\"RIGHT\"}");
  EXPECT_NE(github.requests()[1].body.find("\U0001F535 **Title f2**\\n\\n"), std::string::npos);
  using Ids = std::map<std::string, std::optional<std::int64_t>>;
  // Ids 100 and 101 follow the order of posting, not the order of the ids in the call, and f4
  // keeps its 7.
  EXPECT_EQ(posted_ids(), (Ids{{"f1", 100}, {"f2", 101}, {"f3", std::nullopt}, {"f4", 7}, {"f5", std::nullopt}}));

  // a repeated call finds them posted
  r = post("r1", {"f1", "f2"});
  EXPECT_EQ(r.text, R"({"posted":0,"failed":[]})");
  EXPECT_EQ(github.request_count(), 2u);
}

TEST_F(PostFindings, EachFindingFailsOrIsRetriedByGitHubsAnswer) {
  job("r1", "local", "acme/widget");
  // per file, GitHub's answers in turn
  std::map<std::string, std::deque<testkit::HttpResponse>> script;
  auto limited = [](std::string after) {
    testkit::HttpResponse r = testkit::HttpResponse::json(429, R"({"message":"slow down"})");
    r.headers.emplace_back("retry-after", std::move(after));
    return r;
  };
  // Each request takes one answer off the front, so a case must list as many answers as the
  // requests it expects.
  struct Case {
    std::string id;
    std::deque<testkit::HttpResponse> answers;
    std::string failure;  // empty: posted
    std::size_t requests;
  };
  // A rate limit is retried once: a second 429 fails the finding, and a wait that is too long
  // fails it without a retry. The 422 and 502 answers are not retried.
  const std::vector<Case> cases = {
      {"invalid",
       {testkit::HttpResponse::json(422, R"({"message":"line out of range"})")},
       R"(GitHub validation failed: {"message":"line out of range"})",
       1},
      {"retried", {limited("1"), created(9)}, "", 2},
      {"limited twice", {limited("1"), limited("1")}, "GitHub rate limited; retry after 1s", 2},
      {"a day", {limited("86400")}, "GitHub rate limited; retry after 86400s", 1},
      {"server",
       {testkit::HttpResponse::text(502, "bad gateway")},
       "GitHub error: post_inline_comment failed (502 Bad Gateway): bad gateway",
       1},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    add(finding(c.id, c.id + ".c", "warning"));
    script[c.id + ".c"] = c.answers;
    ids.push_back(c.id);
  }
  std::mutex mutex;
  std::map<std::string, std::size_t> seen;
  // Answers are looked up by the file path in the request, so the result does not depend on the
  // order in which findings are posted.
  github.route("POST", kComments, [&](const testkit::HttpRequest& req) {
    const std::string path = json::parse(req.body)->find("path")->as_string();
    std::lock_guard lock(mutex);
    ++seen[path];
    testkit::HttpResponse r = script[path].front();
    script[path].pop_front();
    return r;
  });

  app::Reply r = post("r1", ids);
  // The command succeeds even though four of the five findings fail; failures are told per
  // finding, as pairs of id and message.
  ASSERT_TRUE(r.ok) << r.text;
  json::Value answer = *json::parse(r.text);
  EXPECT_EQ(answer.find("posted")->as_u64(), 1u);
  std::map<std::string, std::string> failed;
  for (const json::Value& pair : answer.find("failed")->as_array())
    failed[pair.as_array()[0].as_string()] = pair.as_array()[1].as_string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(seen[c.id + ".c"], c.requests);
    if (c.failure.empty())
      EXPECT_FALSE(failed.contains(c.id));
    else
      EXPECT_EQ(failed[c.id], c.failure);
  }
  EXPECT_EQ(posted_ids().at("retried"), 9);
}

TEST_F(PostFindings, TheReviewAndItsRepositoryAreCheckedBeforeAnythingIsPosted) {
  job("r1", "local", "acme/widget");
  job("r2", "acme", "acme/widget");
  job("r3", "local", "acmewidget");
  add(finding("f1", "a.c", "nit"));
  struct Case {
    std::string review;
    std::optional<std::string> pat;
    std::optional<std::string> token;
    std::string answer;
    bool ok;
  };
  const std::string no_pat = "GitHub PAT not configured \u2014 set CORVANTA_GITHUB_PAT";
  // No finding is chosen in any row, so an accepted review answers with zero posted. An empty PAT
  // counts as none, and the last three rows set one so that the job or its repository decides the
  // answer.
  const std::vector<Case> cases = {
      {"r1", std::nullopt, std::nullopt, no_pat, false},
      {"r1", "", std::nullopt, no_pat, false},
      {"r1", "", "gh", R"({"posted":0,"failed":[]})", true},
      {"unknown", "p", std::nullopt, "job not found for review_id: unknown", false},
      {"r2", "p", std::nullopt, "job not found for review_id: r2", false},  // not a local review
      {"r3", "p", std::nullopt, "invalid repo_full_name: acmewidget", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.review);
    // These override the fixture's values for one pass of the loop.
    ScopedEnv p("CORVANTA_GITHUB_PAT", c.pat), t("GITHUB_TOKEN", c.token);
    app::Reply r = post(c.review, {});
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.text, c.answer);
  }
  app::Reply missing = h.call("reviewer_post_findings", R"({"reviewId":"r1"})");
  EXPECT_EQ(missing.text,
            "invalid args `findingIds` for command `reviewer_post_findings`: command "
            "reviewer_post_findings missing required key findingIds");
  EXPECT_EQ(github.request_count(), 0u);
}

TEST_F(PostFindings, OwnerAndRepositoryTravelAsPathSegments) {
  // The name is split at its first slash: the owner is "my org" and the rest, "wid get/../x", is
  // one segment. Its slashes become %2F, so the ".." cannot climb to another path.
  job("r1", "local", "my org/wid get/../x");
  add(finding("f1", "a.c", "nit"));
  github.route_prefix("POST", "/repos/", [](const testkit::HttpRequest&) { return created(1); });
  app::Reply r = post("r1", {"f1"});
  EXPECT_EQ(r.text, R"({"posted":1,"failed":[]})");
  ASSERT_EQ(github.request_count(), 1u);
  EXPECT_EQ(github.requests()[0].target, "/repos/my%20org/wid%20get%2F..%2Fx/pulls/5/comments");
}

TEST_F(PostFindings, TwoCallsAtOnceTakeTurnsAndPostEachFindingOnce) {
  job("r1", "local", "acme/widget");
  for (const char* id : {"f1", "f2", "f3"}) add(finding(id, std::string(id) + ".c", "nit"));
  // The first comment is answered when a second request comes in, or after
  // a second: a second call that does not wait its turn posts meanwhile.
  std::atomic<std::uint64_t> next{1};
  github.route_stream("POST", kComments, {{"Content-Type", "application/json"}},
                      [&](const testkit::HttpRequest&, testkit::HttpStream& out) {
                        const std::uint64_t id = next++;
                        // Either outcome is fine, so the result is dropped. When the calls take
                        // turns, the wait runs its full second.
                        if (id == 1) (void)github.wait_for_requests(2, std::chrono::seconds(1));
                        out.send("{\"id\":" + std::to_string(id) + "}");
                        out.close();
                      });
  // The async policy forces a thread of its own; a deferred call would start only at get(), after
  // the first had finished.
  auto second = std::async(std::launch::async, [&] { return post("r1", {"f1", "f2", "f3"}); });
  app::Reply first = post("r1", {"f1", "f2", "f3"});
  app::Reply other = second.get();
  ASSERT_TRUE(first.ok && other.ok) << first.text << other.text;
  // Which call goes first is not fixed, so only the sum is checked.
  EXPECT_EQ(json::parse(first.text)->find("posted")->as_u64() + json::parse(other.text)->find("posted")->as_u64(), 3u);
  EXPECT_EQ(github.request_count(), 3u);
  for (const auto& [id, comment] : posted_ids()) EXPECT_TRUE(comment.has_value()) << id;
}

}  // namespace
}  // namespace corvanta::desktop::reviewer::post
