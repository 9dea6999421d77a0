/*
 * Keeps reviewer jobs, findings and usage events in the SQLite state database. Each read or write
 * goes through run, which holds a transaction on the handle and turns lower-level failures into
 * StoreError. Rows are read back by column position, so the column lists and the read functions
 * must stay in step. A job has to be inserted before its status can change, since an update that
 * matches no row throws not_found. Job updates and listings are also bound to an org id, so
 * another org's job looks the same as an absent one.
 */
#include "corvanta/reviewer/store.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <chrono>

#include "corvanta/database/state_database.h"
#include "corvanta/files/files.h"
#include "corvanta/sqlite/sqlite.h"
#include "corvanta/text/rfc3339.h"

namespace corvanta::reviewer::store {
namespace {

// The order here fixes the indices in read_job, counted from 0, and the bind numbers in
// insert_job, counted from 1: status is index 8 there and ?9 here. A new column has to be added in
// all three places.
constexpr const char* kJobColumns =
    "id, org_id, user_id, repo_full_name, pr_number, pr_head_sha, mode, trigger, status, started_at, finished_at, "
    "cost_usd, tokens_in, tokens_out, error_code, error_message, plan_id, created_at, local_repo_path";

// The rf alias is needed because list_job_findings joins reviewer_jobs, which has an id and a
// created_at of its own; bare names would be ambiguous. The order fixes the indices in
// read_finding.
constexpr const char* kFindingColumns =
    "rf.id, rf.job_id, rf.file_path, rf.line_start, rf.line_end, rf.severity, rf.rule_id, rf.title, rf.body_md, "
    "rf.suggested_edit, rf.dedupe_key, rf.posted_github_comment_id, rf.dismissed_by_user, rf.dismissed_reason, "
    "rf.created_at";

ReviewerJob read_job(const SQLite::Statement& q) {
  ReviewerJob j;
  j.id = sqlite::text(q, 0);
  j.org_id = sqlite::text(q, 1);
  j.user_id = sqlite::optional_text(q, 2);
  j.repo_full_name = sqlite::text(q, 3);
  j.pr_number = sqlite::int64(q, 4);
  j.pr_head_sha = sqlite::text(q, 5);
  j.mode = sqlite::text(q, 6);
  j.trigger = sqlite::text(q, 7);
  j.status = sqlite::text(q, 8);
  j.started_at = sqlite::optional_text(q, 9);
  j.finished_at = sqlite::optional_text(q, 10);
  j.cost_usd = sqlite::real(q, 11);
  j.tokens_in = sqlite::int64(q, 12);
  j.tokens_out = sqlite::int64(q, 13);
  j.error_code = sqlite::optional_text(q, 14);
  j.error_message = sqlite::optional_text(q, 15);
  j.plan_id = sqlite::optional_text(q, 16);
  j.created_at = sqlite::text(q, 17);
  j.local_repo_path = sqlite::optional_text(q, 18);
  return j;
}

ReviewerFinding read_finding(const SQLite::Statement& q) {
  ReviewerFinding f;
  f.id = sqlite::text(q, 0);
  f.job_id = sqlite::text(q, 1);
  f.file_path = sqlite::text(q, 2);
  f.line_start = sqlite::int64(q, 3);
  f.line_end = sqlite::int64(q, 4);
  f.severity = sqlite::text(q, 5);
  f.rule_id = sqlite::optional_text(q, 6);
  f.title = sqlite::text(q, 7);
  f.body_md = sqlite::text(q, 8);
  f.suggested_edit = sqlite::optional_text(q, 9);
  f.dedupe_key = sqlite::text(q, 10);
  f.posted_github_comment_id = sqlite::optional_int64(q, 11);
  f.dismissed_by_user = sqlite::boolean(q, 12);
  f.dismissed_reason = sqlite::optional_text(q, 13);
  f.created_at = sqlite::text(q, 14);
  return f;
}

// Runs body under the handle's lock; every failure below the store (SQLite,
// a column that breaks its reading rule) becomes StoreError::Sqlite.
template <class Body>
void run(database::StateDatabase& db, Body body) {
  try {
    db.transaction([&](SQLite::Database& conn) { body(conn); });
  } catch (const StoreError&) {
    // Caught first so that not_found and already_exists keep their meaning for the caller instead
    // of being wrapped as a general SQLite error.
    throw;
  } catch (const std::exception& e) {
    throw StoreError::sqlite(e.what());
  }
}

}  // namespace

std::filesystem::path state_db_path() { return files::global_dir() / "state.db"; }

// Only the path lookup is inside the try, so a missing home directory is told apart from a
// database that fails to open.
std::shared_ptr<database::StateDatabase> open_state_db() {
  std::filesystem::path path;
  try {
    path = state_db_path();
  } catch (const std::exception& e) {
    throw NoHomeDirectory(e.what());
  }
  return database::StateDatabase::open(path);
}

// list_jobs sorts created_at as text, which follows time only while all stamps share one form and
// offset, so new rows should take their times from here.
std::string now_text() { return text::now_rfc3339(text::kPlusZero); }

// An unknown job and a job of another org both give an empty list, because the join requires the
// org to match. Severity is text, so the CASE ranks it: critical 0, warning 1, anything else 2,
// and the file path orders findings of equal rank.
std::vector<ReviewerFinding> list_job_findings(database::StateDatabase& db, std::string_view job_id,
                                               std::string_view org_id) {
  std::vector<ReviewerFinding> out;
  run(db, [&](SQLite::Database& conn) {
    SQLite::Statement q(conn, std::string("SELECT ") + kFindingColumns +
                                  " FROM reviewer_findings rf INNER JOIN reviewer_jobs rj ON rj.id = rf.job_id "
                                  "WHERE rf.job_id = ?1 AND rj.org_id = ?2 "
                                  "ORDER BY CASE rf.severity WHEN 'critical' THEN 0 WHEN 'warning' THEN 1 ELSE 2 END, "
                                  "rf.file_path");
    // bind makes its own copy of the text, so the temporary string may end with this statement.
    q.bind(1, std::string(job_id));
    q.bind(2, std::string(org_id));
    while (q.executeStep()) out.push_back(read_finding(q));
  });
  return out;
}

// Replaces every column it names, so an error code, message or finish time that isn't passed
// doesn't survive from an earlier call. started_at is left alone.
void update_job_status(database::StateDatabase& db, std::string_view job_id, std::string_view org_id,
                       std::string_view status, double cost_usd, std::int64_t tokens_in, std::int64_t tokens_out,
                       const std::optional<std::string>& error_code, const std::optional<std::string>& error_message,
                       const std::optional<std::string>& finished_at) {
  run(db, [&](SQLite::Database& conn) {
    SQLite::Statement q(conn,
                        "UPDATE reviewer_jobs SET status = ?1, cost_usd = ?2, tokens_in = ?3, tokens_out = ?4, "
                        "error_code = ?5, error_message = ?6, finished_at = ?7 WHERE id = ?8 AND org_id = ?9");
    q.bind(1, std::string(status));
    q.bind(2, cost_usd);
    q.bind(3, static_cast<std::int64_t>(tokens_in));
    q.bind(4, static_cast<std::int64_t>(tokens_out));
    sqlite::bind_optional(q, 5, error_code);
    sqlite::bind_optional(q, 6, error_message);
    sqlite::bind_optional(q, 7, finished_at);
    q.bind(8, std::string(job_id));
    q.bind(9, std::string(org_id));
    // SQLite counts a matched row as changed even when the values are the same, so 0 means that no
    // such job exists in this org, not that nothing was new.
    if (q.exec() == 0) throw StoreError::not_found();
  });
}

// Finds the row by finding id alone, without an org check. A second call replaces the earlier
// comment id.
void set_posted_comment_id(database::StateDatabase& db, std::string_view finding_id, std::int64_t comment_id) {
  run(db, [&](SQLite::Database& conn) {
    SQLite::Statement q(conn, "UPDATE reviewer_findings SET posted_github_comment_id = ?1 WHERE id = ?2");
    q.bind(1, static_cast<std::int64_t>(comment_id));
    q.bind(2, std::string(finding_id));
    if (q.exec() == 0) throw StoreError::not_found();
  });
}

// Newest jobs first: limit 20 with offset 40 gives the 41st to the 60th. SQLite takes a negative
// limit as no limit.
std::vector<ReviewerJob> list_jobs(database::StateDatabase& db, std::string_view org_id, std::int64_t limit,
                                   std::int64_t offset) {
  std::vector<ReviewerJob> out;
  run(db, [&](SQLite::Database& conn) {
    SQLite::Statement q(conn, std::string("SELECT ") + kJobColumns +
                                  " FROM reviewer_jobs WHERE org_id = ?1 ORDER BY created_at DESC LIMIT ?2 OFFSET ?3");
    q.bind(1, std::string(org_id));
    q.bind(2, static_cast<std::int64_t>(limit));
    q.bind(3, static_cast<std::int64_t>(offset));
    while (q.executeStep()) out.push_back(read_job(q));
  });
  return out;
}

// Looks through the newest 1000 jobs of the org only, so an older job gives nullopt even though
// its row exists.
std::optional<ReviewerJob> find_recent_job(database::StateDatabase& db, std::string_view org_id, std::string_view id) {
  for (ReviewerJob& j : list_jobs(db, org_id, 1000, 0))
    if (j.id == id) return std::move(j);
  return std::nullopt;
}

// A duplicate is reported as already_exists and the stored row stays unchanged. The bind numbers
// follow kJobColumns.
void insert_job(database::StateDatabase& db, const ReviewerJob& j) {
  run(db, [&](SQLite::Database& conn) {
    SQLite::Statement q(conn, std::string("INSERT INTO reviewer_jobs (") + kJobColumns +
                                  ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
                                  "?17, ?18, ?19)");
    q.bind(1, j.id);
    q.bind(2, j.org_id);
    sqlite::bind_optional(q, 3, j.user_id);
    q.bind(4, j.repo_full_name);
    q.bind(5, static_cast<std::int64_t>(j.pr_number));
    q.bind(6, j.pr_head_sha);
    q.bind(7, j.mode);
    q.bind(8, j.trigger);
    q.bind(9, j.status);
    sqlite::bind_optional(q, 10, j.started_at);
    sqlite::bind_optional(q, 11, j.finished_at);
    q.bind(12, j.cost_usd);
    q.bind(13, static_cast<std::int64_t>(j.tokens_in));
    q.bind(14, static_cast<std::int64_t>(j.tokens_out));
    sqlite::bind_optional(q, 15, j.error_code);
    sqlite::bind_optional(q, 16, j.error_message);
    sqlite::bind_optional(q, 17, j.plan_id);
    q.bind(18, j.created_at);
    sqlite::bind_optional(q, 19, j.local_repo_path);
    try {
      q.exec();
    } catch (const SQLite::Exception& e) {
      // The extended code is needed because the plain one is SQLITE_CONSTRAINT for a broken NOT
      // NULL or foreign key as well, and those are not duplicates.
      if (e.getExtendedErrorCode() == SQLITE_CONSTRAINT_PRIMARYKEY ||
          e.getExtendedErrorCode() == SQLITE_CONSTRAINT_UNIQUE)
        throw StoreError::already_exists();
      // Leaves for run, which wraps it as a general SQLite error.
      throw;
    }
  });
}

// Returns false, without an error, when the job already has a finding with this dedupe key. The
// conflict clause names only that pair, so breaking another constraint still throws. The comment
// id and the two dismissal columns are not listed and start with the table's defaults.
bool insert_finding(database::StateDatabase& db, const ReviewerFinding& f) {
  bool inserted = false;
  run(db, [&](SQLite::Database& conn) {
    SQLite::Statement q(conn,
                        "INSERT INTO reviewer_findings (id, job_id, file_path, line_start, line_end, severity, "
                        "rule_id, title, body_md, suggested_edit, dedupe_key, created_at) VALUES (?1, ?2, ?3, ?4, "
                        "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) ON CONFLICT (job_id, dedupe_key) DO NOTHING");
    q.bind(1, f.id);
    q.bind(2, f.job_id);
    q.bind(3, f.file_path);
    q.bind(4, static_cast<std::int64_t>(f.line_start));
    q.bind(5, static_cast<std::int64_t>(f.line_end));
    q.bind(6, f.severity);
    sqlite::bind_optional(q, 7, f.rule_id);
    q.bind(8, f.title);
    q.bind(9, f.body_md);
    sqlite::bind_optional(q, 10, f.suggested_edit);
    q.bind(11, f.dedupe_key);
    q.bind(12, f.created_at);
    inserted = q.exec() > 0;
  });
  return inserted;
}

// Adds a row on each call and merges nothing, so it should be called once per finished run. The
// cost arrives in whole cents, already rounded by the caller.
void append_usage_event(database::StateDatabase& db, const UsageEvent& e) {
  run(db, [&](SQLite::Database& conn) {
    SQLite::Statement q(conn,
                        "INSERT INTO reviewer_usage_events (org_id, review_id, ts, tokens_in, tokens_out, "
                        "cost_usd_cents) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    q.bind(1, e.org_id);
    sqlite::bind_optional(q, 2, e.review_id);
    q.bind(3, e.ts);
    q.bind(4, static_cast<std::int64_t>(e.tokens_in));
    q.bind(5, static_cast<std::int64_t>(e.tokens_out));
    q.bind(6, static_cast<std::int64_t>(e.cost_usd_cents));
    q.exec();
  });
}

// Unlike update_job_status, this leaves cost and tokens as they are, so a job can be closed
// without knowing its totals. A job that isn't found in the org throws not_found.
void end_job(database::StateDatabase& db, std::string_view job_id, std::string_view org_id, std::string_view status,
             std::string_view error_code, std::string_view error_message, std::string_view finished_at) {
  run(db, [&](SQLite::Database& conn) {
    SQLite::Statement q(conn,
                        "UPDATE reviewer_jobs SET status = ?1, error_code = ?2, error_message = ?3, finished_at = ?4 "
                        "WHERE id = ?5 AND org_id = ?6");
    q.bind(1, std::string(status));
    q.bind(2, std::string(error_code));
    q.bind(3, std::string(error_message));
    q.bind(4, std::string(finished_at));
    q.bind(5, std::string(job_id));
    q.bind(6, std::string(org_id));
    if (q.exec() == 0) throw StoreError::not_found();
  });
}

}  // namespace corvanta::reviewer::store
