// The reviewer's store on a real state database file.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "corvanta/database/state_database.h"
#include "corvanta/reviewer/store.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::reviewer::store {
namespace {

struct StoreFixture : ::testing::Test {
  testkit::TempDir dir;
  std::filesystem::path path = dir.path() / "state.db";
  std::shared_ptr<database::StateDatabase> db = database::StateDatabase::open(path);

  ReviewerJob job(std::string id, std::string org, std::string created) {
    ReviewerJob j;
    j.id = std::move(id);
    j.org_id = std::move(org);
    j.repo_full_name = "acme/widget";
    j.pr_number = 42;
    j.pr_head_sha = "sha-" + j.id;
    j.mode = "local";
    j.trigger = "local:" + j.id;
    j.status = "running";
    j.created_at = std::move(created);
    return j;
  }
  ReviewerFinding finding(std::string id, std::string job_id, std::string severity, std::string path, std::string key) {
    ReviewerFinding f;
    f.id = std::move(id);
    f.job_id = std::move(job_id);
    f.file_path = std::move(path);
    f.line_start = 1;
    f.line_end = 2;
    f.severity = std::move(severity);
    f.title = "t";
    f.body_md = "b";
    f.dedupe_key = std::move(key);
    f.created_at = "2026-01-01T00:00:00+00:00";
    return f;
  }
  void exec(const std::string& sql) {
    SQLite::Database raw(path.string(), SQLite::OPEN_READWRITE);
    raw.exec(sql);
  }
};

TEST_F(StoreFixture, FindingsComeBackBySeverityRankThenPathAndOnlyForTheJobsOrganisation) {
  insert_job(*db, job("j1", "org-a", "2026-01-01"));
  const std::vector<ReviewerFinding> rows = {
      finding("f1", "j1", "nit", "a.c", "k1"),      finding("f2", "j1", "weird", "0.c", "k2"),
      finding("f3", "j1", "warning", "z.c", "k3"),  finding("f4", "j1", "critical", "b.c", "k4"),
      finding("f5", "j1", "critical", "a.c", "k5"),
  };
  for (const auto& f : rows) EXPECT_TRUE(insert_finding(*db, f));
  std::vector<std::string> ids;
  for (const auto& f : list_job_findings(*db, "j1", "org-a")) ids.push_back(f.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"f5", "f4", "f3", "f2", "f1"}));
  EXPECT_TRUE(list_job_findings(*db, "j1", "org-b").empty());
  // a second finding of the same key is not inserted, without error
  EXPECT_FALSE(insert_finding(*db, finding("f6", "j1", "nit", "a.c", "k1")));
  EXPECT_THROW(insert_job(*db, job("j1", "org-a", "x")), StoreError);
}

TEST_F(StoreFixture, OddColumnValuesReadByTheStrictRules) {
  insert_job(*db, job("j1", "org-a", "2026-01-01"));
  insert_finding(*db, finding("f1", "j1", "nit", "a.c", "k1"));
  exec("UPDATE reviewer_findings SET dismissed_by_user = 2, posted_github_comment_id = 77");
  auto rows = list_job_findings(*db, "j1", "org-a");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].dismissed_by_user);
  EXPECT_EQ(rows[0].posted_github_comment_id, 77);

  exec("UPDATE reviewer_findings SET dismissed_by_user = 4294967296");
  EXPECT_THROW(list_job_findings(*db, "j1", "org-a"), StoreError);
  exec("UPDATE reviewer_findings SET dismissed_by_user = 0");
  exec("UPDATE reviewer_jobs SET cost_usd = 3");  // an INTEGER cost reads as a float
  EXPECT_EQ(list_jobs(*db, "org-a", 10, 0).at(0).cost_usd, 3.0);
  exec("UPDATE reviewer_jobs SET cost_usd = 'x'");
  try {
    list_jobs(*db, "org-a", 10, 0);
    FAIL() << "a text cost was read";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.kind(), StoreError::Kind::Sqlite);
    EXPECT_NE(std::string(e.what()).find("sqlite error: "), std::string::npos);
  }
}

