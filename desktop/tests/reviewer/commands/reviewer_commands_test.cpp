// reviewer_run_local and reviewer_fleet_insights through the desktop's
// command dispatch, with GitHub and the LLM as local stand-ins and the
// review kept in the state database of a temporary home.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "../../app/command_call.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::desktop::reviewer::commands {
namespace {

using app::CommandHarness;
using testkit::ScopedEnv;

constexpr const char* kUrl = "https://github.com/acme/widget/pull/5";

std::string run_args(std::string url, std::string extra = "") {
  return "{\"prUrl\":" + app::json_quote(url) + extra + "}";
}

// An Anthropic answer whose text is `text`.
testkit::HttpResponse anthropic(const std::string& text) {
  std::string body;
  json::Writer w(body);
  w.begin_object().field("id", "m").field("type", "message").field("role", "assistant").field("model", "m");
  w.key("content").begin_array().begin_object().field("type", "text").field("text", text).end_object().end_array();
  w.field("stop_reason", "end_turn").key("usage").begin_object().field("input_tokens", 2000).field("output_tokens", 100);
  w.end_object().end_object();
  return testkit::HttpResponse::json(200, body);
}

struct ReviewerCommands : ::testing::Test {
  testkit::TempDir home;
  testkit::HttpServer github;
  testkit::HttpServer llm;
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv host_env{"CORVANTA_GITHUB_HOST", std::nullopt};
  ScopedEnv api_env{"CORVANTA_GITHUB_API_URL", github.url()};
  ScopedEnv llm_env{"ANTHROPIC_BASE_URL", llm.url()};
  ScopedEnv anthropic_key{"ANTHROPIC_API_KEY", "sk-ant"};
  ScopedEnv openai_key{"OPENAI_API_KEY", std::nullopt};
  ScopedEnv pat{"CORVANTA_GITHUB_PAT", "ghp"};
  ScopedEnv gh_token{"GITHUB_TOKEN", std::nullopt};
  CommandHarness h;

  void serve_pull(std::string files_json) {
    github.route("GET", "/repos/acme/widget/pulls/5",
                 testkit::HttpResponse::json(
                     200, R"({"title":"T","head":{"sha":"h1"},"base":{"sha":"b1"},"user":{"login":"u"}})"));
    github.route("GET", "/repos/acme/widget/pulls/5/files", testkit::HttpResponse::json(200, std::move(files_json)));
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : h.app.events()) out.push_back(e.name);
    return out;
  }
  json::Value payload(std::size_t i) { return *json::parse(h.app.events().at(i).payload); }
  SQLite::Database state() {
    return SQLite::Database((home.path() / ".corvanta" / "state.db").string(), SQLite::OPEN_READONLY);
  }
};

