// The GitHub requests over the real daemon: a stand-in GitHub on 127.0.0.1
// answering in the REST API's JSON (CORVANTA_GITHUB_API_URL), real git
// repositories with their `origin` remotes, and a stand-in `gh` first on
// the daemon's PATH. One daemon has a token, the other an empty one.

#include <gtest/gtest.h>

#include <filesystem>

#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/process/command.h"
#include "corvanta/protocol/github.h"
#include "corvanta/protocol/tasks.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/testkit/plain_git.h"
#include "daemon_fixture.h"

namespace corvanta::daemon::handlers::testing {
namespace {

namespace fs = std::filesystem;
using protocol::ResponseKind;
using protocol::WsResponse;
using testkit::HttpResponse;

// The -C pair goes in front of the arguments, so {"init", "-q"} runs as `git -C <dir> init -q` and
// the test process never changes its own directory. A failed ASSERT returns only from this helper,
// and the caller carries on with the failure recorded.
void git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", dir.string()});
  auto r = testkit::run_plain(process::Command{"git", std::move(args)});
  ASSERT_TRUE(r.status.success()) << r.err;
}

// Number 7 gives the title "PR 7" and the head branch "b7". The sha is passed in because it has to
// match the commit in a check-runs route, or the daemon's follow-up call finds no prepared answer.
// The draft flag leaves "state" at "open", as two separate members.
std::string pull(int number, const std::string& sha, bool draft) {
  return R"({"number":)" + std::to_string(number) + R"(,"title":"PR )" + std::to_string(number) +
         R"(","state":"open","draft":)" + (draft ? "true" : "false") + R"(,"html_url":"u","head":{"ref":"b)" +
         std::to_string(number) + R"(","sha":")" + sha +
         R"("},"base":{"ref":"main","sha":"m"},"created_at":"2024-05-01T12:34:56Z","updated_at":"2024-05-01T12:34:56Z"})";
}

// The two timestamps are written unevenly on purpose of the checks: 14:34:56+02:00 has to come
// back as 12:34:56Z, while the .250 fraction has to survive. With `full` unset, the body and
// assignee members are absent altogether rather than null, which is how the import test reaches a
// task with an empty description.
std::string issue(int number, const std::string& state, bool full) {
  return R"({"number":)" + std::to_string(number) + R"(,"title":"Issue )" + std::to_string(number) + R"(","state":")" +
         state + R"(","id":99,)" +
         (full ? R"("body":"Steps","assignee":{"login":"octo","avatar_url":"a","id":1},"labels":[{"name":"bug","color":"f00","description":null,"id":5}],)"
               : R"("labels":[],)") +
         R"("created_at":"2024-05-01T14:34:56+02:00","updated_at":"2024-05-02T00:00:00.250Z","html_url":"h"})";
}

