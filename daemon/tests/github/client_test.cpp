// The GitHub client against a stand-in GitHub on 127.0.0.1 that answers in
// the REST API's JSON: the address and headers of each operation, the
// answer rule's three failure texts, the limits, and the records' readers.

#include "github/client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::daemon::github {
namespace {

using testkit::HttpResponse;

const char* kPull = R"({"number":7,"title":"Add it","body":null,"state":"open","draft":true,
  "html_url":"https://github.com/acme/widget/pull/7","head":{"ref":"feature","sha":"abc","repo":{"id":1}},
  "base":{"ref":"main","sha":"def"},"created_at":"2024-05-01T14:34:56+02:00","updated_at":"2024-05-01T12:34:56.5Z",
  "mergeable":null,"user":{"login":"octo"}})";

std::string check_runs(int n) {
  std::string runs;
  for (int i = 0; i < n; ++i) {
    if (i > 0) runs += ',';
    runs += R"({"id":)" + std::to_string(i) + R"(,"name":"c)" + std::to_string(i) +
            R"(","status":"completed","conclusion":"success","html_url":null,"output":{"title":null,"summary":null}})";
  }
  return R"({"total_count":)" + std::to_string(n) + R"(,"check_runs":[)" + runs + "]}";
}

class GitHubClientTest : public ::testing::Test {
 protected:
  GitHubClientTest() : api_(kApiUrlVariable, server_.url() + "/") {}

  testkit::HttpServer server_;
  testkit::ScopedEnv api_;  // with a trailing "/", which the client drops
};

TEST_F(GitHubClientTest, EveryOperationAsksItsPathWithTheFourHeaders) {
  server_.route("GET", "/repos/acme/widget/pulls", HttpResponse::json(200, std::string("[") + kPull + "]"));
  server_.route("GET", "/repos/acme/widget/pulls/7", HttpResponse::json(200, kPull));
  server_.route(
      "GET", "/user/repos",
      HttpResponse::json(200, R"([{"full_name":"a/b","default_branch":"main","private":false,"html_url":"u"}])"));
  // a stand-in that pages like GitHub: at most per_page of its 130 runs
  server_.route("GET", "/repos/acme/widget/commits/abc/check-runs", [](const testkit::HttpRequest& r) {
    return HttpResponse::json(200, check_runs(r.target.find("per_page=100") != std::string::npos ? 100 : 130));
  });
  server_.route("GET", "/repos/acme/widget/issues", HttpResponse::json(200, "[]"));
  server_.route(
      "GET", "/repos/acme/widget/issues/3",
      HttpResponse::json(200, R"({"number":3,"title":"T","state":"open","labels":[],"created_at":"2024-05-01T12:34:56Z",
                  "updated_at":"2024-05-01T12:34:56Z","html_url":"u"})"));

  const GitHubClient client = new_client("tok");
  auto prs = list_open_prs(client, "acme", "widget");
  ASSERT_TRUE(prs) << prs.error;
  ASSERT_EQ(prs.value->size(), 1u);
  EXPECT_EQ((*prs.value)[0].head.sha, "abc");
  EXPECT_TRUE((*prs.value)[0].draft);
  EXPECT_FALSE((*prs.value)[0].mergeable.has_value());
  // +02:00 is read into UTC: the same instant as the Z form
  EXPECT_EQ(format_time((*prs.value)[0].created_at), "2024-05-01T12:34:56Z");
  EXPECT_EQ(format_time((*prs.value)[0].updated_at), "2024-05-01T12:34:56.500Z");
  ASSERT_TRUE(get_pull_request(client, "acme", "widget", 7));
  ASSERT_TRUE(list_user_repos(client, 1, 1));
  auto runs = get_check_runs(client, "acme", "widget", "abc");
  ASSERT_TRUE(runs) << runs.error;
  EXPECT_EQ(runs.value->size(), 100u);
  ASSERT_TRUE(list_issues(client, "acme", "widget", "closed"));
  ASSERT_TRUE(get_issue(client, "acme", "widget", 3));

  const std::vector<std::string> targets = {
      "/repos/acme/widget/pulls?state=open&per_page=30",
      "/repos/acme/widget/pulls/7",
      "/user/repos?page=1&per_page=1&sort=updated&direction=desc",
      "/repos/acme/widget/commits/abc/check-runs?per_page=100",
      "/repos/acme/widget/issues?state=closed&page=1&per_page=50",
      "/repos/acme/widget/issues/3",
  };
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    SCOPED_TRACE(targets[i]);
    EXPECT_EQ(requests[i].target, targets[i]);
    EXPECT_EQ(requests[i].header("Authorization"), "Bearer tok");
    EXPECT_EQ(requests[i].header("Accept"), "application/vnd.github+json");
    EXPECT_EQ(requests[i].header("User-Agent"), "Corvanta-Desktop");
    EXPECT_EQ(requests[i].header("X-GitHub-Api-Version"), "2022-11-28");
  }
}