TEST_F(StoreFixture, UpdatesClearAbsentValuesAndMissRowsWithNotFound) {
  ReviewerJob j = job("j1", "org-a", "2026-01-01");
  j.error_code = "X";
  j.finished_at = "then";
  j.started_at = "start";
  insert_job(*db, j);
  update_job_status(*db, "j1", "org-a", "completed", 0.25, 10, 20, std::nullopt, std::nullopt, std::nullopt);
  ReviewerJob read = list_jobs(*db, "org-a", 10, 0).at(0);
  EXPECT_EQ(read.status, "completed");
  EXPECT_EQ(read.cost_usd, 0.25);
  EXPECT_EQ(read.tokens_in, 10);
  EXPECT_EQ(read.tokens_out, 20);
  EXPECT_FALSE(read.error_code);
  EXPECT_FALSE(read.finished_at);
  EXPECT_EQ(read.started_at, "start");

  struct Case {
    const char* what;
    std::function<void()> call;
  };
  const std::vector<Case> misses = {
      {"unknown job", [&] { update_job_status(*db, "nope", "org-a", "x", 0, 0, 0, {}, {}, {}); }},
      {"other organisation", [&] { update_job_status(*db, "j1", "org-b", "x", 0, 0, 0, {}, {}, {}); }},
      {"unknown finding", [&] { set_posted_comment_id(*db, "nope", 5); }},
      {"ending another organisation's job", [&] { end_job(*db, "j1", "org-b", "x", "c", "m", "t"); }},
  };
  for (const auto& c : misses) {
    SCOPED_TRACE(c.what);
    try {
      c.call();
      FAIL() << "no error";
    } catch (const StoreError& e) {
      EXPECT_EQ(e.kind(), StoreError::Kind::NotFound);
      EXPECT_STREQ(e.what(), "reviewer record not found");
    }
  }
  EXPECT_EQ(list_jobs(*db, "org-a", 10, 0).at(0).status, "completed");
  // an ended job keeps what it spent
  end_job(*db, "j1", "org-a", "cancelled", "CANCELLED_BY_USER", "Cancelled via app", "end");
  ReviewerJob ended = list_jobs(*db, "org-a", 10, 0).at(0);
  EXPECT_EQ(ended.status, "cancelled");
  EXPECT_EQ(ended.cost_usd, 0.25);
  EXPECT_EQ(ended.tokens_in, 10);
  EXPECT_EQ(ended.tokens_out, 20);
  EXPECT_EQ(ended.error_code, "CANCELLED_BY_USER");
  EXPECT_EQ(ended.error_message, "Cancelled via app");
  EXPECT_EQ(ended.finished_at, "end");
}

TEST_F(StoreFixture, JobListsNewestFirstWithSqlitesLimitRules) {
  insert_job(*db, job("a", "org", "2026-01-01"));
  insert_job(*db, job("b", "org", "2026-03-01"));
  insert_job(*db, job("c", "org", "2026-02-01"));
  insert_job(*db, job("d", "other", "2026-04-01"));
  auto ids = [&](std::int64_t limit, std::int64_t offset) {
    std::vector<std::string> out;
    for (const auto& j : list_jobs(*db, "org", limit, offset)) out.push_back(j.id);
    return out;
  };
  EXPECT_EQ(ids(10, 0), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(ids(0, 0), std::vector<std::string>{});
  EXPECT_EQ(ids(-1, 1), (std::vector<std::string>{"c", "a"}));
}

TEST_F(StoreFixture, UsageEventsAreAppended) {
  append_usage_event(*db, {"org", "r1", "2026-01-01T00:00:00+00:00", 100, 20, 7});
  append_usage_event(*db, {"org", std::nullopt, "2026-01-02T00:00:00+00:00", 1, 2, 0});
  SQLite::Database raw(path.string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(
      raw, "SELECT COUNT(*), SUM(tokens_in), SUM(cost_usd_cents), COUNT(review_id) FROM reviewer_usage_events");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getInt64(), 2);
  EXPECT_EQ(q.getColumn(1).getInt64(), 101);
  EXPECT_EQ(q.getColumn(2).getInt64(), 7);
  EXPECT_EQ(q.getColumn(3).getInt64(), 1);
}

}  // namespace
}  // namespace corvanta::reviewer::store