// The constructor only prepares the repositories, the `gh` script and the routes. No daemon runs
// until a test calls start(), so a test can still change files before that. Routes and the files
// `gh` prints can also be changed afterwards, since they are looked up on each request or run.
class GitHubOverTheDaemon : public DaemonTest {
 protected:
  GitHubOverTheDaemon() {
    // Four kinds of project: a GitHub https origin, a GitHub ssh origin whose API route refuses
    // the token, an origin on another host, and a directory that is no repository at all.
    make_repo(widget_, "https://github.com/acme/widget.git");
    make_repo(locked_, "git@github.com:acme/locked.git");
    make_repo(elsewhere_, "https://gitlab.com/acme/widget.git");
    fs::create_directories(plain_.path());
    // `gh`: signed in while gh-auth exists; prints the files the test wrote
    const std::string b = bin_.path().string();
    // Each run first appends its arguments to gh-args, then picks an answer by the first two
    // words. The exit status is that of the chosen branch, so `auth status` succeeds exactly when
    // gh-auth exists. The two `pr` branches don't look at gh-auth themselves, and any other
    // subcommand exits with 2.
    testkit::write_file(gh_, "#!/bin/bash\necho \"$*\" >> \"" + b +
                                 "/gh-args\"\n"
                                 "case \"$1 $2\" in\n"
                                 "  'auth status') [ -e \"" +
                                 b +
                                 "/gh-auth\" ] ;;\n"
                                 "  'pr list') cat \"" +
                                 b +
                                 "/pr-list.json\" ;;\n"
                                 "  'pr checks') cat \"" +
                                 b +
                                 "/pr-checks.json\" ;;\n"
                                 "  *) exit 2 ;;\n"
                                 "esac\n");
    // Without the execute bit the script could not be started through PATH.
    fs::permissions(gh_, fs::perms::owner_all);
    // Signed in is the starting state; a test that wants `gh` signed out removes this file.
    testkit::write_file(bin_ / "gh-auth", "");
    // One of the two rollup entries succeeded, so this reads as "1/2 checks passing" with the
    // failing entry's target "t" as the address. There is no head sha in it, which leaves that
    // field empty in the summaries made from `gh`.
    testkit::write_file(bin_ / "pr-list.json",
                        R"([{"number":4,"title":"From gh","headRefName":"g4","isDraft":true,)"
                        R"("statusCheckRollup":[{"state":"SUCCESS"},{"state":"FAILURE","targetUrl":"t"}]}])");
    testkit::write_file(bin_ / "pr-checks.json", R"([{"name":"build","state":"PENDING","conclusion":null,"link":"l"}])");

    // The shas tie each pull request to its own check-runs route below: s7 gets a readable answer
    // and s8 a server error, so a single listing covers both outcomes.
    github_.route("GET", "/repos/acme/widget/pulls",
                  HttpResponse::json(200, "[" + pull(7, "s7", false) + "," + pull(8, "s8", true) + "]"));
    github_.route("GET", "/repos/acme/widget/pulls/7", HttpResponse::json(200, pull(7, "s7", false)));
    // One success and one failure give "1/2 checks passing", and the verdict takes its address
    // from the failing run, u2. The null title and the "2 failed" title cover both forms of the
    // output member.
    github_.route(
        "GET", "/repos/acme/widget/commits/s7/check-runs",
        HttpResponse::json(
            200,
            R"({"total_count":2,"check_runs":[)"
            R"({"id":1,"name":"lint","status":"completed","conclusion":"success","html_url":"u1","output":{"title":null}},)"
            R"({"id":2,"name":"test","status":"completed","conclusion":"failure","html_url":"u2","output":{"title":"2 failed"}}]})"));
    github_.route("GET", "/repos/acme/widget/commits/s8/check-runs", HttpResponse::json(500, "down"));
    // A refused token is the case where the daemon turns to `gh`, unlike an answer it cannot
    // parse, which it reports as an error.
    github_.route("GET", "/repos/acme/locked/pulls", HttpResponse::json(401, R"({"message":"Bad credentials"})"));
    github_.route("GET", "/user/repos", HttpResponse::json(200, "[]"));
    // The same open and closed pair is returned whatever the query string says, so a shorter list
    // in a test shows that the daemon itself dropped the closed issue.
    github_.route("GET", "/repos/acme/widget/issues",
                  HttpResponse::json(200, "[" + issue(1, "open", true) + "," + issue(2, "closed", false) + "]"));
    github_.route("GET", "/repos/acme/widget/issues/3", HttpResponse::json(200, issue(3, "open", true)));
    github_.route("GET", "/repos/acme/widget/issues/5", HttpResponse::json(200, issue(5, "open", false)));
    // Lets the import test put an issue that doesn't exist between two that do.
    github_.route("GET", "/repos/acme/widget/issues/999", HttpResponse::json(404, R"({"message":"Not Found"})"));
  }

  // The remote is only recorded in the repository's configuration. Nothing is fetched, so the
  // origin needs no network and its repository need not exist.
  void make_repo(const testkit::TempDir& dir, const std::string& origin) {
    git(dir.path(), {"init", "-q"});
    git(dir.path(), {"remote", "add", "origin", origin});
  }

