#pragma once
// The review of one pull request: run_review, the engine's run over parsed
// files, and run_local_review, the desktop's background review from the
// rules file to the events.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvanta/reviewer/diff.h"
#include "corvanta/reviewer/engine.h"
#include "corvanta/reviewer/rules.h"

namespace corvanta::database {
class StateDatabase;
}

namespace corvanta::reviewer::run {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using Store = std::shared_ptr<database::StateDatabase>;

struct ReviewInput {
  std::optional<double> budget_cap_usd;
  rules::ReviewerRules rules;
  std::uint32_t concurrency = 4;
  std::string repo_full_name;
  std::string head_sha;
  std::vector<diff::FileDiff> files;
  std::string org_id;
  std::optional<std::string> job_id;
};

struct RunOutcome {
  engine::aggregator::CollatedFindings collated;
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;
  double cost_usd = 0;
};

// The rules of the checkout's .corvanta/reviewer.yaml; the defaults when it
// is not there. Throws ReviewError Io or InvalidInput.
rules::ReviewerRules load_repo_rules(const std::filesystem::path& repo);

// The files to review, in order: binary, deleted and ignored files dropped.
std::vector<diff::FileDiff> filter_files(std::vector<diff::FileDiff> files, const rules::ReviewerRules& rules);

// Reviews the files one after another, stores each file's findings and the
// job's status when a store and a job id are given, and collates. Throws
// ReviewError: Cancelled (flag set before a file), BudgetExceeded, or the
// last LLM error when every file that went to the LLM failed (the job then
// reads "failed", LLM_FAILED).
boost::asio::awaitable<RunOutcome> run_review(ReviewInput input, std::shared_ptr<const engine::LlmBackend> llm,
                                              CancelFlag cancel, Store store);

// Where a local review's events go: the event name and its JSON payload.
using EmitFn = std::function<void(std::string_view event, const std::string& payload_json)>;
// Builds the review's LLM backend; throws the caller's error when no key is set.
using LlmFactory = std::function<std::shared_ptr<const engine::LlmBackend>()>;
// Opens the state database the review is kept in; throws when it cannot.
using StoreOpener = std::function<Store()>;

struct LocalReview {
  std::string review_id;
  std::string owner;
  std::string repo;
  std::uint64_t number = 0;
  std::string github_token;
  std::string org_id;
  std::optional<std::string> local_repo_path;
};

// The whole local review: rules, "fetch" progress, the pull request and its
// files from GitHub, the job row, "llm" progress, run_review, "post"
// progress, one reviewer:finding per kept finding, reviewer:complete, and a
// usage event. The review is registered under its id while it runs (see
// cancel_review). Throws what ends it (ReviewError, or the factory's error).
boost::asio::awaitable<void> run_local_review(LocalReview review, EmitFn emit, LlmFactory llm, StoreOpener open_store);

// Sets the cancel flag of the running review of that id: it stops before its
// next file. False when no review of that id runs.
bool cancel_review(std::string_view review_id);

}  // namespace corvanta::reviewer::run
