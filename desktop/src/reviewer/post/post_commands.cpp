/*
 * Posts chosen findings of a stored review as inline comments on its GitHub pull request and
 * reports how many went through and which failed. post_findings checks the token, finds the job
 * and blocks while post_all runs as a coroutine on the reviewer's runtime. post_all takes the
 * review's lock before it reads the findings, then posts them one at a time and writes each
 * comment id back, which is how a later call knows what to skip. A failed finding does not stop
 * the others, while a failure to open the database or read the findings ends the whole call.
 */
#include "reviewer/post/post_commands.h"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corvanta/database/state_database.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/reviewer/error.h"
#include "corvanta/reviewer/post.h"
#include "corvanta/runtime/async_mutex.h"
#include "corvanta/runtime/block_on.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/text/utf8.h"
#include "reviewer/commands/reviewer_commands.h"

namespace corvanta::desktop::reviewer::post {
namespace {

namespace store = corvanta::reviewer::store;
namespace posting = corvanta::reviewer::post;
using corvanta::reviewer::ReviewError;
using Db = std::shared_ptr<database::StateDatabase>;

spdlog::logger& lg() { return log::logger("corvanta_desktop::reviewer::post"); }

// The organisation of the desktop's own reviews, the only one posted from.
constexpr std::string_view kLocalOrg = "local";

Db open_post_db() {
  try {
    return store::open_state_db();
  } catch (const store::NoHomeDirectory&) {
    throw PostFindingsError::internal("could not find home directory");
  } catch (const std::exception& e) {
    throw PostFindingsError::repo(e.what());
  }
}

// Translates StoreError alone; other exceptions pass through unchanged.
template <class F>
auto repo_call(F f) -> decltype(f()) {
  try {
    return f();
  } catch (const store::StoreError& e) {
    throw PostFindingsError::repo(e.what());
  }
}

// One lock per review while any call holds or waits for it: two postings of
// the same review would both read a finding as not yet posted otherwise.
std::shared_ptr<runtime::AsyncMutex> review_lock(const std::string& review_id) {
  // This mutex guards only the map and is released on return. The AsyncMutex handed out is the one
  // held while posting.
  static std::mutex mutex;
  static std::unordered_map<std::string, std::weak_ptr<runtime::AsyncMutex>> locks;
  std::lock_guard held(mutex);
  // The map holds weak pointers, so a lock dies with its last user and its entry is swept by the
  // next call. This keeps the map from growing with every review ever posted.
  std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
  // A review without an entry gets an empty weak pointer from operator[], whose lock() is null, so
  // new and expired entries take the same path below.
  std::shared_ptr<runtime::AsyncMutex> lock = locks[review_id].lock();
  if (!lock) {
    lock = std::make_shared<runtime::AsyncMutex>();
    locks[review_id] = lock;
  }
  return lock;
}

// Where the comments go: the pull request and the head commit stored with the job, the same for
// every finding of one call.
struct Target {
  std::string owner;
  std::string repo;
  std::uint64_t number = 0;
  std::string head_sha;
};

using Failed = std::vector<std::pair<std::string, std::string>>;

// One attempt: the created comment's id, or the error that ended it.
struct Attempt {
  std::optional<std::uint64_t> comment_id;
  std::optional<ReviewError> error;
  std::string other;  // a failure that is no ReviewError
};

// Turns exceptions into a value because co_await is not allowed inside a catch handler, and
// post_all has to await a timer before it retries.
boost::asio::awaitable<Attempt> attempt(const posting::GithubPoster& github, const Target& t,
                                        const store::ReviewerFinding& f) {
  Attempt out;
  try {
    auto call = github.post_inline_comment(t.owner, t.repo, t.number, t.head_sha, f.file_path,
                                           static_cast<std::uint32_t>(f.line_start), format_comment_body(f));
    out.comment_id = co_await std::move(call);
  } catch (const ReviewError& e) {
    out.error = e;
  } catch (const std::exception& e) {
    out.other = e.what();
  }
  co_return out;
}

// Writes the comment id back on a blocking thread. A failure is only logged, since the comment
// already exists on GitHub and the finding still counts as posted. The captured references stay
// valid because the caller awaits this at once and its frame outlives the call.
boost::asio::awaitable<void> record(const Db& db, const store::ReviewerFinding& f, std::uint64_t comment_id,
                                    const char* failure_log) {
  try {
    auto call =
        runtime::spawn_blocking([&] { store::set_posted_comment_id(*db, f.id, static_cast<std::int64_t>(comment_id)); });
    co_await std::move(call);
  } catch (const std::exception& e) {
    lg().warn("{} finding_id={} error={}", failure_log, f.id, e.what());
  }
}

boost::asio::awaitable<std::string> post_all(Db db, PostFindingsArgs args, std::string org_id, Target target,
                                             std::string token) {
  // held until the last comment's id is written back
  std::shared_ptr<runtime::AsyncMutex> lock = review_lock(args.review_id);
  auto locking = lock->lock();
  // `turn` is declared after `lock`, so it is destroyed first and releases the mutex while the
  // mutex still exists.
  runtime::AsyncMutex::Guard turn = co_await std::move(locking);

  // The findings are read only once the lock is held. A call that waited for another therefore
  // sees the comment ids the other has stored and drops those findings below.
  auto listing = runtime::spawn_blocking(
      [&] { return repo_call([&] { return store::list_job_findings(*db, args.review_id, org_id); }); });
  std::vector<store::ReviewerFinding> findings = co_await std::move(listing);
  // As a set, an id given twice is posted once. An id that is not among the review's findings is
  // passed over and appears in neither count.
  const std::unordered_set<std::string> chosen(args.finding_ids.begin(), args.finding_ids.end());
  std::erase_if(findings, [&](const store::ReviewerFinding& f) {
    return !chosen.contains(f.id) || f.dismissed_by_user || f.posted_github_comment_id.has_value();
  });
  lg().info("Posting findings to GitHub review_id={} to_post={}", args.review_id, findings.size());

  const posting::GithubPoster github = posting::new_github_poster(posting::fixed_token(std::move(token)));
  // Read once, so all findings of this call are held to the same limit.
  const std::chrono::seconds longest_wait = max_retry_after();
  std::uint64_t posted = 0;
  Failed failed;
  for (const store::ReviewerFinding& f : findings) {
    lg().debug("Posting finding finding_id={} file={}", f.id, f.file_path);
    Attempt a = co_await attempt(github, target, f);
    bool retried = false;
    // Only a rate limit earns a second attempt, and only one. Any other error goes straight to the
    // failed list.
    if (!a.comment_id && a.error && a.error->kind() == ReviewError::Kind::RateLimited) {
      // GitHub names the wait; one beyond the setting is not waited for, so
      // that one call cannot hang for a day
      const std::chrono::seconds wait = a.error->retry_after();
      // The limit itself is still waited for: with 300 s set, a wait of 300 s is served and one of
      // 301 s fails the finding at once. The loop then goes on to the next finding.
      if (wait > longest_wait) {
        lg().warn("Rate limited beyond the longest wait finding_id={} retry_after_secs={}", f.id, wait.count());
        failed.emplace_back(f.id, a.error->what());
        continue;
      }
      lg().warn("Rate limited; waiting before retry finding_id={} retry_after_secs={}", f.id, wait.count());
      // The timer suspends the coroutine without blocking its thread. The review's lock stays held
      // meanwhile, so another posting of the same review waits as well.
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
      auto waiting = timer.async_wait(boost::asio::use_awaitable);
      co_await std::move(waiting);
      a = co_await attempt(github, target, f);
      retried = true;
    }
    if (a.comment_id) {
      co_await record(db, f, *a.comment_id,
                      retried ? "Failed to persist after retry" : "Failed to persist posted_github_comment_id");
      ++posted;
      continue;
    }
    // With no comment id, either `error` is set or the text is in `other`, so the ReviewError has
    // to be tested before it is read.
    const std::string error = a.error ? std::string(a.error->what()) : a.other;
    if (retried)
      lg().warn("Retry failed finding_id={} error={}", f.id, error);
    else
      lg().warn("Failed to post finding finding_id={} error={}", f.id, error);
    failed.emplace_back(f.id, error);
  }
  lg().info("Post findings complete posted={} failed={}", posted, failed.size());

  // Each failure is a two-element array, not an object: one success and one failure give
  // {"posted":1,"failed":[["<id>","<error>"]]}.
  std::string out;
  json::Writer w(out);
  w.begin_object().field("posted", posted).key("failed").begin_array();
  for (const auto& [id, error] : failed) w.begin_array().value(id).value(error).end_array();
  w.end_array().end_object();
  co_return out;
}

}  // namespace

PostFindingsError PostFindingsError::job_not_found(std::string_view review_id) {
  return {Kind::JobNotFound, fmt::format("job not found for review_id: {}", review_id)};
}
PostFindingsError PostFindingsError::pat_not_configured() {
  return {Kind::PatNotConfigured, "GitHub PAT not configured \u2014 set CORVANTA_GITHUB_PAT"};
}
PostFindingsError PostFindingsError::repo(std::string_view text) {
  return {Kind::Repo, fmt::format("repo error: {}", text)};
}
PostFindingsError PostFindingsError::internal(std::string_view text) {
  return {Kind::Internal, fmt::format("internal: {}", text)};
}

// Severity is matched exactly, and any value other than "critical" or "warning" gets the blue
// circle. For a warning titled "Leak" with rule R1 the first line is a yellow circle, then
// **Leak** `R1`; without a rule the backticked part is left out. The blank line separates this
// heading from the body.
std::string format_comment_body(const store::ReviewerFinding& f) {
  const std::string_view marker = f.severity == "critical"  ? "\U0001F534"
                                  : f.severity == "warning" ? "\U0001F7E1"
                                                            : "\U0001F535";
  const std::string rule = f.rule_id ? fmt::format(" `{}`", *f.rule_id) : std::string();
  return fmt::format("{} **{}**{}\n\n{}", marker, f.title, rule, f.body_md);
}

// Zero is accepted here, and it means that a rate limit naming any wait above zero is not retried.
// Text that is negative, not a number or followed by other characters, such as "60s", leaves the
// 300 s default.
std::chrono::seconds max_retry_after() {
  std::chrono::seconds::rep secs = 300;
  if (const char* v = std::getenv("CORVANTA_GITHUB_MAX_RETRY_AFTER_SECS")) {
    std::chrono::seconds::rep n = 0;
    const std::string_view s(v);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec == std::errc() && end == s.data() + s.size() && n >= 0) secs = n;
  }
  return std::chrono::seconds(secs);
}