  // Must follow any change to the environment a test depends on, since the token, PATH and API
  // address are handed over when the daemon starts. Calling it a second time in one test gives
  // that test another daemon with a different token.
  void start(const std::string& token) {
    std::string projects;
    const std::pair<const char*, const testkit::TempDir*> all[] = {
        {"p-widget", &widget_}, {"p-locked", &locked_}, {"p-elsewhere", &elsewhere_}, {"p-plain", &plain_}};
    for (const auto& [id, dir] : all) {
      // Puts a comma before each entry but the first, since JSON allows none after the last.
      if (!projects.empty()) projects += ',';
      // trusted: gh is the user's own program, run there as the user would
      projects += std::string(R"(")") + id + R"(":{"id":")" + id + R"(","name":"n","path":")" + dir->path().string() +
                  R"(","created_at":"2026-01-01T00:00:00Z","last_opened":"2026-01-02T00:00:00Z","git_trusted":true})";
    }
    testkit::Daemon::Options options;
    // The script's directory comes first so its `gh` wins the lookup. The system directories stay
    // because the daemon's `git` and the script's own `cat` are found there.
    options.env["PATH"] = bin_.path().string() + ":/usr/bin:/bin";
    // Set even when the token is empty, so the tests without a token exercise a variable that is
    // present but blank, not one that is missing.
    options.env["GITHUB_TOKEN"] = token;
    options.env["CORVANTA_GITHUB_API_URL"] = github_.url();
    use(testkit::Daemon::with_home_files(
        {{".corvanta/project_registry.json", R"({"version":"1.0.0","projects":{)" + projects + "}}"}}, options));
  }

  // Comparing text rather than parsed values makes the order of the keys part of the check.
  static std::string written(const json::Value& v) {
    std::string out;
    json::Writer(out).value(v);
    return out;
  }

  testkit::HttpServer github_;
  testkit::TempDir bin_{"corvanta-gh-bin"};
  // Built from bin_, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  fs::path gh_ = bin_ / "gh";
  testkit::TempDir widget_{"corvanta-gh-widget"};
  testkit::TempDir locked_{"corvanta-gh-locked"};
  testkit::TempDir elsewhere_{"corvanta-gh-elsewhere"};
  testkit::TempDir plain_{"corvanta-gh-plain"};
};

