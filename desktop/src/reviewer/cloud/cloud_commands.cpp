/*
 * Lists, shows and cancels the review jobs recorded in the state database. A command checks the
 * organisation id, opens the database, makes its store calls through on_store and writes JSON.
 * Showing and cancelling both go through find_job, so a job the store does not find for that
 * organisation is neither shown nor changed.
 */
#include "reviewer/cloud/cloud_commands.h"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "corvanta/database/state_database.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/reviewer/run.h"
#include "corvanta/reviewer/store.h"

namespace corvanta::desktop::reviewer::cloud {
namespace {

namespace store = corvanta::reviewer::store;

spdlog::logger& lg() { return log::logger("corvanta_desktop::reviewer::cloud"); }

// Sorts the ways opening can fail into two kinds: a missing home directory is Internal, anything
// else derived from std::exception is Repo.
std::shared_ptr<database::StateDatabase> open_cloud_db() {
  try {
    return store::open_state_db();
  } catch (const store::NoHomeDirectory&) {
    throw CloudCommandError::internal("could not find home directory");
  } catch (const std::exception& e) {
    throw CloudCommandError::repo(e.what());
  }
}

// One store call. The command already runs on the program's blocking pool,
// so the call runs here; a failure that is not the store's own is answered
// as a task that could not complete.
template <class F>
auto on_store(F f) -> decltype(f()) {
  try {
    // Also compiles for a callable that returns nothing, as the one in cancel_cloud_job does.
    return f();
  } catch (const store::StoreError& e) {
    // The store's own error must be caught first, or the general handler below would give it the
    // "task join error" text.
    throw CloudCommandError::repo(e.what());
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("task join error: {}", e.what()));
  }
}

void check_org(std::string_view org_id) {
  if (org_id.empty()) throw CloudCommandError::empty_org_id();
}

// Shared by the list and the single job, so both answer objects with the same keys; a field added
// here appears in both.
void write_job(json::Writer& w, const store::ReviewerJob& j) {
  w.begin_object()
      .field("id", j.id)
      .field("orgId", j.org_id)
      .field("userId", j.user_id)
      .field("repoFullName", j.repo_full_name)
      .field("prNumber", j.pr_number)
      .field("prHeadSha", j.pr_head_sha)
      .field("mode", j.mode)
      .field("trigger", j.trigger)
      .field("status", j.status)
      .field("startedAt", j.started_at)
      .field("finishedAt", j.finished_at)
      .field("costUsd", j.cost_usd)
      .field("tokensIn", j.tokens_in)
      .field("tokensOut", j.tokens_out)
      .field("errorCode", j.error_code)
      .field("errorMessage", j.error_message)
      .field("planId", j.plan_id)
      .field("createdAt", j.created_at)
      .end_object();
}

store::ReviewerJob find_job(database::StateDatabase& db, const CloudJobArgs& args) {
  std::optional<store::ReviewerJob> job = on_store([&] { return store::find_recent_job(db, args.org_id, args.id); });
  // An id unknown to the store and one that belongs to another organisation get the same answer.
  if (!job) throw CloudCommandError::job_not_found();
  // Returning *job alone would copy the record with all its strings, since it is not a plain local
  // variable.
  return std::move(*job);
}

}  // namespace

// The constructor is private, so outside code can make these errors only through the four
// factories, which keeps each Kind paired with its wording.
CloudCommandError CloudCommandError::empty_org_id() { return {Kind::EmptyOrgId, "org_id must not be empty"}; }
CloudCommandError CloudCommandError::job_not_found() { return {Kind::JobNotFound, "job not found"}; }
// A text of "disk full" becomes "repo error: disk full".
CloudCommandError CloudCommandError::repo(std::string_view text) {
  return {Kind::Repo, fmt::format("repo error: {}", text)};
}
CloudCommandError CloudCommandError::internal(std::string_view text) {
  return {Kind::Internal, fmt::format("internal: {}", text)};
}

std::string list_cloud_jobs(const ListCloudJobsArgs& args) {
  check_org(args.org_id);
  const auto db = open_cloud_db();
  const std::vector<store::ReviewerJob> jobs =
      on_store([&] { return store::list_jobs(*db, args.org_id, args.limit.value_or(20), args.offset.value_or(0)); });
  std::string out;
  json::Writer w(out);
  w.begin_array();
  // With no jobs the loop writes nothing and the answer is [].
  for (const store::ReviewerJob& j : jobs) write_job(w, j);
  w.end_array();
  return out;
}

std::string get_cloud_job(const CloudJobArgs& args) {
  check_org(args.org_id);
  const auto db = open_cloud_db();
  std::string out;
  json::Writer w(out);
  // find_job runs before write_job starts, so a missing job throws before any JSON is written.
  write_job(w, find_job(*db, args));
  return out;
}

// The lookup comes first, so an unknown job ends as JobNotFound before anything is written or any
// running review is told to stop.
std::string cancel_cloud_job(const CloudJobArgs& args) {
  check_org(args.org_id);
  const auto db = open_cloud_db();
  (void)find_job(*db, args);
  // the recorded cost and token counts stay: they are what the job spent
  on_store([&] {
    store::end_job(*db, args.id, args.org_id, "cancelled", "CANCELLED_BY_USER", "Cancelled via app", store::now_text());
  });
  // after the row: a local review that stops writes its own end over it,
  // with the cost of the files it did review
  (void)corvanta::reviewer::run::cancel_review(args.id);
  lg().info("Cloud job cancelled via IPC job_id={} org_id={}", args.id, args.org_id);
  std::string out;
  json::Writer w(out);
  // Built from the argument and a fixed status; the row is not read again.
  w.begin_object().field("jobId", args.id).field("status", "cancelled").end_object();
  return out;
}

}  // namespace corvanta::desktop::reviewer::cloud