TEST_F(ReviewerCommands, ArgumentsAndCredentialsAreCheckedBeforeAnythingStarts) {
  testkit::TempDir checkout;
  std::ofstream(checkout.path() / "file") << "x";
  std::filesystem::create_directory_symlink(checkout.path(), checkout.path() / "link");
  struct Case {
    std::string args;
    std::optional<std::string> pat;
    std::optional<std::string> anthropic;
    std::optional<std::string> openai;
    std::string error;  // empty: a review id
  };
  const std::string file = (checkout.path() / "file").string();
  const std::vector<Case> cases = {
      {run_args(std::string(kUrl) + "/files"), "p", "k", {}, "invalid PR URL: " + std::string(kUrl) + "/files"},
      {run_args("http://github.com/acme/widget/pull/5"),
       "p",
       "k",
       {},
       "invalid PR URL: http://github.com/acme/widget/pull/5"},
      {run_args("https://github.com/acme/widget/issues/5"),
       "p",
       "k",
       {},
       "invalid PR URL: https://github.com/acme/widget/issues/5"},
      {run_args("https://example.com/acme/widget/pull/5"),
       "p",
       "k",
       {},
       "invalid PR URL: https://example.com/acme/widget/pull/5"},
      {run_args(std::string(kUrl) + "\n"), "p", "k", {}, "invalid PR URL: " + std::string(kUrl) + "\n"},
      {run_args("https://github.com/a/b/pull/184467440737095516150"),
       "p",
       "k",
       {},
       "invalid PR URL: https://github.com/a/b/pull/184467440737095516150"},
      {run_args("https://github.com/a/b/pull/18446744073709551615"), "p", "k", {}, ""},
      {run_args(kUrl, ",\"localRepoPath\":" + app::json_quote(file)),
       "p",
       "k",
       {},
       "local_repo_path does not exist or is not a directory: " + file},
      {run_args(kUrl, ",\"localRepoPath\":\"\""), "p", "k", {}, "local_repo_path does not exist or is not a directory: "},
      {run_args(kUrl, ",\"localRepoPath\":" + app::json_quote((checkout.path() / "link").string())), "p", "k", {}, ""},
      {run_args(kUrl),
       std::nullopt,
       "k",
       {},
       "GitHub PAT not configured \u2014 set CORVANTA_GITHUB_PAT or configure via settings"},
      {run_args(kUrl), "", "k", {}, "GitHub PAT not configured \u2014 set CORVANTA_GITHUB_PAT or configure via settings"},
      {run_args(kUrl), "p", "", "o", "LLM API key not configured \u2014 set ANTHROPIC_API_KEY or configure via settings"},
      {run_args(kUrl), "p", std::nullopt, std::nullopt,
       "LLM API key not configured \u2014 set ANTHROPIC_API_KEY or configure via settings"},
      {run_args(kUrl), "p", std::nullopt, "o", ""},
      {run_args(kUrl, ",\"opts\":{\"dry_run\":true,\"org_id\":null}"), "p", "k", {}, ""},
  };
  std::size_t started = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ScopedEnv p("CORVANTA_GITHUB_PAT", c.pat), a("ANTHROPIC_API_KEY", c.anthropic), o("OPENAI_API_KEY", c.openai);
    app::Reply r = h.call("reviewer_run_local", c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok) << r.text;
      EXPECT_EQ(r.text.size(), 38u) << r.text;  // a quoted 36-character id
      ++started;
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.text, c.error);
    }
  }
  app::Reply wrong = h.call("reviewer_run_local", run_args(kUrl, ",\"opts\":{\"dry_run\":\"yes\"}"));
  EXPECT_FALSE(wrong.ok);
  EXPECT_NE(wrong.text.find("invalid args `opts` for command `reviewer_run_local`"), std::string::npos) << wrong.text;
  app::Reply missing = h.call("reviewer_run_local", "{}");
  EXPECT_NE(missing.text.find("command reviewer_run_local missing required key prUrl"), std::string::npos);
  // the started reviews end at the stand-in, which knows no pull request
  EXPECT_TRUE(h.app.wait_for_event("reviewer:error", started));
  app::Reply insights = h.call("reviewer_fleet_insights");
  EXPECT_TRUE(insights.ok);
  EXPECT_EQ(insights.text, "[]");
}

