/*
 * Drives a code review from a pull request to stored findings. run_local_review fetches the pull
 * request, parses each patch and hands the files to run_review, which sends them to the LLM one at
 * a time and collates the answers. Events go out through the emit callback, while the job row,
 * findings and usage are written to the store on the blocking pool. Both share a cancel flag that
 * cancel_review finds by review id in a process-wide registry. The job row has to be inserted
 * before the run, because status updates only change an existing row. A failing store doesn't stop
 * a review.
 */
#include "corvanta/reviewer/run.h"

#include <fmt/format.h>

#include <cmath>
#include <fstream>
#include <mutex>
#include <unordered_map>

#include "corvanta/crypto/crypto.h"
#include "corvanta/database/state_database.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/reviewer/error.h"
#include "corvanta/reviewer/post.h"
#include "corvanta/reviewer/store.h"
#include "corvanta/runtime/blocking.h"

namespace corvanta::reviewer::run {
namespace {

spdlog::logger& lg() { return log::logger("corvanta_reviewer::run"); }

// Both limits are in bytes: 1 MiB for the rules file and 20 MiB for the diff text of a single
// file, not of the whole pull request.
constexpr std::uint64_t kRulesLimit = 1'048'576;
constexpr std::uint64_t kDiffLimit = 20'971'520;

// Running local reviews by id, each with its cancel flag.
struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, CancelFlag> running;
};
Registry& registry() {
  // Built on first use; C++ makes this initialization thread-safe, so no order of static
  // construction matters.
  static Registry r;
  return r;
}

// Keeps a review cancellable for as long as this object lives: the destructor removes the entry on
// a normal return and on an exception alike. Copying is deleted because a destroyed copy would
// erase the entry while the original still needs it.
class Registration {
 public:
  Registration(std::string id, CancelFlag flag) : id_(std::move(id)) {
    std::lock_guard lock(registry().mutex);
    registry().running[id_] = std::move(flag);
  }
  ~Registration() {
    std::lock_guard lock(registry().mutex);
    registry().running.erase(id_);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  std::string id_;
};

// Takes what follows the last dot as the language: "src/a.rs" gives "rs", and a path without a
// dot, such as "Makefile", comes back whole.
std::string language_of(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  return std::string(dot == std::string_view::npos ? path : path.substr(dot + 1));
}

// Serves both the stored column and the finding event, so the two keep one shape: a replacement
// text and a line_range array of two numbers.
std::string suggested_edit_json(const engine::SuggestedEdit& e) {
  std::string out;
  json::Writer w(out);
  w.begin_object().field("replacement", e.replacement).key("line_range").begin_array();
  w.value(e.line_range[0]).value(e.line_range[1]).end_array().end_object();
  return out;
}

// A store call on the blocking pool; its failure is the caller's to log.
template <class F>
boost::asio::awaitable<void> on_pool(F f) {
  // The callers' lambdas capture by reference, which relies on the caller staying suspended until
  // f has run, so that its locals outlive the call.
  auto call = runtime::spawn_blocking(std::move(f));
  co_await std::move(call);
}

// Does nothing without an open store or a job id, so callers need not check first. A failed write
// doesn't reach the caller: it is logged under failure_log, or dropped when that is null. Cost and
// tokens are totals so far, not increments, since the row is overwritten.
boost::asio::awaitable<void> set_status(const Store& store, const ReviewInput& in, std::string status, double cost,
                                        std::uint64_t tokens_in, std::uint64_t tokens_out,
                                        std::optional<std::string> code, std::optional<std::string> message,
                                        std::optional<std::string> finished, const char* failure_log) {
  if (!store || !in.job_id) co_return;
  try {
    co_await on_pool([&] {
      store::update_job_status(*store, *in.job_id, in.org_id, status, cost, static_cast<std::int64_t>(tokens_in),
                               static_cast<std::int64_t>(tokens_out), code, message, finished);
    });
  } catch (const std::exception& e) {
    if (failure_log) lg().warn("{} error={}", failure_log, e.what());
  }
}

// Needs an open store and a set job_id, as both are dereferenced unchecked; run_review tests them
// before the call.
boost::asio::awaitable<void> store_findings(const Store& store, const ReviewInput& in,
                                            const std::vector<engine::Finding>& findings) {
  const std::string now = store::now_text();
  std::vector<store::ReviewerFinding> rows;
  for (const engine::Finding& f : findings) {
    store::ReviewerFinding row;
    row.id = f.id;
    row.job_id = *in.job_id;
    row.file_path = f.file_path;
    row.line_start = f.line_start;
    row.line_end = f.line_end;
    row.severity = std::string(rules::to_text(f.severity));
    row.rule_id = f.rule_id;
    row.title = f.title;
    row.body_md = f.body_md;
    if (f.suggested_edit) row.suggested_edit = suggested_edit_json(*f.suggested_edit);
    // insert_finding skips a row whose job and key are already stored, so a repeated finding adds
    // nothing within a job.
    row.dedupe_key = engine::aggregator::dedupe_key(in.repo_full_name, in.head_sha, f);
    row.created_at = now;
    rows.push_back(std::move(row));
  }
  co_await on_pool([&] {
    for (const auto& row : rows) {
      // The try is inside the loop so that one failing row doesn't keep the others from being
      // stored; each insert has its own transaction.
      try {
        store::insert_finding(*store, row);
      } catch (const std::exception& e) {
        lg().warn("Failed to persist finding error={}", e.what());
      }
    }
  });
}

std::string progress(std::string_view id, std::string_view phase, std::uint64_t total, std::uint64_t done) {
  std::string out;
  json::Writer w(out);
  w.begin_object().field("review_id", id).field("phase", phase).key("current_file").null();
  w.field("total_files", total).field("files_done", done).end_object();
  return out;
}

std::string finding_event(std::string_view id, const engine::Finding& f) {
  std::string out;
  json::Writer w(out);
  w.begin_object().field("review_id", id).key("finding").begin_object();
  w.field("id", f.id).field("file_path", f.file_path).field("line_start", f.line_start).field("line_end", f.line_end);
  w.field("severity", rules::to_text(f.severity)).field("rule_id", f.rule_id).field("title", f.title);
  w.field("body_md", f.body_md).key("suggested_edit");
  // The edit is JSON text already, so it is written raw; an absent edit becomes an explicit null,
  // which keeps the key in every event.
  if (f.suggested_edit)
    w.raw(suggested_edit_json(*f.suggested_edit));
  else
    w.null();
  w.end_object().end_object();
  return out;
}

std::string complete_event(std::string_view id, const engine::aggregator::CollatedFindings& c) {
  std::string out;
  json::Writer w(out);
  w.begin_object().field("review_id", id).key("stats").begin_object();
  w.field("total_findings", c.total_findings).field("critical", c.critical).field("warnings", c.warnings);
  w.field("nits", c.nits).field("overflow_count", c.overflow_count).end_object().end_object();
  return out;
}

}  // namespace

// Returns the defaults when the rules file is absent or its status can't be read, and throws when
// it exists but can't be opened or is too long.
rules::ReviewerRules load_repo_rules(const std::filesystem::path& repo) {
  const std::filesystem::path path = repo / ".corvanta" / "reviewer.yaml";
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st)) {
    lg().debug("No reviewer.yaml found at {}; using defaults", path.string());
    return {};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ReviewError::io(std::generic_category().message(errno));
  // read one byte past the limit: enough to tell that the file is too long
  std::string content(kRulesLimit + 1, '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  // Reaching the end of a short file sets eofbit and failbit but not badbit, so a normal read
  // doesn't throw here.
  if (in.bad()) throw ReviewError::io(std::generic_category().message(errno));
  content.resize(static_cast<std::size_t>(in.gcount()));
  if (content.size() > kRulesLimit) {
    // content holds at most one byte past the limit, so the message asks the file system for the
    // true size and falls back to the bytes read if that fails.
    const auto size = std::filesystem::file_size(path, ec);
    throw ReviewError::invalid_input(
        fmt::format("rules file exceeds 1MB (got {} bytes)", ec ? content.size() : static_cast<std::size_t>(size)));
  }
  rules::ReviewerRules rules = rules::yaml::load_rules(content);
  lg().debug("Loaded reviewer rules ignore_paths={} max_comments={}", rules.ignore_paths.size(), rules.max_comments);
  return rules;
}

// Keeps the order of the files and moves the kept ones out. The first reason that applies decides,
// so the ignore rules are asked only about files that are neither binary nor deleted.
std::vector<diff::FileDiff> filter_files(std::vector<diff::FileDiff> files, const rules::ReviewerRules& rules) {
  std::vector<diff::FileDiff> out;
  for (diff::FileDiff& f : files) {
    if (f.is_binary)
      lg().debug("Skipping binary file file={}", f.path);
    else if (f.is_deleted)
      lg().debug("Skipping deleted file file={}", f.path);
    else if (rules.is_ignored(f.path))
      lg().debug("Skipping ignored file file={}", f.path);
    else
      out.push_back(std::move(f));
  }
  return out;
}

// Cancellation, a reached budget and the failure of every file sent each end the run with an
// exception, after the job row has been given its closing status. Parameters are taken by value so
// that they live in the coroutine frame across the awaits.
boost::asio::awaitable<RunOutcome> run_review(ReviewInput input, std::shared_ptr<const engine::LlmBackend> llm,
                                              CancelFlag cancel, Store store) {
  const std::string review_id = input.job_id.value_or("no-job");
  lg().info("Starting review run repo={} sha={} files={} org_id={}", input.repo_full_name, input.head_sha,
            input.files.size(), input.org_id);
  co_await set_status(store, input, "running", 0.0, 0, 0, std::nullopt, std::nullopt, std::nullopt,
                      "Failed to mark job as running");
  std::vector<diff::FileDiff> files = filter_files(std::move(input.files), input.rules);
  lg().debug("Files remaining after filter filtered={}", files.size());

  // tokens are priced at the rates of the model that answers
  const std::string model = llm->model();
  RunOutcome outcome;
  std::vector<std::vector<engine::Finding>> per_file;
  std::size_t sent = 0, failed = 0;
  std::optional<ReviewError> last_error;
  for (const diff::FileDiff& file : files) {
    // Read only between files: a cancel that arrives during an LLM call waits for that call, and
    // one during the last file no longer changes the outcome. A null flag means that the run can't
    // be cancelled.
    if (cancel && cancel->load()) {
      const double cost = engine::llm_bridge::estimate_cost_usd(outcome.tokens_in, outcome.tokens_out, model);
      co_await set_status(store, input, "cancelled", cost, outcome.tokens_in, outcome.tokens_out, "CANCELLED",
                          "Review cancelled by user", store::now_text(), nullptr);
      throw ReviewError::cancelled();
    }
    if (input.budget_cap_usd) {
      // The cap is compared with what is already spent, so one file can carry the cost past it:
      // with a cap of 1.00 and 0.95 spent the next file still runs, and if that makes 1.10 the
      // check before the following file stops the run.
      const double cost = engine::llm_bridge::estimate_cost_usd(outcome.tokens_in, outcome.tokens_out, model);
      if (cost >= *input.budget_cap_usd) {
        lg().warn("Budget cap reached \u2014 aborting remaining files cost_so_far={} budget={}", cost,
                  *input.budget_cap_usd);
        // The row is closed as completed with an error code, while the caller gets an exception.
        // Findings stored for earlier files stay.
        co_await set_status(store, input, "completed", cost, outcome.tokens_in, outcome.tokens_out, "BUDGET_EXCEEDED",
                            "LLM budget cap exceeded", store::now_text(), nullptr);
        throw ReviewError::budget_exceeded();
      }
    }
    // Only files with hunks count as sent. With two such files, one failure gives sent 2 and
    // failed 1 and the review goes on; two failures give 2 and 2, and it ends as failed.
    if (!file.hunks.empty()) ++sent;
    engine::llm_bridge::FileReview review;
    try {
      auto call =
          engine::llm_bridge::review_file(*llm, file, language_of(file.path), input.rules, input.org_id, review_id);
      review = co_await std::move(call);
    } catch (const ReviewError& e) {
      // A ReviewError costs only this file: the reset review below adds no findings, and the error
      // is kept in case every other file fails too.
      ++failed;
      last_error = e;
      if (e.kind() == ReviewError::Kind::LlmTimeout)
        lg().warn("LLM timed out, skipping file file={}", file.path);
      else
        lg().warn("LLM review failed for file file={} error={}", file.path, e.what());
      review = {};
    }
    outcome.tokens_in += review.tokens_in;
    outcome.tokens_out += review.tokens_out;
    // Stored file by file, before collate applies max_comments, so what was found before a cancel
    // or a reached cap is kept. It must come before the move below, which empties review.findings.
    if (store && input.job_id && !review.findings.empty()) co_await store_findings(store, input, review.findings);
    per_file.push_back(std::move(review.findings));
  }

  outcome.cost_usd = engine::llm_bridge::estimate_cost_usd(outcome.tokens_in, outcome.tokens_out, model);
  // every file that went to the LLM failed: that is a failed review, not an
  // empty one
  if (sent > 0 && failed == sent && last_error) {
    co_await set_status(store, input, "failed", outcome.cost_usd, outcome.tokens_in, outcome.tokens_out, "LLM_FAILED",
                        std::string(last_error->what()), store::now_text(), nullptr);
    throw *last_error;
  }
  outcome.collated =
      engine::aggregator::collate(std::move(per_file), input.repo_full_name, input.head_sha, input.rules.max_comments);
  lg().info("Review complete findings={} overflow={}", outcome.collated.findings.size(),
            outcome.collated.overflow_count);
  lg().info("Review cost summary cost_usd={} tokens_in={} tokens_out={}", outcome.cost_usd, outcome.tokens_in,
            outcome.tokens_out);
  co_await set_status(store, input, "completed", outcome.cost_usd, outcome.tokens_in, outcome.tokens_out, std::nullopt,
                      std::nullopt, store::now_text(), "Failed to update job status to completed");
  co_return outcome;
}

// Trouble with the rules file, the store or the usage record is logged and passed over. Failing to
// fetch the pull request or its files, or a failed run, reaches the caller as an exception.
boost::asio::awaitable<void> run_local_review(LocalReview review, EmitFn emit, LlmFactory llm_factory,
                                              StoreOpener open_store) {
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  // Entered before the first await, so a cancel during the fetches is remembered in the flag and
  // takes effect when the run comes to its first file.
  Registration registered(review.review_id, cancel);
  const std::string& id = review.review_id;

  rules::ReviewerRules rules;
  if (review.local_repo_path) {
    try {
      rules = load_repo_rules(*review.local_repo_path);
    } catch (const std::exception& e) {
      lg().warn("Failed to load reviewer.yaml from local_repo_path, using defaults path={} error={}",
                *review.local_repo_path, e.what());
    }
  }
  emit("reviewer:progress", progress(id, "fetch", 0, 0));

  post::GithubPoster github = post::new_github_poster(post::fixed_token(review.github_token));
  // Fetched outside the try below: there is no job row yet that a failure would have to close.
  auto fetch_pr = github.fetch_pr(review.owner, review.repo, review.number);
  const post::PullRequestInfo pr = co_await std::move(fetch_pr);

  // The review is kept: its job row first, so that its findings, status and
  // cost have a row to belong to. A store that cannot be opened or written
  // leaves the review running without one.
  ReviewInput input;
  input.rules = std::move(rules);
  input.repo_full_name = review.owner + "/" + review.repo;
  input.head_sha = pr.head_sha;
  input.org_id = review.org_id;
  input.job_id = id;
  Store store;
  try {
    store::ReviewerJob job;
    job.id = id;
    job.org_id = review.org_id;
    job.repo_full_name = input.repo_full_name;
    job.pr_number = static_cast<std::int64_t>(review.number);
    job.pr_head_sha = pr.head_sha;
    job.mode = "local";
    job.trigger = "local:" + id;
    job.status = "running";
    job.started_at = store::now_text();
    job.created_at = *job.started_at;
    job.local_repo_path = review.local_repo_path;
    // Opening and inserting share one call, and store is assigned only when both succeed. After a
    // failed insert it stays null, so later writes are skipped rather than aimed at a row that
    // isn't there.
    auto opened = runtime::spawn_blocking([&] {
      Store s = open_store();
      store::insert_job(*s, job);
      return s;
    });
    store = co_await std::move(opened);
  } catch (const std::exception& e) {
    lg().warn("Failed to keep the review's job row review_id={} error={}", id, e.what());
  }

  bool run_started = false;
  // C++ forbids co_await inside a catch handler, so the exception is carried out of it and the
  // status is written afterwards.
  std::exception_ptr failure;
  try {
    auto fetch_files = github.fetch_files(review.owner, review.repo, review.number);
    std::vector<post::PrFile> pr_files = co_await std::move(fetch_files);
    for (post::PrFile& f : pr_files) {
      if (!f.patch) continue;
      // GitHub's patch text starts at the first hunk header, so file headers are put in front to
      // give the parser a path.
      std::string text = fmt::format("diff --git a/{0} b/{0}\n--- a/{0}\n+++ b/{0}\n", f.filename);
      text += *f.patch;
      f.patch.reset();
      try {
        // Caught just below, so an oversized file is skipped with a warning like one that can't be
        // parsed.
        if (text.size() > kDiffLimit) throw ReviewError::diff_too_large(text.size(), kDiffLimit);
        std::vector<diff::FileDiff> parsed = diff::parse_diff(text);
        if (!parsed.empty()) input.files.push_back(std::move(parsed.back()));
      } catch (const ReviewError& e) {
        lg().warn("Failed to parse diff for file \u2014 skipping file={} error={}", f.filename, e.what());
      }
    }
    // Read before input is moved into the run, and used again for the post event.
    const std::uint64_t total = input.files.size();
    emit("reviewer:progress", progress(id, "llm", total, 0));
    std::shared_ptr<const engine::LlmBackend> llm = llm_factory();
    run_started = true;
    auto run = run_review(std::move(input), llm, cancel, store);
    RunOutcome outcome = co_await std::move(run);
    // kept before the front end hears of the end, so that a client told of
    // it finds the usage too
    if (store) {
      try {
        // The cost is rounded to whole cents: 0.126 USD is recorded as 13 and 0.004 USD as 0.
        const store::UsageEvent usage{review.org_id,
                                      id,
                                      store::now_text(),
                                      static_cast<std::int64_t>(outcome.tokens_in),
                                      static_cast<std::int64_t>(outcome.tokens_out),
                                      std::llround(outcome.cost_usd * 100.0)};
        co_await on_pool([&] { store::append_usage_event(*store, usage); });
      } catch (const std::exception& e) {
        lg().warn("Failed to record the review's usage review_id={} error={}", id, e.what());
      }
    }
    emit("reviewer:progress", progress(id, "post", total, total));
    for (const engine::Finding& f : outcome.collated.findings) emit("reviewer:finding", finding_event(id, f));
    emit("reviewer:complete", complete_event(id, outcome.collated));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !run_started) {
    // the run writes its own ends (cancelled, budget, every LLM call failed);
    // a review that ends before it leaves no row "running" for ever
    std::string message = "review failed";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
    input.job_id = id;
    // Cost and tokens are zero because no file has gone to the LLM at this point.
    co_await set_status(store, input, "failed", 0.0, 0, 0, "REVIEW_FAILED", message, store::now_text(), nullptr);
  }
  if (failure) std::rethrow_exception(failure);
}

// Only asks for the stop: true means that the flag was set, not that the review has ended. An
// unknown or finished id gives false. The lock keeps the entry from being erased between the
// lookup and the store.
bool cancel_review(std::string_view review_id) {
  std::lock_guard lock(registry().mutex);
  auto it = registry().running.find(std::string(review_id));
  if (it == registry().running.end()) return false;
  it->second->store(true);
  return true;
}

}  // namespace corvanta::reviewer::run
