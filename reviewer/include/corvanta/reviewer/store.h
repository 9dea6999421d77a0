#pragma once
// The reviewer's rows in the state database: review jobs, their findings and
// the usage events of finished reviews.
//
//   auto db = store::open_state_db();
//   store::insert_job(*db, job);
//   store::update_job_status(*db, id, org, "completed", cost, in, out, {}, {}, now);
//
// Every operation is synchronous: it runs its statement under the handle's
// lock (StateDatabase::transaction) and reads every row before it returns,
// so call it on the blocking pool. Columns are read by the strict sqlite::
// readers; a value that breaks a rule fails the whole call.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::database {
class StateDatabase;
}

namespace corvanta::reviewer::store {

// One row of reviewer_jobs, in the column order of every query here.
struct ReviewerJob {
  std::string id;
  std::string org_id;  // local reviews of the desktop use "local" unless an organisation is given
  std::optional<std::string> user_id;
  std::string repo_full_name;  // "{owner}/{repo}"
  std::int64_t pr_number = 0;
  std::string pr_head_sha;
  std::string mode;     // "local" for the desktop's reviews
  std::string trigger;  // "local:{review id}" for the desktop's reviews
  std::string status;   // "running", "completed", "cancelled", "failed"
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  double cost_usd = 0;
  std::int64_t tokens_in = 0;
  std::int64_t tokens_out = 0;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  std::optional<std::string> plan_id;
  std::string created_at;
  // the checkout a local review read its rules from
  std::optional<std::string> local_repo_path;
};

// One row of reviewer_findings, in column order.
struct ReviewerFinding {
  std::string id;
  std::string job_id;
  std::string file_path;
  std::int64_t line_start = 0;
  std::int64_t line_end = 0;
  std::string severity;  // "critical", "warning" or "nit"
  std::optional<std::string> rule_id;
  std::string title;
  std::string body_md;
  std::optional<std::string> suggested_edit;  // {"replacement":...,"line_range":[a,b]}
  std::string dedupe_key;
  std::optional<std::int64_t> posted_github_comment_id;
  bool dismissed_by_user = false;
  std::optional<std::string> dismissed_reason;
  std::string created_at;
};

// One row of reviewer_usage_events: what one finished review cost.
struct UsageEvent {
  std::string org_id;
  std::optional<std::string> review_id;
  std::string ts;  // RFC 3339, "+00:00"
  std::int64_t tokens_in = 0;
  std::int64_t tokens_out = 0;
  std::int64_t cost_usd_cents = 0;
};

class StoreError : public std::runtime_error {
 public:
  enum class Kind : std::uint8_t { NotFound, AlreadyExists, Sqlite, Json };
  static StoreError not_found() { return {Kind::NotFound, "reviewer record not found"}; }
  static StoreError already_exists() { return {Kind::AlreadyExists, "reviewer record already exists (duplicate key)"}; }
  static StoreError sqlite(std::string_view what) { return {Kind::Sqlite, "sqlite error: " + std::string(what)}; }
  static StoreError json(std::string_view what) { return {Kind::Json, "json error: " + std::string(what)}; }
  Kind kind() const { return kind_; }

 private:
  StoreError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind_;
};

// The desktop's state database: state.db in files::global_dir().
std::filesystem::path state_db_path();

// No home folder, so no state_db_path().
class NoHomeDirectory : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The state database opened afresh and brought to the current schema.
// Throws NoHomeDirectory without a home folder, else the opener's error.
std::shared_ptr<database::StateDatabase> open_state_db();

// The current time as the reviewer writes it: UTC, "+00:00", a fraction
// only when it is not zero.
std::string now_text();

// The findings of a job of this organisation: critical first, then warning,
// then every other severity text, each group by file path. A job of another
// organisation gives an empty list.
std::vector<ReviewerFinding> list_job_findings(database::StateDatabase& db, std::string_view job_id,
                                               std::string_view org_id);

// Sets status, cost, tokens, error code and message and finish time of the
// job (an absent value clears its column). NotFound when no row of that id
// and organisation exists.
void update_job_status(database::StateDatabase& db, std::string_view job_id, std::string_view org_id,
                       std::string_view status, double cost_usd, std::int64_t tokens_in, std::int64_t tokens_out,
                       const std::optional<std::string>& error_code, const std::optional<std::string>& error_message,
                       const std::optional<std::string>& finished_at);

// NotFound when no finding has the id.
void set_posted_comment_id(database::StateDatabase& db, std::string_view finding_id, std::int64_t comment_id);

// The organisation's jobs, newest created_at first; LIMIT and OFFSET as
// SQLite reads them (a negative limit: every row).
std::vector<ReviewerJob> list_jobs(database::StateDatabase& db, std::string_view org_id, std::int64_t limit,
                                   std::int64_t offset);

// The job `id` as the job commands find it: among the organisation's 1000
// newest (list_jobs), so an older job, or another organisation's, is none.
std::optional<ReviewerJob> find_recent_job(database::StateDatabase& db, std::string_view org_id, std::string_view id);

// Inserts the job row (every column of ReviewerJob). AlreadyExists when its
// id or its (repository, number, head, trigger) is taken.
void insert_job(database::StateDatabase& db, const ReviewerJob& job);

// Inserts the finding's first eleven columns and created_at; a finding whose
// dedupe_key the job already holds is not inserted (false), without error.
bool insert_finding(database::StateDatabase& db, const ReviewerFinding& finding);

// Appends one usage event.
void append_usage_event(database::StateDatabase& db, const UsageEvent& event);

// Ends the job with this status, error code and message and finish time,
// keeping the cost and token counts it recorded. NotFound when no row of
// that id and organisation exists.
void end_job(database::StateDatabase& db, std::string_view job_id, std::string_view org_id, std::string_view status,
             std::string_view error_code, std::string_view error_message, std::string_view finished_at);

}  // namespace corvanta::reviewer::store