TEST_F(GitHubOverTheDaemon, WithATokenPullRequestsComeFromTheRestApi) {
  start("tok");
  const WsResponse list = call("ListOpenPRs", R"({"project_id":"p-widget"})");
  ASSERT_EQ(list.kind, ResponseKind::OpenPRList) << answer(list);
  const auto& prs = list.get_if<protocol::OpenPrListData>()->prs;
  ASSERT_EQ(prs.size(), 2u);
  // The state shown is "open", while the verdict is "failure" with the address and count drawn
  // from the two runs of s7.
  EXPECT_EQ(prs[0], (protocol::PrSummary{7, "PR 7", "b7", "open", "failure", "u2", "1/2 checks passing", "s7"}));
  // a failed check-run call: no checks for that pull request, and a warning
  EXPECT_EQ(prs[1], (protocol::PrSummary{8, "PR 8", "b8", "draft", "neutral", std::nullopt, std::nullopt, "s8"}));
  // The warning goes to the daemon's output, not into the reply, so the test waits for the line
  // instead of expecting it to be there the moment the call returns.
  EXPECT_TRUE(d_->program().wait_for_line(
      "get_check_runs failed for #8: GitHub API error 500 Internal Server Error: down", testkit::Daemon::kWait));

  const WsResponse details = call("GetPRCheckDetails", R"({"project_id":"p-widget","pr_number":7})");
  ASSERT_EQ(details.kind, ResponseKind::PRCheckDetails) << answer(details);
  const auto* d = details.get_if<protocol::PrCheckDetailsData>();
  EXPECT_EQ(d->pr_number, 7u);
  ASSERT_EQ(d->checks.size(), 2u);
  EXPECT_EQ(d->checks[1], (protocol::CheckRun{"test", "completed", "failure", "u2", "2 failed"}));
  // The log text comes from the output title of the failing run; the run that passed adds nothing
  // to it.
  EXPECT_EQ(d->failed_log, "2 failed");

  const WsResponse status = call("GetProjectGithubStatus", R"({"project_id":"p-widget"})");
  EXPECT_EQ(*status.get_if<protocol::ProjectGithubStatusData>(),
            (protocol::ProjectGithubStatusData{true, "api", "acme/widget", std::nullopt}));
  for (const auto& r : github_.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer tok");

  // a refused token: warned, and gh decides
  const WsResponse locked = call("ListOpenPRs", R"({"project_id":"p-locked"})");
  ASSERT_EQ(locked.kind, ResponseKind::OpenPRList) << answer(locked);
  const auto& from_gh = locked.get_if<protocol::OpenPrListData>()->prs;
  ASSERT_EQ(from_gh.size(), 1u);
  // This is the entry from pr-list.json, not from the API: isDraft gives "draft", targetUrl gives
  // "t", and the last field is empty because `gh` was given no sha to print.
  EXPECT_EQ(from_gh[0], (protocol::PrSummary{4, "From gh", "g4", "draft", "failure", "t", "1/2 checks passing", ""}));
  EXPECT_TRUE(d_->program().wait_for_line("GitHub API list_open_prs failed: GitHub API error 401 Unauthorized: ",
                                          testkit::Daemon::kWait));

  // An unknown project is refused with 404 before any choice between the API and `gh` matters.
  const WsResponse unknown = call("ListOpenPRs", R"({"project_id":"nope"})");
  ASSERT_EQ(unknown.kind, ResponseKind::Error);
  EXPECT_EQ(unknown.get_if<protocol::ErrorData>()->message, "Project 'nope' not found");
  EXPECT_EQ(unknown.get_if<protocol::ErrorData>()->code, 404u);
}

TEST_F(GitHubOverTheDaemon, IssuesAreListedWithSortedKeysAndImportedAsTasks) {
  start("tok");
  const WsResponse open = call("ListGitHubIssues", R"({"project_id":"p-widget"})");
  ASSERT_EQ(open.kind, ResponseKind::GitHubIssuesList) << answer(open);
  const auto& issues = open.get_if<protocol::GitHubIssuesListData>()->issues;
  ASSERT_EQ(issues.size(), 1u);
  // The text pins several rules at once: keys in alphabetical order at both levels, the numeric
  // ids of the issue, assignee and label left out, a null label description kept as null, and the
  // offset time turned into UTC.
  EXPECT_EQ(written(issues[0]),
            R"({"assignee":{"avatar_url":"a","login":"octo"},"body":"Steps","created_at":"2024-05-01T12:34:56Z",)"
            R"("html_url":"h","labels":[{"color":"f00","description":null,"name":"bug"}],"number":1,"state":"open",)"
            R"("title":"Issue 1","updated_at":"2024-05-02T00:00:00.250Z"})");
  const WsResponse all = call("ListGitHubIssues", R"({"project_id":"p-widget","state":"all"})");
  EXPECT_EQ(all.get_if<protocol::GitHubIssuesListData>()->issues.size(), 2u);
  // back() is the latest request, so this has to be read directly after the call it checks. It
  // also fixes the page and page size that are sent when the client names neither.
  EXPECT_EQ(github_.requests().back().target, "/repos/acme/widget/issues?state=all&page=1&per_page=50");

  // The missing issue stands in the middle, so the result shows that a 404 is skipped with a
  // warning and that the numbers after it are still fetched: 3 and 5 make a count of 2.
  const WsResponse imported = call("ImportGitHubIssues", R"({"project_id":"p-widget","issue_numbers":[3,999,5]})");
  ASSERT_EQ(imported.kind, ResponseKind::GitHubImportResult) << answer(imported);
  const auto* result = imported.get_if<protocol::GitHubImportResultData>();
  EXPECT_EQ(result->imported_count, 2u);
  ASSERT_EQ(result->tasks.size(), 2u);
  EXPECT_TRUE(d_->program().wait_for_line("Failed to fetch GitHub issue #999: GitHub API error 404 Not Found: ",
                                          testkit::Daemon::kWait));
  struct Expect {
    const char* title;
    const char* description;
  };
  // The title joins the number and the issue's own title, and the order follows the request. Issue
  // 5 has no body member, which becomes an empty description, not a missing one.
  const Expect expected[] = {{"#3: Issue 3", "Steps"}, {"#5: Issue 5", ""}};
  for (std::size_t i = 0; i < 2; ++i) {
    const json::Value& t = result->tasks[i];
    EXPECT_EQ(t.find("title")->as_string(), expected[i].title);
    EXPECT_EQ(t.find("description")->as_string(), expected[i].description);
    EXPECT_EQ(t.find("phase")->as_string(), "Implementation");
    EXPECT_EQ(t.find("agent")->as_string(), "Coder");
    EXPECT_EQ(t.find("status")->as_string(), "Pending");
    EXPECT_EQ(t.find("priority")->as_u64(), 50u);
    // the saved task is on the board
    const WsResponse got = call("GetTask", R"({"task_id":")" + t.find("id")->as_string() + R"("})");
    EXPECT_NE(got.kind, ResponseKind::Error) << answer(got);
  }
  // The task's members must come out sorted by name, as those of the listed issues do.
  const auto& members = result->tasks[0].as_object();
  EXPECT_TRUE(std::is_sorted(members.begin(), members.end(),
                             [](const json::Member& a, const json::Member& b) { return a.name < b.name; }));

  // An empty list of numbers is an ordinary request that imports nothing, not an error.
  const WsResponse none = call("ImportGitHubIssues", R"({"project_id":"p-widget","issue_numbers":[]})");
  EXPECT_EQ(none.get_if<protocol::GitHubImportResultData>()->imported_count, 0u);
  // The origin exists here but lies on another host, and the answer is the same as for a directory
  // with no origin.
  const WsResponse elsewhere = call("ListGitHubIssues", R"({"project_id":"p-elsewhere"})");
  EXPECT_EQ(answer(elsewhere), "400 Unable to detect GitHub repository from project path");
}

// An answer of GitHub's that cannot be read is GitHub's failure, told by
// the member it lacks: never an empty list, and never a fall back to gh
// (signed out here, which would answer no pull requests at all).
TEST_F(GitHubOverTheDaemon, AnAnswerThatCannotBeReadIsAnErrorNamingTheMember) {
  // Signed out, `gh` could only lead to an empty list, so a mistaken fall back would show up as a
  // success where a 502 is expected.
  fs::remove(bin_ / "gh-auth");
  std::string headless = pull(7, "s7", false);
  // The piece cut out must match what pull() writes, character for character. If the two drift
  // apart so that "head" isn't found, replace() throws instead of quietly testing an intact body.
  headless.replace(headless.find(R"("head":)"), std::string(R"("head":{"ref":"b7","sha":"s7"},)").size(), "");
  const std::string outputless =
      R"({"total_count":1,"check_runs":[{"id":1,"name":"lint","status":"completed","conclusion":"success","html_url":"u1"}]})";
  std::string untitled = issue(6, "open", false);
  untitled.replace(untitled.find(R"("title":"Issue 6",)"), std::string(R"("title":"Issue 6",)").size(), "");
  struct Case {
    const char* what;
    std::string path, body, kind, data, said;
  };
  // Each case names the route to spoil, the body to put there, the request to send, and the
  // beginning of the expected answer. The last one pairs the readable issue 3 with the unreadable
  // 6, so that the import fails after a good issue was already read.
  const std::vector<Case> cases = {
      {"a pull request without its head", "/repos/acme/widget/pulls", "[" + headless + "]", "ListOpenPRs",
       R"({"project_id":"p-widget"})",
       "502 Failed to list PRs via the GitHub API: Failed to parse GitHub response: missing field `head`"},
      {"a check run without its output, listed", "/repos/acme/widget/commits/s7/check-runs", outputless, "ListOpenPRs",
       R"({"project_id":"p-widget"})",
       "502 Failed to read the check runs of PR #7: Failed to parse GitHub check runs: missing field `output`"},
      {"a check run without its output", "/repos/acme/widget/commits/s7/check-runs", outputless, "GetPRCheckDetails",
       R"({"project_id":"p-widget","pr_number":7})",
       "502 Failed to get check details: Failed to parse GitHub check runs: missing field `output`"},
      {"the pull request without its head", "/repos/acme/widget/pulls/7", headless, "GetPRCheckDetails",
       R"({"project_id":"p-widget","pr_number":7})",
       "502 Failed to get check details: Failed to parse GitHub response: missing field `head`"},
      {"an issue without its title", "/repos/acme/widget/issues/6", untitled, "ImportGitHubIssues",
       R"({"project_id":"p-widget","issue_numbers":[3,6]})",
       "502 GitHub API error: issue #6: Failed to parse GitHub response: missing field `title`"},
  };
  start("tok");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Registering a path again replaces its earlier answer, which is how one running daemon meets
    // a different broken body in each round.
    github_.route("GET", c.path, HttpResponse::json(200, c.body));
    const std::string got = answer(call(c.kind, c.data));
    // Only the beginning is compared, because the parser may add more after naming the member.
    EXPECT_TRUE(got.starts_with(c.said)) << got;
    // restored for the next case
    github_.route("GET", "/repos/acme/widget/pulls", HttpResponse::json(200, "[" + pull(7, "s7", false) + "]"));
    // The restored routes are simpler than the constructor's: one pull request without any check
    // runs. That way only the route a case spoils can cause its error.
    github_.route("GET", "/repos/acme/widget/pulls/7", HttpResponse::json(200, pull(7, "s7", false)));
    github_.route("GET", "/repos/acme/widget/commits/s7/check-runs",
                  HttpResponse::json(200, R"({"total_count":0,"check_runs":[]})"));
  }
  // the import that was refused made no task, not even of the issue read before
  const WsResponse tasks = call("ListTasks", "{}");
  ASSERT_EQ(tasks.kind, ResponseKind::TaskList) << answer(tasks);
  EXPECT_TRUE(tasks.get_if<protocol::TaskListData>()->tasks.empty());

  // gh's answers are read alike
  start("");
  // gh-auth was removed at the top of this test. Without it the daemon would treat `gh` as signed
  // out and never read the broken files below.
  testkit::write_file(bin_ / "gh-auth", "");
  // The name is present but is a number instead of a string, so this covers a wrong type where the
  // other cases cover a missing member.
  testkit::write_file(bin_ / "pr-checks.json", R"([{"name":1}])");
  const std::string checks = answer(call("GetPRCheckDetails", R"({"project_id":"p-widget","pr_number":4})"));
  EXPECT_TRUE(checks.starts_with("502 Failed to get check details: Failed to parse gh checks output: ")) << checks;
  testkit::write_file(bin_ / "pr-list.json", R"([{"title":"no number","headRefName":"g"}])");
  const std::string listed = answer(call("ListOpenPRs", R"({"project_id":"p-widget"})"));
  EXPECT_TRUE(listed.starts_with("502 Failed to list PRs via gh CLI: Failed to parse gh output: missing field `number`"))
      << listed;
}