TEST_F(GitHubClientTest, OutsideTextEntersThePathAsOneEncodedSegment) {
  server_.route_prefix("", "/", [](const testkit::HttpRequest&) { return HttpResponse::json(200, "[]"); });
  const GitHubClient client = new_client("tok");
  (void)list_open_prs(client, "..", "a/b?c");
  (void)list_issues(client, "acme", "widget", "open&per_page=1000");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/repos/%2E%2E/a%2Fb%3Fc/pulls?state=open&per_page=30");
  EXPECT_EQ(requests[1].target, "/repos/acme/widget/issues?state=open%26per_page%3D1000&page=1&per_page=50");
}

TEST_F(GitHubClientTest, TheAnswerRuleNamesEachFailure) {
  server_.route("GET", "/repos/a/b/pulls/1", HttpResponse::json(401, R"({"message":"Bad credentials"})"));
  server_.route("GET", "/repos/a/b/pulls/2", HttpResponse::json(200, R"({"number":2})"));
  server_.route("GET", "/repos/a/b/pulls/3", HttpResponse::json(599, "odd"));
  server_.route("GET", "/repos/a/b/commits/s/check-runs", HttpResponse::json(200, "[]"));
  const GitHubClient client = new_client("tok");
  EXPECT_EQ(get_pull_request(client, "a", "b", 1).error,
            R"(GitHub API error 401 Unauthorized: {"message":"Bad credentials"})");
  EXPECT_EQ(get_pull_request(client, "a", "b", 2).error,
            "Failed to parse GitHub response: missing field `title` at line 1 column 12");
  EXPECT_EQ(get_pull_request(client, "a", "b", 3).error, "GitHub API error 599 <unknown status code>: odd");
  EXPECT_EQ(
      get_check_runs(client, "a", "b", "s").error,
      "Failed to parse GitHub check runs: invalid length 0, expected struct CheckRunsResponse with 2 elements at line 1 column 2");

  GitHubClient bad = new_client("tok\r\nX-Injected: 1");
  EXPECT_EQ(get_pull_request(bad, "a", "b", 1).error, "GitHub API request failed: token is not a valid header value");
  EXPECT_EQ(server_.request_count(), 4u);  // the bad token sent nothing
}

TEST_F(GitHubClientTest, AGitHubThatNeverAnswersEndsAtTheTotalLimit) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  server_.route_stream("GET", "/repos/a/b/pulls/1", {{"Content-Type", "application/json"}},
                       [&](const testkit::HttpRequest&, testkit::HttpStream&) {
                         std::unique_lock lock(m);
                         cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; });
                       });
  const GitHubClient client = new_client("tok", Limits{std::chrono::seconds(1), std::chrono::seconds(1)});
  auto r = get_pull_request(client, "a", "b", 1);
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  // the handler reaches this test's locals: it must not start or run after them
  server_.stop();
  EXPECT_FALSE(r);
  EXPECT_TRUE(r.error.starts_with("GitHub API request failed: ")) << r.error;
}