std::string post_findings(const PostFindingsArgs& args) {
  // The token is checked before the database is opened, so a missing one is reported whether or
  // not the review exists.
  std::optional<std::string> token = commands::configured_github_token();
  if (!token) throw PostFindingsError::pat_not_configured();
  // the command runs on the program's blocking pool: the opening and the
  // job's lookup run here, the posting on the reviewer's runtime
  Db db = open_post_db();
  const std::optional<store::ReviewerJob> job =
      repo_call([&] { return store::find_recent_job(*db, kLocalOrg, args.review_id); });
  if (!job) throw PostFindingsError::job_not_found(args.review_id);
  const std::size_t slash = job->repo_full_name.find('/');
  if (slash == std::string::npos)
    throw std::runtime_error(fmt::format("invalid repo_full_name: {}", job->repo_full_name));
  // Splits at the first slash: for "acme/tools" it is at index 4, giving owner "acme" and repo
  // "tools".
  Target target{job->repo_full_name.substr(0, slash), job->repo_full_name.substr(slash + 1),
                static_cast<std::uint64_t>(job->pr_number), job->pr_head_sha};
  // post_all takes its parameters by value, so the coroutine owns its copies and does not depend
  // on `args` or `job`.
  auto task = post_all(std::move(db), args, job->org_id, std::move(target), std::move(*token));
  // Blocks the calling thread until the last finding is done, rate limit waits included, so this
  // must not be called from a thread that the reviewer's runtime needs to make progress.
  return runtime::block_on(commands::reviewer_runtime(), std::move(task));
}

}  // namespace corvanta::desktop::reviewer::post