TEST_F(GitHubOverTheDaemon, WithoutATokenGhDecidesAndWithoutGhNothingIsFound) {
  start("");  // an empty token is none: no "Bearer " with nothing after it
  const WsResponse list = call("ListOpenPRs", R"({"project_id":"p-widget"})");
  ASSERT_EQ(list.kind, ResponseKind::OpenPRList) << answer(list);
  // One entry means the list came from `gh`; the API route would have given two.
  EXPECT_EQ(list.get_if<protocol::OpenPrListData>()->prs.size(), 1u);
  const WsResponse details = call("GetPRCheckDetails", R"({"project_id":"p-widget","pr_number":4})");
  ASSERT_EQ(details.kind, ResponseKind::PRCheckDetails) << answer(details);
  // PENDING maps to "in_progress", the null conclusion stays empty, and `gh` supplies no output
  // title.
  EXPECT_EQ(details.get_if<protocol::PrCheckDetailsData>()->checks,
            (std::vector<protocol::CheckRun>{{"build", "in_progress", std::nullopt, "l", std::nullopt}}));
  EXPECT_EQ(*call("GetProjectGithubStatus", R"({"project_id":"p-widget"})").get_if<protocol::ProjectGithubStatusData>(),
            (protocol::ProjectGithubStatusData{true, "cli", "acme/widget", std::nullopt}));
  // Nothing reached the API during the three calls above, so an empty token isn't even tried.
  EXPECT_EQ(github_.request_count(), 0u);
  // Issues have no way through `gh`: although it is signed in here, a missing token ends the
  // request with 401.
  const WsResponse no_token = call("ListGitHubIssues", R"({"project_id":"p-widget"})");
  ASSERT_EQ(no_token.kind, ResponseKind::Error);
  EXPECT_EQ(no_token.get_if<protocol::ErrorData>()->code, 401u);
  EXPECT_EQ(no_token.get_if<protocol::ErrorData>()->message, "GITHUB_TOKEN environment variable not set");
  // There is no token here either, yet the answer is 400 and not 401: the repository is worked out
  // before the token is looked at.
  EXPECT_EQ(answer(call("ImportGitHubIssues", R"({"project_id":"p-plain","issue_numbers":[1]})")),
            "400 Unable to detect GitHub repository from project path");
  // gh's arguments, each its own
  EXPECT_NE(testkit::read_file(bin_ / "gh-args").find("pr checks 4 --json name,state,conclusion,link"),
            std::string::npos);

  // a gh that fails
  testkit::write_file(bin_ / "pr-list.json", "not json");
  // The script still exits with 0 here, so it is the unreadable output alone that makes this an
  // error instead of an empty list.
  const WsResponse broken = call("ListOpenPRs", R"({"project_id":"p-widget"})");
  ASSERT_EQ(broken.kind, ResponseKind::Error);
  EXPECT_TRUE(broken.get_if<protocol::ErrorData>()->message.starts_with(
      "Failed to list PRs via gh CLI: Failed to parse gh output: "))
      << answer(broken);

  // no gh at all
  fs::remove(gh_);
  // With neither a token nor `gh` the list is empty and not an error, unlike the broken output
  // above.
  EXPECT_TRUE(call("ListOpenPRs", R"({"project_id":"p-widget"})").get_if<protocol::OpenPrListData>()->prs.empty());
  const WsResponse no_checks = call("GetPRCheckDetails", R"({"project_id":"p-widget","pr_number":4})");
  EXPECT_EQ(*no_checks.get_if<protocol::PrCheckDetailsData>(), (protocol::PrCheckDetailsData{4, {}, std::nullopt}));
  // The repository is still reported, since it comes from the origin remote and needs neither way
  // of access.
  EXPECT_EQ(*call("GetProjectGithubStatus", R"({"project_id":"p-widget"})").get_if<protocol::ProjectGithubStatusData>(),
            (protocol::ProjectGithubStatusData{false, "none", "acme/widget",
                                               "No GitHub API token and gh CLI not available or not authenticated"}));
  // An unknown project is told inside an ordinary status reply, where ListOpenPRs answers with a
  // 404 error.
  EXPECT_EQ(*call("GetProjectGithubStatus", R"({"project_id":"nope"})").get_if<protocol::ProjectGithubStatusData>(),
            (protocol::ProjectGithubStatusData{false, "none", std::nullopt, "Project 'nope' not found"}));
}