TEST_F(ReviewerCommands, ALocalReviewReportsItsFindingsAndIsKept) {
  serve_pull(
      R"([{"filename":"src/a.c","status":"modified","additions":2,"deletions":1,"patch":"@@ -1,2 +1,3 @@\n a\n-b\n+c\n+d"},)"
      R"({"filename":"vendor/lib.c","status":"modified","additions":1,"deletions":0,"patch":"@@ -1 +1,2 @@\n x\n+y"},)"
      R"({"filename":"img.png","status":"added","additions":0,"deletions":0}])");
  const std::string findings =
      R"([{"file_path":"src/a.c","line_start":2,"line_end":3,"severity":"nit","rule_id":null,"title":"Nit","body_md":"n"},)"
      R"({"file_path":"src/a.c","line_start":2,"line_end":2,"severity":"critical","rule_id":"sec","title":"<b>Hole</b>","body_md":"c",)"
      R"x("suggested_edit":{"replacement":"safe()","line_range":[2,2]}}])x";
  llm.route("POST", "/v1/messages", anthropic("```json\n" + findings + "\n```"));
  app::Reply r = h.call("reviewer_run_local", run_args(kUrl));
  ASSERT_TRUE(r.ok) << r.text;
  const std::string id = json::parse(r.text)->as_string();
  ASSERT_TRUE(h.app.wait_for_event("reviewer:complete"));

  EXPECT_EQ(names(), (std::vector<std::string>{"reviewer:progress", "reviewer:progress", "reviewer:progress",
                                               "reviewer:finding", "reviewer:finding", "reviewer:complete"}));
  EXPECT_EQ(h.app.events()[0].payload,
            R"({"review_id":")" + id + R"(","phase":"fetch","current_file":null,"total_files":0,"files_done":0})");
  EXPECT_EQ(h.app.events()[1].payload,
            R"({"review_id":")" + id + R"(","phase":"llm","current_file":null,"total_files":2,"files_done":0})");
  EXPECT_EQ(h.app.events()[2].payload,
            R"({"review_id":")" + id + R"(","phase":"post","current_file":null,"total_files":2,"files_done":2})");
  json::Value first = payload(3);
  EXPECT_EQ(first.find("finding")->find("severity")->as_string(), "critical");
  EXPECT_EQ(first.find("finding")->find("title")->as_string(), "<b>Hole</b>");
  EXPECT_EQ(first.find("finding")->find("suggested_edit")->find("replacement")->as_string(), "safe()");
  EXPECT_TRUE(payload(4).find("finding")->find("rule_id")->is_null());
  EXPECT_EQ(h.app.events()[5].payload,
            R"({"review_id":")" + id +
                R"(","stats":{"total_findings":2,"critical":1,"warnings":0,"nits":1,"overflow_count":0}})");
  // vendor/ never reached the LLM: one call, for src/a.c
  ASSERT_EQ(llm.request_count(), 1u);
  EXPECT_NE(llm.requests()[0].body.find("## File: src/a.c"), std::string::npos);
  EXPECT_NE(llm.requests()[0].body.find("\"temperature\":0.2"), std::string::npos);

  SQLite::Database db = state();
  SQLite::Statement job(db,
                        "SELECT org_id, repo_full_name, pr_number, pr_head_sha, mode, trigger, status, tokens_in, "
                        "cost_usd, error_code IS NULL, finished_at IS NOT NULL FROM reviewer_jobs WHERE id = ?1");
  job.bind(1, id);
  ASSERT_TRUE(job.executeStep());
  EXPECT_EQ(job.getColumn(0).getString(), "local");
  EXPECT_EQ(job.getColumn(1).getString(), "acme/widget");
  EXPECT_EQ(job.getColumn(2).getInt64(), 5);
  EXPECT_EQ(job.getColumn(3).getString(), "h1");
  EXPECT_EQ(job.getColumn(4).getString(), "local");
  EXPECT_EQ(job.getColumn(5).getString(), "local:" + id);
  EXPECT_EQ(job.getColumn(6).getString(), "completed");
  EXPECT_EQ(job.getColumn(7).getInt64(), 2000);
  EXPECT_DOUBLE_EQ(job.getColumn(8).getDouble(), 0.0075);  // claude-sonnet prices
  EXPECT_EQ(job.getColumn(9).getInt(), 1);
  EXPECT_EQ(job.getColumn(10).getInt(), 1);
  SQLite::Statement stored(db,
                           "SELECT COUNT(*), SUM(suggested_edit = '{\"replacement\":\"safe()\",\"line_range\":[2,2]}') "
                           "FROM reviewer_findings WHERE job_id = ?1");
  stored.bind(1, id);
  ASSERT_TRUE(stored.executeStep());
  EXPECT_EQ(stored.getColumn(0).getInt64(), 2);
  EXPECT_EQ(stored.getColumn(1).getInt64(), 1);
  SQLite::Statement usage(
      db, "SELECT org_id, tokens_in, tokens_out, cost_usd_cents, ts FROM reviewer_usage_events WHERE review_id = ?1");
  usage.bind(1, id);
  ASSERT_TRUE(usage.executeStep());
  EXPECT_EQ(usage.getColumn(0).getString(), "local");
  EXPECT_EQ(usage.getColumn(1).getInt64(), 2000);
  EXPECT_EQ(usage.getColumn(2).getInt64(), 100);
  EXPECT_EQ(usage.getColumn(3).getInt64(), 1);
  EXPECT_NE(usage.getColumn(4).getString().find("+00:00"), std::string::npos);
}

