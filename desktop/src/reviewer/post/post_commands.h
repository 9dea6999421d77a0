#pragma once
// reviewer_post_findings: the chosen findings of a kept local review, neither
// dismissed nor posted before, become inline comments on the pull request,
// one after another; each comment's id is written back into its finding so
// that a later call skips it. Postings of one review take turns: a second
// call waits for the first and then finds what it posted.

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corvanta/reviewer/store.h"
#include "reviewer/post/post_args.h"

namespace corvanta::desktop::reviewer::post {

// The error of the command; what() is the text the front end receives. A
// job whose repository name holds no "/" is answered "invalid
// repo_full_name: {}" instead, as a plain std::runtime_error.
class PostFindingsError : public std::runtime_error {
 public:
  enum class Kind : std::uint8_t { JobNotFound, PatNotConfigured, Repo, Internal };
  static PostFindingsError job_not_found(std::string_view review_id);
  static PostFindingsError pat_not_configured();
  static PostFindingsError repo(std::string_view text);
  static PostFindingsError internal(std::string_view text);
  Kind kind() const { return kind_; }

 private:
  PostFindingsError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind_;
};

// "{marker} **{title}**{ `rule`}\n\n{body}": a red, yellow or blue circle for
// critical, warning and any other severity.
std::string format_comment_body(const corvanta::reviewer::store::ReviewerFinding& finding);

// The longest retry-after of GitHub that is waited for:
// CORVANTA_GITHUB_MAX_RETRY_AFTER_SECS, else 300 s. A longer one fails that
// finding with the rate-limit text at once.
std::chrono::seconds max_retry_after();

// Posts the findings of the review (a job of the organisation "local") and
// answers {"posted":N,"failed":[[finding id, error text],...]}.
std::string post_findings(const PostFindingsArgs& args);

}  // namespace corvanta::desktop::reviewer::post
