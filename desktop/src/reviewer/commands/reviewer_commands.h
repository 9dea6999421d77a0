#pragma once
// The code reviewer's own desktop commands: reviewer_run_local starts the
// review of a GitHub pull request in the background and answers its id at
// once; the review then reports through the events reviewer:progress,
// reviewer:finding, reviewer:complete and reviewer:error.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>

#include "corvanta/json/fields.h"
#include "corvanta/json/value.h"
#include "reviewer/commands/reviewer_args.h"

namespace corvanta::reviewer {
class ReviewError;
namespace engine {
class LlmBackend;
}
}  // namespace corvanta::reviewer

namespace corvanta::desktop::app {
class AppHandle;
}

namespace corvanta::runtime {
class Runtime;
}

namespace corvanta::desktop::reviewer::commands {

// The error of the review command and of its background review; what() is
// the text the front end receives.
class ReviewerCommandError : public std::runtime_error {
 public:
  enum class Kind : std::uint8_t { InvalidPrUrl, GithubPatMissing, LlmKeyMissing, Github, Reviewer, Internal };
  static ReviewerCommandError invalid_pr_url(std::string_view url);
  static ReviewerCommandError github_pat_missing();
  static ReviewerCommandError llm_key_missing();
  static ReviewerCommandError github(std::string_view text);
  static ReviewerCommandError reviewer(std::string_view text);
  static ReviewerCommandError internal(std::string_view text);
  // RateLimited and GithubUnauthorized become Github; the rest Reviewer.
  static ReviewerCommandError from(const corvanta::reviewer::ReviewError& e);
  Kind kind() const { return kind_; }

 private:
  ReviewerCommandError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind_;
};

// The review's LLM: the Anthropic key set in Settings (reviewer_credentials.h),
// else the OpenAI one, else the environment's ANTHROPIC_API_KEY, else its
// OPENAI_API_KEY. Anthropic answers with "claude-sonnet-4-5", OpenAI with the
// model of CORVANTA_REVIEWER_OPENAI_MODEL, else "gpt-4o"; 4096 tokens,
// temperature 0.2, 300 s. Throws LlmKeyMissing when the chosen environment
// key is empty or none is set anywhere.
std::shared_ptr<const corvanta::reviewer::engine::LlmBackend> configured_llm_client();

// Checks the address, the checkout and the credentials, starts the review
// and answers its id as a JSON string. Throws ReviewerCommandError, or
// std::runtime_error for a checkout that is no directory.
std::string run_local(app::AppHandle& app, const RunLocalArgs& args);

// Always "[]".
std::string fleet_insights();

// The GitHub token set in Settings (reviewer_credentials.h), else the
// environment's CORVANTA_GITHUB_PAT, else its GITHUB_TOKEN; one that is
// unset, empty or not UTF-8 counts as missing.
std::optional<std::string> configured_github_token();

// The runtime the reviewer's commands run their asynchronous work on (the
// background reviews, the postings to GitHub): started at first use and kept
// for the program's life.
runtime::Runtime& reviewer_runtime();

}  // namespace corvanta::desktop::reviewer::commands