TEST_F(GitHubClientTest, NoRedirectIsFollowed) {
  server_.route("GET", "/repos/a/b/pulls/1", HttpResponse{302, {{"Location", "/elsewhere"}}, ""});
  server_.route("GET", "/elsewhere", HttpResponse::json(200, kPull));
  EXPECT_EQ(get_pull_request(new_client("tok"), "a", "b", 1).error, "GitHub API error 302 Found: ");
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST(GitHubSettings, BaseAddressAndHostAreReadAtEachCall) {
  {
    testkit::ScopedEnv api(kApiUrlVariable, std::nullopt);
    testkit::ScopedEnv host(kWebHostVariable, std::nullopt);
    EXPECT_EQ(api_base_url(), "https://api.github.com");
    EXPECT_EQ(web_host(), "github.com");
  }
  testkit::ScopedEnv api(kApiUrlVariable, "http://127.0.0.1:9/api/v3//");
  testkit::ScopedEnv host(kWebHostVariable, "ghe.example");
  EXPECT_EQ(api_base_url(), "http://127.0.0.1:9/api/v3");
  EXPECT_EQ(web_host(), "ghe.example");
}

// The readers' edge cases: what reads, and the reader's words for what does not.
TEST(GitHubRecords, ReadersAcceptAndRefuseAsGitHubsShapesRequire) {
  const std::string issue_tail =
      R"("created_at":"2024-05-01T12:34:56Z","updated_at":"2024-05-01T12:34:56Z","html_url":"u"})";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: reads
  };
  const std::vector<Case> issues = {
      {"unknown members skipped",
       R"({"id":9,"user":{"a":[1,{}]},"number":1,"title":"t","state":"open","labels":[],)" + issue_tail, ""},
      {"null assignee and body",
       R"({"number":1,"title":"t","body":null,"assignee":null,"state":"open","labels":[],)" + issue_tail, ""},
      {"no labels", R"({"number":1,"title":"t","state":"open",)" + issue_tail,
       "missing field `labels` at line 1 column 126"},
      {"assignee without avatar",
       R"({"number":1,"title":"t","state":"open","labels":[],"assignee":{"login":"x"},)" + issue_tail,
       "missing field `avatar_url` at line 1 column 75"},
      {"label without color",
       R"({"number":1,"title":"t","state":"open","labels":[{"name":"bug","description":null}],)" + issue_tail,
       "missing field `color` at line 1 column 82"},
      {"negative number", R"({"number":-1,"title":"t","state":"open","labels":[],)" + issue_tail,
       "invalid value: integer `-1`, expected u64 at line 1 column 12"},
      {"fraction", R"({"number":1.5,"title":"t","state":"open","labels":[],)" + issue_tail,
       "invalid type: floating point `1.5`, expected u64 at line 1 column 13"},
      {"number as text", R"({"number":"12","title":"t","state":"open","labels":[],)" + issue_tail,
       "invalid type: string \"12\", expected u64 at line 1 column 14"},
      {"largest number", R"({"number":18446744073709551615,"title":"t","state":"open","labels":[],)" + issue_tail, ""},
      {"bare date",
       R"({"number":1,"title":"t","state":"open","labels":[],"created_at":"2024-05-01","updated_at":"2024-05-01T12:34:56Z","html_url":"u"})",
       "premature end of input at line 1 column 76"},
  };
  for (const Case& c : issues) {
    SCOPED_TRACE(c.name);
    auto r = read_issue(c.text);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.value.has_value(), c.error.empty());
  }
  // one element that does not read fails the whole list
  auto list = read_issues(R"([{"number":1,"title":"t","state":"open","labels":[],)" + issue_tail + R"(,{"number":2}])");
  EXPECT_FALSE(list);
  EXPECT_TRUE(list.error.starts_with("missing field `title`")) << list.error;

  const std::vector<Case> runs = {
      {"null output fields and conclusion",
       R"({"total_count":1,"check_runs":[{"id":1,"name":"n","status":"queued","conclusion":null,"output":{"title":null,"summary":null}}]})",
       ""},
      {"run without output", R"({"total_count":1,"check_runs":[{"id":1,"name":"n","status":"queued"}]})",
       "missing field `output` at line 1 column 68"},
  };
  for (const Case& c : runs) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_check_runs(c.text).error, c.error);
  }

  auto pr = read_pull_request(R"({"number":1,"title":"t","state":"open","html_url":"u","head":{"ref":"a","sha":"b"},
    "base":{"ref":"a","sha":"b"},"created_at":"2024-05-01T12:34:56Z","updated_at":"2024-05-01T12:34:56Z"})");
  EXPECT_TRUE(pr.error.starts_with("missing field `draft`")) << pr.error;

  // gh's records: missing keys take their defaults; headRefName is required
  auto items = read_cli_pr_items(R"([{"number":1,"title":"t","headRefName":"b","statusCheckRollup":[{}]}])");
  ASSERT_TRUE(items) << items.error;
  EXPECT_FALSE((*items.value)[0].is_draft);
  ASSERT_EQ((*items.value)[0].status_check_rollup.size(), 1u);
  EXPECT_EQ((*items.value)[0].status_check_rollup[0].state, "");
  EXPECT_FALSE((*items.value)[0].status_check_rollup[0].target_url.has_value());
  EXPECT_TRUE(read_cli_pr_items(R"([{"number":1,"title":"t"}])").error.starts_with("missing field `headRefName`"));
  EXPECT_FALSE(read_cli_pr_items(R"([{"number":1,"title":"t","headRefName":"b","statusCheckRollup":null}])"));
}

}  // namespace
}  // namespace corvanta::daemon::github
