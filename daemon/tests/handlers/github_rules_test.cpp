// The rules of the GitHub handlers that need no GitHub: the repository of
// an `origin` address, both CI verdicts, the checks `gh` prints, and the
// session review's JSON texts, filters and bound.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "handlers/github/github.h"
#include "handlers/github/review.h"

namespace corvanta::daemon::handlers::github {

// Readable failures: the verdict as its three texts.
void PrintTo(const CiVerdict& v, std::ostream* os) {
  *os << v.status << " | " << v.summary.value_or("(none)") << " | " << v.url.value_or("(none)");
}

namespace {

TEST(RepoFromOrigin, OnlyTheTwoGitHubFormsWithTwoPiecesGiveARepository) {
  struct Case {
    const char* url;
    std::optional<RepoRef> repo;
  };
  const RepoRef widget{"acme", "widget"};
  const std::vector<Case> cases = {
      {"git@github.com:acme/widget.git\n", widget},       {"https://github.com/acme/widget", widget},
      {"https://github.com/acme/widget.git.git", widget}, {"  https://github.com/acme/widget.git \n", widget},
      {"https://gitlab.com/acme/widget", std::nullopt},   {"ssh://git@github.com/acme/widget", std::nullopt},
      {"http://github.com/acme/widget", std::nullopt},    {"https://github.com/acme", std::nullopt},
      {"https://github.com/acme/widget/", std::nullopt},  {"https://GitHub.com/acme/widget", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(repo_from_url(c.url, "github.com"), c.repo);
  }
  // The host is a parameter, so the ssh form works for another server as long as the address names
  // that same host.
  EXPECT_EQ(repo_from_url("git@ghe.example:o/r", "ghe.example"), (RepoRef{"o", "r"}));
}

// Sets just the three fields the verdict cases vary; the rest of the run keeps its defaults.
gh::GitHubCheckRun run(std::string status, std::optional<std::string> conclusion, std::optional<std::string> url) {
  gh::GitHubCheckRun r;
  r.status = std::move(status);
  r.conclusion = std::move(conclusion);
  r.html_url = std::move(url);
  return r;
}

TEST(CiVerdict, RestRuleOverCheckRuns) {
  struct Case {
    const char* name;
    std::vector<gh::GitHubCheckRun> runs;
    CiVerdict verdict;
  };
  // A skipped run counts in the total but not as passing, yet leaves the verdict at success:
  // "1/2". A failure outranks a run still in progress. The address is that of a run concluded
  // "failure"; when that has none, or the failure is a timeout, the first run's address is used,
  // even if that is empty.
  const std::vector<Case> cases = {
      {"no runs", {}, {"neutral", std::nullopt, std::nullopt}},
      {"success and skipped",
       {run("completed", "success", "u1"), run("completed", "skipped", "u2")},
       {"success", "1/2 checks passing", "u1"}},
      {"failure beside a running one",
       {run("in_progress", std::nullopt, "u1"), run("completed", "failure", "u2")},
       {"failure", "0/2 checks passing", "u2"}},
      {"timed out: first run's url", {run("completed", "timed_out", "u1")}, {"failure", "0/1 checks passing", "u1"}},
      {"queued", {run("queued", std::nullopt, "u1")}, {"pending", "0/1 checks passing", "u1"}},
      {"cancelled", {run("completed", "cancelled", "u1")}, {"neutral", "0/1 checks passing", "u1"}},
      {"failing run without url",
       {run("completed", "success", "u1"), run("completed", "failure", std::nullopt)},
       {"failure", "1/2 checks passing", "u1"}},
      {"first run without url",
       {run("completed", "success", std::nullopt)},
       {"success", "1/1 checks passing", std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rest_ci_verdict(c.runs), c.verdict);
  }
}

TEST(CiVerdict, GhRuleOverTheStatusRollup) {
  using E = gh::CliCheckRollupEntry;
  struct Case {
    const char* name;
    std::vector<E> rollup;
    CiVerdict verdict;
  };
  // This rule differs from the REST one. Only a failure or error entry supplies an address, with
  // no fall back to the first entry, so the pending case has none despite "a" and "b". An entry
  // without a state isn't counted as passing but doesn't spoil the success either: "0/1".
  const std::vector<Case> cases = {
      {"no entries", {}, {"neutral", std::nullopt, std::nullopt}},
      {"success and FAILURE", {E{"success", "a"}, E{"FAILURE", "b"}}, {"failure", "1/2 checks passing", "b"}},
      {"entry without state", {E{}}, {"success", "0/1 checks passing", std::nullopt}},
      {"timed out is passed over for the url", {E{"TIMED_OUT", "t"}}, {"failure", "0/1 checks passing", std::nullopt}},
      {"pending", {E{"SUCCESS", "a"}, E{"in_progress", "b"}}, {"pending", "1/2 checks passing", std::nullopt}},
      {"error with url", {E{"error", "e"}}, {"failure", "0/1 checks passing", "e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gh_ci_verdict(c.rollup), c.verdict);
  }
}

TEST(CiVerdict, ChecksPrintedByGhMapToStatusAndConclusion) {
  struct Case {
    std::string state;
    std::optional<std::string> conclusion;
    std::string status;
    std::optional<std::string> mapped;
  };
  // The state is read in any letter case and decides the status; whatever isn't waiting or running
  // counts as completed, even an empty state. A missing conclusion is derived from the state, so
  // timed_out becomes "failure", while a given one wins: SUCCESS with "stale" stays "stale".
  const std::vector<Case> cases = {
      {"PENDING", std::nullopt, "in_progress", std::nullopt}, {"queued", std::nullopt, "queued", std::nullopt},
      {"EXPECTED", std::nullopt, "queued", std::nullopt},     {"FAILURE", std::nullopt, "completed", "failure"},
      {"timed_out", std::nullopt, "completed", "failure"},    {"SUCCESS", std::nullopt, "completed", "success"},
      {"SKIPPED", std::nullopt, "completed", "skipped"},      {"CANCELLED", std::nullopt, "completed", "cancelled"},
      {"", std::nullopt, "completed", std::nullopt},          {"SUCCESS", "stale", "completed", "stale"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    const protocol::CheckRun r = check_from_gh(gh::CliCheckItem{"n", c.state, c.conclusion, "l"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.conclusion, c.mapped);
    EXPECT_EQ(r.url, "l");
    // `gh` prints no output title, so the field stays empty.
    EXPECT_FALSE(r.output_title.has_value());
  }
}

TEST(SessionReview, AFindingIsWrittenMemberByMember) {
  ReviewFinding f;
  f.id = "i";
  f.file = "a\"b";
  f.message = "say \"hi\"";
  f.confidence = 0.5f;
  EXPECT_EQ(
      finding_to_json(f),
      R"({"id":"i","reviewer":"SecurityReviewer","severity":"Recommended","category":"Security","file":"a\"b",)"
      R"("line":0,"message":"say \"hi\"","suggestion":null,"confidence":0.5,"dismissed":false,"fix_applied":false})");
  // Widened to a double, 0.1f would print as 0.10000000149011612.
  f.confidence = 0.1f;  // its own shortest digits, not the double's
  f.suggestion = "fix";
  EXPECT_NE(finding_to_json(f).find(R"("suggestion":"fix","confidence":0.1,)"), std::string::npos);
  // JSON has no notation for infinity or NaN, so both are written as null to keep the text
  // parseable.
  f.confidence = std::numeric_limits<float>::infinity();
  EXPECT_NE(finding_to_json(f).find(R"("confidence":null,)"), std::string::npos);
  f.confidence = std::nanf("");
  EXPECT_NE(finding_to_json(f).find(R"("confidence":null,)"), std::string::npos);
}

TEST(SessionReview, TheSummaryCountsWhatIsNotDismissed) {
  ReviewSessions store;
  ReviewSession r;
  r.review_id = "r";
  r.findings = checklist(ReviewerKind::SecurityReviewer);
  // The checklist holds five findings. A blocking copy makes six and one dismissal leaves five:
  // four Recommended and one ActionRequired.
  ReviewFinding blocking = r.findings[0];
  blocking.severity = FindingSeverity::ActionRequired;
  r.findings.push_back(blocking);
  r.findings[1].dismissed = true;
  r.reviewers_run = {ReviewerKind::SecurityReviewer};
  insert_review(store, r, 10);
  EXPECT_EQ(*summarize_review(store, "r"),
            R"({"total_findings":5,"by_severity":{"ActionRequired":1,"Recommended":4},"by_category":{"Security":5},)"
            R"("has_blocking":true,"reviewers_run":["SecurityReviewer"]})");
  // Once its fix is applied, a finding that requires action no longer blocks, though it isn't
  // dismissed.
  store.reviews["r"].findings.back().fix_applied = true;
  EXPECT_NE(summarize_review(store, "r")->find(R"("has_blocking":false)"), std::string::npos);
  // With everything dismissed the two groupings become empty objects without zero counts, and the
  // reviewers that ran are still listed.
  for (auto& f : store.reviews["r"].findings) f.dismissed = true;
  EXPECT_EQ(
      *summarize_review(store, "r"),
      R"({"total_findings":0,"by_severity":{},"by_category":{},"has_blocking":false,"reviewers_run":["SecurityReviewer"]})");
  EXPECT_FALSE(summarize_review(store, "other"));
}

TEST(SessionReview, TheStoreDropsTheOldestFinishedReviewAtItsBound) {
  ReviewSessions store;
  // The bound of 3 is small enough that the fourth insertion already has to drop a review.
  auto add = [&](const std::string& id, bool finished) {
    ReviewSession r;
    r.review_id = id;
    // Both finished reviews get the same completion time, so that value can't tell which is older.
    if (finished) r.completed_at = 1;
    insert_review(store, std::move(r), 3);
  };
  add("running-1", false);
  add("done-1", true);
  add("done-2", true);
  add("new-1", false);  // drops done-1, the oldest finished
  // running-1 was added first, but a review still running is kept while a finished one can go
  // instead.
  EXPECT_EQ(store.reviews.size(), 3u);
  EXPECT_FALSE(store.reviews.contains("done-1"));
  EXPECT_TRUE(store.reviews.contains("running-1"));
  add("new-2", false);  // drops done-2
  add("new-3", false);  // none finished: the oldest, running-1
  // The new review is always taken in, even when a running one has to make room, so the store
  // stays at its bound of 3.
  EXPECT_EQ(store.reviews.size(), 3u);
  EXPECT_FALSE(store.reviews.contains("running-1"));
  EXPECT_TRUE(store.reviews.contains("new-3"));
}

}  // namespace
}  // namespace corvanta::daemon::handlers::github