TEST_F(GitHubOverTheDaemon, AReviewSendsItsEventsInOrderAndKeepsItsFindings) {
  start("");
  // Subscribing comes first, or the opening events of the review could be sent before this client
  // listens for them.
  ASSERT_EQ(call("Subscribe", R"({"channels":[{"channel":"System"},{"channel":"Session","id":"s-1"}]})").kind,
            ResponseKind::Ok);
  const WsResponse started = call("StartReview", R"({"session_id":"s-1"})");
  ASSERT_EQ(started.kind, ResponseKind::ReviewStartedResponse) << answer(started);
  const std::string review_id = started.get_if<protocol::ReviewIdData>()->review_id;
  EXPECT_EQ(review_id.size(), 36u);

  std::vector<std::string> kinds;
  std::string summary;
  // Reads until the closing event. If none arrives in time, next_event gives nothing and the
  // ASSERT ends the test, so the loop can't run forever.
  while (kinds.empty() || kinds.back() != "ReviewComplete") {
    auto m = d_->next_event(*ws_);
    ASSERT_TRUE(m) << "after " << kinds.size() << " events";
    const auto& e = std::get<protocol::WsEvent>(m->payload);
    const std::string name(protocol::event_variant_name(e.kind));
    // Other events may share these channels; only the review's own count towards the order.
    if (!name.starts_with("Review")) continue;
    kinds.push_back(name);
    if (const auto* c = e.get_if<protocol::ReviewCompleteData>()) summary = c->summary;
  }
  // Two reviewers with five findings each make 1 + 2 × (5 + 1) + 1 = 14 events, with every
  // reviewer's findings sent before its completion.
  std::vector<std::string> expected = {"ReviewStarted"};
  for (int r = 0; r < 2; ++r) {
    for (int i = 0; i < 5; ++i) expected.push_back("ReviewFindingAdded");
    expected.push_back("ReviewerCompleted");
  }
  expected.push_back("ReviewComplete");
  EXPECT_EQ(kinds, expected);
  EXPECT_EQ(summary,
            R"({"total_findings":10,"by_severity":{"Recommended":10},"by_category":{"Performance":5,"Security":5},)"
            R"("has_blocking":false,"reviewers_run":["SecurityReviewer","PerformanceReviewer"]})");

  // The findings travel as JSON text inside the reply and so are parsed a second time. `filters`
  // is pasted in right after the review id, so a filter that isn't empty must begin with a comma.
  auto findings = [&](const std::string& filters) {
    const WsResponse r = call("GetReviewFindings", R"({"review_id":")" + review_id + "\"" + filters + "}");
    return *json::parse(r.get_if<protocol::ReviewFindingsData>()->findings);
  };
  struct Filter {
    const char* filters;
    std::size_t count;
  };
  // All ten findings are Recommended, five to a category. Letter case doesn't matter, "high"
  // narrows nothing, two filters together must both match, and an unknown member such as "extra"
  // is ignored.
  const Filter cases[] = {
      {"", 10},
      {R"(,"severity":"ACTION_Required")", 0},
      {R"(,"severity":"high")", 10},
      {R"(,"category":"PERFORMANCE")", 5},
      {R"(,"severity":"recommended","category":"security","extra":1)", 5},
  };
  for (const Filter& f : cases) {
    SCOPED_TRACE(f.filters);
    EXPECT_EQ(findings(f.filters).as_array().size(), f.count);
  }
  const std::string first = findings("").as_array()[0].find("id")->as_string();
  // Dismissing the same finding twice gives the same answer both times.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(
        answer(call("DismissReviewFinding", R"({"review_id":")" + review_id + R"(","finding_id":")" + first + "\"}")),
        "Ok Finding " + first + " dismissed");
  }
  // A dismissed finding stays in the list with its flag set. Only the summary leaves it out: the
  // list still holds 10 while the total drops to 9.
  EXPECT_EQ(findings("").as_array()[0].find("dismissed")->as_bool(), true);
  const WsResponse after = call("GetReviewSummary", R"({"review_id":")" + review_id + "\"}");
  EXPECT_NE(after.get_if<protocol::ReviewSummaryData>()->summary.find(R"("total_findings":9,)"), std::string::npos);
  EXPECT_EQ(answer(call("ApplyReviewFix", R"({"review_id":")" + review_id + R"(","finding_id":"x"})")),
            "404 Finding x not found");
  EXPECT_EQ(answer(call("GetReviewSummary", R"({"review_id":"nope"})")), "404 Review session nope not found");
  EXPECT_EQ(findings("").as_array().size(), 10u);
  // For an unknown review this request answers with an empty list, whereas the summary request
  // answers 404.
  const WsResponse unknown = call("GetReviewFindings", R"({"review_id":"nope"})");
  EXPECT_EQ(unknown.get_if<protocol::ReviewFindingsData>()->findings, "[]");
}

}  // namespace
}  // namespace corvanta::daemon::handlers::testing
