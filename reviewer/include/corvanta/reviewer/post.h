#pragma once
// The reviewer's GitHub client: a pull request's metadata, its changed files
// with their patches, and one inline review comment. It detects rate limits
// and reports the wait; it never waits or retries itself. Every failure is
// a ReviewError (InvalidInput, RateLimited, GithubUnauthorized,
// GithubValidation, GithubApi).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvanta/reviewer/error.h"
// PrFile: one changed file (filename, status, additions, deletions, patch)
#include "corvanta/reviewer/post/github_records.h"

namespace corvanta::http {
class Headers;
}

namespace corvanta::reviewer::post {

// Where a request's access token comes from; token() throws ReviewError.
class GithubTokenSource {
 public:
  virtual ~GithubTokenSource() = default;
  virtual std::string token() const = 0;
};
// Yields a copy of this token for every request.
std::shared_ptr<const GithubTokenSource> fixed_token(std::string token);

struct PullRequestInfo {
  std::uint64_t number = 0;
  std::string title;
  std::string head_sha;
  std::string base_sha;
  std::string author_login;
};

// GitHub's public REST API, unless CORVANTA_GITHUB_API_URL names another base.
std::string github_api_base_url();

// RateLimited for a 429, or a 403 whose x-ratelimit-remaining reads 0; the
// delay is retry-after in whole seconds, else 60.
std::optional<ReviewError> retry_after_seconds(long status, const http::Headers& headers);

class GithubPoster {
 public:
  GithubPoster(std::string base_url, std::shared_ptr<const GithubTokenSource> token);

  const std::string& base_url() const { return base_url_; }

  boost::asio::awaitable<PullRequestInfo> fetch_pr(std::string owner, std::string repo, std::uint64_t number) const;
  // Every page of 100 in GitHub's order, until a page holds fewer.
  boost::asio::awaitable<std::vector<PrFile>> fetch_files(std::string owner, std::string repo,
                                                          std::uint64_t number) const;
  // The new comment's id (0 when the answer holds none).
  boost::asio::awaitable<std::uint64_t> post_inline_comment(std::string owner, std::string repo, std::uint64_t number,
                                                            std::string commit_id, std::string path, std::uint32_t line,
                                                            std::string body) const;

 private:
  std::string url(std::string_view owner, std::string_view repo, std::uint64_t number, std::string_view rest) const;
  std::string base_url_;
  std::shared_ptr<const GithubTokenSource> token_;
};

// A poster on github_api_base_url().
GithubPoster new_github_poster(std::shared_ptr<const GithubTokenSource> token);

}  // namespace corvanta::reviewer::post
