/*
 * Starts pull request reviews in the background and chooses the credentials they use. run_local
 * checks its input, fills a LocalReview and spawns background on a shared runtime, then answers
 * the review id without waiting. From there background drives the review, forwards its events to
 * the app and turns a failure into one reviewer:error event. The review id ties the command's
 * answer to that event.
 */
#include "reviewer/commands/reviewer_commands.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "app/app_handle.h"
#include "corvanta/agent/harness/adapters/providers.h"
#include "corvanta/crypto/crypto.h"
#include "corvanta/database/state_database.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/reviewer/engine.h"
#include "corvanta/reviewer/error.h"
#include "corvanta/reviewer/run.h"
#include "corvanta/reviewer/store.h"
#include "corvanta/runtime/runtime.h"
#include "corvanta/text/utf8.h"
#include "reviewer/commands/reviewer_credentials.h"

namespace corvanta::desktop::reviewer::commands {
namespace {

namespace engine = corvanta::reviewer::engine;
namespace run = corvanta::reviewer::run;
using corvanta::reviewer::ReviewError;

spdlog::logger& lg() { return log::logger("corvanta_desktop::reviewer::commands"); }

// A variable that counts: set, valid UTF-8 (nullopt otherwise).
std::string web_host() {
  auto host = text::utf8_env("CORVANTA_GITHUB_HOST");
  // An empty value counts as unset. The value is a bare host name: run_local puts the scheme in
  // front of it and the path behind it.
  return host && !host->empty() ? *host : "github.com";
}

// The reviews run on a runtime of their own, started at the first review
// and kept for the program's life.
runtime::Runtime& review_runtime() {
  // The static is initialised once, even when two threads make the first call together. The
  // runtime is never deleted, so no destructor stops it under a running review at exit.
  static runtime::Runtime* rt = [] {
    auto* r = new runtime::Runtime(2);
    r->start();
    return r;
  }();
  return *rt;
}

// The code is the same for every failure; what went wrong is told by the message alone.
std::string error_event(std::string_view id, std::string_view message) {
  std::string out;
  json::Writer w(out);
  w.begin_object().field("review_id", id).field("code", "REVIEW_FAILED").field("message", message).end_object();
  return out;
}

// The review is taken by value because the coroutine outlives the run_local call that started it.
// The app is held by reference and must therefore outlive the review.
boost::asio::awaitable<void> background(app::AppHandle& app, run::LocalReview review) {
  // Copied now because review is moved away below, while the failure report still needs the id.
  const std::string id = review.review_id;
  std::optional<std::string> failure;
  try {
    // The result of emit is dropped, so an event that could not be delivered does not by itself
    // end the review.
    run::EmitFn emit = [&app](std::string_view event, const std::string& payload) { (void)app.emit(event, payload); };
    run::StoreOpener open = corvanta::reviewer::store::open_state_db;
    // emit and open live in this coroutine's frame, so they stay valid until the awaited task is
    // done. configured_llm_client is passed as a function, not as a finished client.
    auto task = run::run_local_review(std::move(review), emit, configured_llm_client, open);
    co_await std::move(task);
  } catch (const ReviewError& e) {
    failure = ReviewerCommandError::from(e).what();
  } catch (const ReviewerCommandError& e) {
    // Already worded for the front end. Without this handler the next one would put "internal
    // error: " in front of the text.
    failure = e.what();
  } catch (const std::exception& e) {
    failure = ReviewerCommandError::internal(e.what()).what();
  }
  // Failures from all three handlers meet here, so each is logged and sent once. A review that
  // succeeds sends nothing from this place.
  if (failure) {
    lg().warn("Background review failed review_id={} error={}", id, *failure);
    (void)app.emit("reviewer:error", error_event(id, *failure));
  }
}

}  // namespace

ReviewerCommandError ReviewerCommandError::invalid_pr_url(std::string_view url) {
  return {Kind::InvalidPrUrl, fmt::format("invalid PR URL: {}", url)};
}
ReviewerCommandError ReviewerCommandError::github_pat_missing() {
  return {Kind::GithubPatMissing, "GitHub PAT not configured \u2014 set CORVANTA_GITHUB_PAT or configure via settings"};
}
ReviewerCommandError ReviewerCommandError::llm_key_missing() {
  return {Kind::LlmKeyMissing, "LLM API key not configured \u2014 set ANTHROPIC_API_KEY or configure via settings"};
}
ReviewerCommandError ReviewerCommandError::github(std::string_view t) {
  return {Kind::Github, fmt::format("GitHub error: {}", t)};
}
ReviewerCommandError ReviewerCommandError::reviewer(std::string_view t) {
  return {Kind::Reviewer, fmt::format("reviewer error: {}", t)};
}
ReviewerCommandError ReviewerCommandError::internal(std::string_view t) {
  return {Kind::Internal, fmt::format("internal error: {}", t)};
}
// Only these two kinds get a new wording. A rate limit with number 30 becomes "GitHub error: rate
// limited; retry after 30s"; other kinds keep their own text behind "reviewer error: ".
ReviewerCommandError ReviewerCommandError::from(const ReviewError& e) {
  switch (e.kind()) {
    case ReviewError::Kind::RateLimited: return github(fmt::format("rate limited; retry after {}s", e.number()));
    case ReviewError::Kind::GithubUnauthorized: return github("unauthorized \u2014 check token scopes");
    default: return reviewer(e.what());
  }
}

namespace {

// The key is taken by value and moved on into the settings, so no second copy is made on the way
// to the provider.
std::shared_ptr<const engine::LlmBackend> anthropic_backend(std::string key) {
  namespace adapters = agent::harness::adapters;
  adapters::anthropic::Settings s;
  s.model = "claude-sonnet-4-5";
  s.api_key = std::move(key);
  s.url = adapters::anthropic::messages_url();
  s.timeout_secs = 300;
  s.max_tokens = 4096;
  s.temperature = 0.2f;
  return engine::provider_backend(adapters::anthropic::make_provider(std::move(s)));
}

std::shared_ptr<const engine::LlmBackend> openai_backend(std::string key) {
  namespace adapters = agent::harness::adapters;
  adapters::openai_compat::Settings s;
  s.name = "OpenAI API";
  // the chat-completions API refuses Anthropic's model names
  auto model = text::utf8_env("CORVANTA_REVIEWER_OPENAI_MODEL");
  s.model = model && !model->empty() ? *model : "gpt-4o";
  s.api_key = std::move(key);
  s.url = adapters::openai_compat::openai_url();
  s.timeout_secs = 300;
  s.max_tokens = 4096;
  s.temperature = 0.2f;
  return engine::provider_backend(adapters::openai_compat::make_provider(std::move(s)));
}

}  // namespace

// Called twice per review: by run_local as an early check, and through the function handed to
// run_local_review. The credentials are looked up on each call, with nothing cached here.
std::shared_ptr<const engine::LlmBackend> configured_llm_client() {
  if (auto key = stored_credential("anthropic_api_key")) return anthropic_backend(std::move(*key));
  if (auto key = stored_credential("openai_api_key")) return openai_backend(std::move(*key));
  if (auto key = text::utf8_env("ANTHROPIC_API_KEY")) {
    // A variable that is set but empty ends the search. With an empty ANTHROPIC_API_KEY and a
    // filled OPENAI_API_KEY this throws, whereas configured_github_token passes over empty
    // variables.
    if (key->empty()) throw ReviewerCommandError::llm_key_missing();
    return anthropic_backend(std::move(*key));
  }
  if (auto key = text::utf8_env("OPENAI_API_KEY")) {
    if (key->empty()) throw ReviewerCommandError::llm_key_missing();
    return openai_backend(std::move(*key));
  }
  throw ReviewerCommandError::llm_key_missing();
}

// All checks come before the review gets an id, so a refused call throws here and no event
// follows. After the spawn, failures reach the front end only as events.
std::string run_local(app::AppHandle& app, const RunLocalArgs& args) {
  const std::string org_id = args.opts && args.opts->org_id ? *args.opts->org_id : "local";
  const std::string& url = args.pr_url;
  const std::string host = web_host();
  // QuoteMeta makes the dots of the host literal, so github.com does not match githubXcom. A path
  // of /acme/tool/pull/42 gives owner acme, repo tool and digits 42; with /files behind it the
  // address is refused.
  const RE2 pattern("^https://" + RE2::QuoteMeta(host) + R"(/([\w.\-]+)/([\w.\-]+)/pull/(\d+)$)");
  std::string owner, repo, digits;
  if (!pattern.ok() || !RE2::FullMatch(url, pattern, &owner, &repo, &digits))
    throw ReviewerCommandError::invalid_pr_url(url);
  // the pattern holds digits only: what can fail is a number past 64 bits
  std::uint64_t number = 0;
  // 18446744073709551615 still fits; one more is out of range and is answered as an invalid
  // address.
  if (std::from_chars(digits.data(), digits.data() + digits.size(), number).ec != std::errc())
    throw ReviewerCommandError::invalid_pr_url(url);
  if (args.local_repo_path) {
    std::error_code ec;
    // With ec the call reports a file system error as false instead of throwing, so a path that
    // cannot be examined gets the same message as a missing one.
    if (!std::filesystem::is_directory(*args.local_repo_path, ec))
      throw std::runtime_error(
          fmt::format("local_repo_path does not exist or is not a directory: {}", *args.local_repo_path));
  }
  // Both credentials are tested up front so that a missing one is the command's direct answer. The
  // client built for the test is thrown away.
  std::optional<std::string> token = configured_github_token();
  if (!token) throw ReviewerCommandError::github_pat_missing();
  (void)configured_llm_client();

  run::LocalReview review;
  review.review_id = crypto::new_uuid();
  review.owner = std::move(owner);
  review.repo = std::move(repo);
  review.number = number;
  review.github_token = std::move(*token);
  review.org_id = org_id;
  review.local_repo_path = args.local_repo_path;
  lg().info("Spawning background review task review_id={} owner={} repo={} pr={} local_repo_path={}", review.review_id,
            review.owner, review.repo, number, args.local_repo_path.value_or(""));
  std::string answer;
  // Written before review is moved into the task, because its id is gone from this variable
  // afterwards.
  json::write_string(answer, review.review_id);
  auto task = background(app, std::move(review));
  // Returns without waiting for the review. The completion handler can ignore its exception
  // because background itself catches and reports what derives from std::exception.
  boost::asio::co_spawn(review_runtime().context(), std::move(task), [](std::exception_ptr) {});
  return answer;
}

std::string fleet_insights() { return "[]"; }

runtime::Runtime& reviewer_runtime() { return review_runtime(); }

std::optional<std::string> configured_github_token() {
  if (auto stored = stored_credential("github_token")) return stored;
  // An empty CORVANTA_GITHUB_PAT does not end the search: the loop goes on to GITHUB_TOKEN.
  for (const char* name : {"CORVANTA_GITHUB_PAT", "GITHUB_TOKEN"})
    if (auto token = text::utf8_env(name); token && !token->empty()) return token;
  return std::nullopt;
}

}  // namespace corvanta::desktop::reviewer::commands