// The token and model key set through the desktop's commands (what the
// Settings screen calls) are what a review uses, before the environment's;
// they are answered only as set or not set and never kept in the clear.
TEST_F(ReviewerCommands, CredentialsSetInSettingsComeBeforeTheEnvironmentsAndAreNeverShown) {
  ScopedEnv no_pat("CORVANTA_GITHUB_PAT", std::nullopt), no_key("ANTHROPIC_API_KEY", std::nullopt);
  const auto status = [&] { return h.call("reviewer_credential_status").text; };
  EXPECT_EQ(status(), R"({"github_token":false,"anthropic_api_key":false,"openai_api_key":false})");
  EXPECT_EQ(h.call("reviewer_run_local", run_args(kUrl)).text,
            "GitHub PAT not configured \u2014 set CORVANTA_GITHUB_PAT or configure via settings");

  struct Refusal {
    const char* args;
    const char* error;  // a part of the answer
  };
  const Refusal refusals[] = {
      {R"({"name":"password","value":"x"})", "unknown reviewer credential `password`"},
      {R"({"name":"github_token","value":"  "})", "the reviewer's github_token is empty: type it first"},
      {R"({"name":"github_token","value":12345678})", "invalid args `value` for command `reviewer_set_credential`"},
      {R"({"name":"github_token"})", "command reviewer_set_credential missing required key value"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.args);
    app::Reply refused = h.call("reviewer_set_credential", r.args);
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.text.find(r.error), std::string::npos) << refused.text;
    EXPECT_EQ(refused.text.find("12345678"), std::string::npos) << refused.text;
  }
  EXPECT_EQ(status(), R"({"github_token":false,"anthropic_api_key":false,"openai_api_key":false})");

  const std::string token = "ghp-set-in-settings-0123", key = "sk-ant-set-in-settings-4567";
  ASSERT_TRUE(h.call("reviewer_set_credential", R"({"name":"github_token","value":")" + token + R"("})").ok);
  ScopedEnv env_pat("CORVANTA_GITHUB_PAT", "ghp-of-the-environment");
  EXPECT_EQ(h.call("reviewer_run_local", run_args(kUrl)).text,
            "LLM API key not configured \u2014 set ANTHROPIC_API_KEY or configure via settings");
  ASSERT_TRUE(h.call("reviewer_set_credential", R"({"name":"anthropic_api_key","value":")" + key + R"("})").ok);
  EXPECT_EQ(status(), R"({"github_token":true,"anthropic_api_key":true,"openai_api_key":false})");

  serve_pull(
      R"([{"filename":"src/a.c","status":"modified","additions":1,"deletions":0,"patch":"@@ -1 +1,2 @@\n a\n+b"}])");
  llm.route("POST", "/v1/messages", anthropic("```json\n[]\n```"));
  app::Reply run = h.call("reviewer_run_local", run_args(kUrl));
  ASSERT_TRUE(run.ok) << run.text;
  ASSERT_TRUE(h.app.wait_for_event("reviewer:complete"));
  ASSERT_GE(github.request_count(), 1u);
  for (const auto& r : github.requests()) {
    const std::string auth = r.header("authorization").value_or("");
    EXPECT_NE(auth.find(token), std::string::npos) << auth;
  }
  ASSERT_EQ(llm.request_count(), 1u);
  EXPECT_EQ(llm.requests()[0].header("x-api-key").value_or(""), key);

  // on disk only sealed
  for (const auto& file : std::filesystem::recursive_directory_iterator(home.path())) {
    if (!file.is_regular_file()) continue;
    std::ifstream in(file.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(token), std::string::npos) << file.path();
    EXPECT_EQ(bytes.find(key), std::string::npos) << file.path();
  }

  EXPECT_EQ(h.call("reviewer_clear_credential", R"({"name":"github_token"})").text, "true");
  EXPECT_EQ(h.call("reviewer_clear_credential", R"({"name":"github_token"})").text, "false");
  EXPECT_EQ(status(), R"({"github_token":false,"anthropic_api_key":true,"openai_api_key":false})");
}

TEST_F(ReviewerCommands, FailuresArriveAsOneErrorEvent) {
  struct Case {
    const char* what;
    bool pull_found;
    unsigned llm_status;
    std::vector<std::string> events;
    std::string message;
    std::optional<std::string> job_status;  // none: no row
  };
  const std::vector<Case> cases = {
      {"pull request not found",
       false,
       200,
       {"reviewer:progress", "reviewer:error"},
       "reviewer error: invalid input: PR acme/widget#5 not found",
       std::nullopt},
      {"every LLM call failed",
       true,
       500,
       {"reviewer:progress", "reviewer:progress", "reviewer:error"},
       "reviewer error: LLM error: ",
       "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CommandHarness fresh;
    github.route("GET", "/repos/acme/widget/pulls/5",
                 c.pull_found ? testkit::HttpResponse::json(200, R"({"head":{"sha":"h2"}})")
                              : testkit::HttpResponse::json(404, R"({"message":"Not Found"})"));
    github.route(
        "GET", "/repos/acme/widget/pulls/5/files",
        testkit::HttpResponse::json(
            200, R"([{"filename":"a.c","status":"modified","additions":1,"deletions":0,"patch":"@@ -1 +1 @@\n-a\n+b"},)"
                 R"({"filename":"b.c","status":"modified","additions":1,"deletions":0,"patch":"@@ -1 +1 @@\n-a\n+b"}])"));
    llm.route("POST", "/v1/messages",
              testkit::HttpResponse::json(c.llm_status, R"({"error":{"message":"overloaded"}})"));
    app::Reply r = fresh.call("reviewer_run_local", run_args(kUrl));
    ASSERT_TRUE(r.ok) << r.text;
    const std::string id = json::parse(r.text)->as_string();
    ASSERT_TRUE(fresh.app.wait_for_event("reviewer:error"));
    std::vector<std::string> seen;
    for (const auto& e : fresh.app.events()) seen.push_back(e.name);
    EXPECT_EQ(seen, c.events);
    json::Value error = *json::parse(fresh.app.events().back().payload);
    EXPECT_EQ(error.find("review_id")->as_string(), id);
    EXPECT_EQ(error.find("code")->as_string(), "REVIEW_FAILED");
    EXPECT_EQ(error.find("message")->as_string().rfind(c.message, 0), 0u) << error.find("message")->as_string();
    if (c.job_status) {
      SQLite::Database db = state();
      SQLite::Statement job(db, "SELECT status, error_code FROM reviewer_jobs WHERE id = ?1");
      job.bind(1, id);
      ASSERT_TRUE(job.executeStep());
      EXPECT_EQ(job.getColumn(0).getString(), *c.job_status);
      EXPECT_EQ(job.getColumn(1).getString(), "LLM_FAILED");
    }
  }
}

}  // namespace
}  // namespace corvanta::desktop::reviewer::commands
