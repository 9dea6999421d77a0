/*
 * Talks to the GitHub REST API for a review: reads a pull request and its changed files, and posts
 * comments on single lines. The GithubPoster methods are coroutines that build an address with
 * url(), pass the request through send() and then judge the status themselves. send() adds the
 * credentials and turns transport failures and rate limits into ReviewError first, so the methods
 * see neither. Bodies are decoded after the status check, and an answer of the wrong shape becomes
 * a GithubApi error.
 */
#include <fmt/format.h>

#include <charconv>
#include <system_error>

#include "corvanta/http/async.h"
#include "corvanta/http/client.h"
#include "corvanta/http/status.h"
#include "corvanta/http/url_encoding.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/reviewer/post.h"
#include "corvanta/reviewer/post/github_records.h"
#include "corvanta/text/utf8.h"

namespace corvanta::reviewer::post {
namespace {

spdlog::logger& lg() { return log::logger("corvanta_reviewer::post"); }

constexpr std::uint64_t kPageSize = 100;
// GitHub lists at most 3,000 files of a pull request: a server still sending
// full pages after that many is not GitHub, and would be followed for ever.
constexpr std::uint64_t kMaxPages = 30;
// A single answer of the API is far below this; past it the body is refused
// instead of filling memory.
constexpr std::size_t kMaxBodyBytes = 16u << 20;

// Hands out the same token on each call. send() asks its source again for each request, so another
// GithubTokenSource can return a renewed token between two pages.
class FixedToken final : public GithubTokenSource {
 public:
  explicit FixedToken(std::string t) : token_(std::move(t)) {}
  std::string token() const override { return token_; }

 private:
  std::string token_;
};

// An unsigned decimal header value: visible ASCII (tabs allowed) around one
// optional "+" and digits that fit 64 bits.
std::optional<std::uint64_t> header_number(const http::Headers& headers, std::string_view name) {
  std::optional<std::string> v = headers.get(name);
  if (!v) return std::nullopt;
  for (unsigned char c : *v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  std::string_view s = *v;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The number has to fill the rest of the value: "12s" stops early, and a value past 64 bits sets
  // `ec`. Both count as no number, just like a missing header.
  if (s.empty() || end != s.data() + s.size() || ec != std::errc()) return std::nullopt;
  return n;
}

http::Client& client() {
  // Built on first use and shared by the requests of this file; the language makes this
  // initialisation thread-safe.
  static http::Client c([] {
    http::Settings s;
    s.user_agent = "corvanta-reviewer/0.1";
    s.timeouts.total = std::chrono::seconds(30);
    s.max_body_bytes = kMaxBodyBytes;
    return s;
  }());
  return c;
}

// `request` is taken by value and lives in the coroutine frame, but `token` is a reference: the
// poster that owns the source has to outlive the wait.
boost::asio::awaitable<http::Response> send(http::Request request, const GithubTokenSource& token) {
  request.header("Authorization", "Bearer " + token.token());
  request.header("Accept", "application/vnd.github+json");
  http::Response response;
  try {
    auto call = http::send_async(std::move(request));
    response = co_await std::move(call);
  } catch (const http::Error& e) {
    throw ReviewError::github_api(e.what());
  }
  // Checked before the caller sees the status, so an exhausted quota sent as 403 surfaces as
  // RateLimited with a waiting time, not as a general API error.
  if (auto limited = retry_after_seconds(response.status, response.headers)) throw *limited;
  co_return response;
}

json::Value decode(const std::string& body) {
  json::Result<json::Value> v = json::parse(body);
  if (!v) throw ReviewError::github_api("error decoding response body: " + v.error().to_string());
  return std::move(*v);
}

// Reads root[a], or root[a][b] when `b` is given. A missing member, a null and a value of another
// type all give an empty string, so a caller that needs the value must test for that.
std::string text_member(const json::Value& root, std::string_view a, std::string_view b = {}) {
  const json::Value* v = root.is_object() ? root.find(a) : nullptr;
  if (v && !b.empty()) v = v->is_object() ? v->find(b) : nullptr;
  return v && v->is_string() ? v->as_string() : std::string();
}

}  // namespace

std::shared_ptr<const GithubTokenSource> fixed_token(std::string token) {
  return std::make_shared<FixedToken>(std::move(token));
}

std::string github_api_base_url() {
  const char* v = std::getenv("CORVANTA_GITHUB_API_URL");
  // A variable that is set but empty counts as unset.
  return v && *v ? std::string(v) : std::string("https://api.github.com");
}

// Status 429 is a rate limit by itself; 403 also means missing rights, so it counts only when
// x-ratelimit-remaining is exactly 0. A 403 with 12 requests left, or without the header, gives
// nullopt.
std::optional<ReviewError> retry_after_seconds(long status, const http::Headers& headers) {
  const bool limited = status == 429 || (status == 403 && header_number(headers, "x-ratelimit-remaining") == 0u);
  if (!limited) return std::nullopt;
  // Retry-After may also be an HTTP date, which header_number does not read; that case and a
  // missing header both wait 60 seconds.
  const std::uint64_t after = header_number(headers, "retry-after").value_or(60);
  // beyond what a duration holds: the default wait
  if (after > static_cast<std::uint64_t>(INT64_MAX)) return ReviewError::rate_limited(std::chrono::seconds(60));
  return ReviewError::rate_limited(std::chrono::seconds(static_cast<std::int64_t>(after)));
}

GithubPoster::GithubPoster(std::string base_url, std::shared_ptr<const GithubTokenSource> token)
    : base_url_(std::move(base_url)), token_(std::move(token)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

GithubPoster new_github_poster(std::shared_ptr<const GithubTokenSource> token) {
  return GithubPoster(github_api_base_url(), std::move(token));
}

// Owner and repository travel as escaped path segments: a "/" or ".." in
// either never reaches another route of the API.
std::string GithubPoster::url(std::string_view owner, std::string_view repo, std::uint64_t number,
                              std::string_view rest) const {
  // `rest` is appended unescaped, since it carries its own "/" and query: number 7 with
  // "/comments" ends in "/pulls/7/comments".
  return fmt::format("{}/repos/{}/{}/pulls/{}{}", base_url_, http::path_segment(owner), http::path_segment(repo),
                     number, rest);
}

// The strings are taken by value because the coroutine may still be suspended when the caller's
// own strings are gone.
boost::asio::awaitable<PullRequestInfo> GithubPoster::fetch_pr(std::string owner, std::string repo,
                                                               std::uint64_t number) const {
  const std::string address = url(owner, repo, number, "");
  lg().debug("fetch_pr url={}", address);
  auto call = send(client().get(address), *token_);
  http::Response r = co_await std::move(call);
  if (r.status == 401) throw ReviewError::github_unauthorized();
  // Reported as invalid input rather than an API error, because the given owner, repository or
  // number leads nowhere. This and the 401 test have to precede the general range check, which
  // would swallow them.
  if (r.status == 404) throw ReviewError::invalid_input(fmt::format("PR {}/{}#{} not found", owner, repo, number));
  if (r.status < 200 || r.status > 299)
    throw ReviewError::github_api(
        fmt::format("fetch_pr failed ({}): {}", http::status_text(r.status), text::cut_outside_text(r.body)));
  const json::Value root = decode(r.body);
  PullRequestInfo info;
  info.number = number;
  info.title = text_member(root, "title");
  info.head_sha = text_member(root, "head", "sha");
  // the head commit is what the review reads and comments on: an answer
  // without it cannot be read, and is no pull request without commits
  if (info.head_sha.empty()) throw ReviewError::github_api("error decoding response body: no text `head.sha`");
  // Unlike the head commit, the title, base commit and author may be left empty.
  info.base_sha = text_member(root, "base", "sha");
  info.author_login = text_member(root, "user", "login");
  co_return info;
}

// Collects the pages one after another and returns the files in the order GitHub sent them. A
// failure on a later page throws away what was gathered, so a caller never takes a partial list
// for the whole.
boost::asio::awaitable<std::vector<PrFile>> GithubPoster::fetch_files(std::string owner, std::string repo,
                                                                      std::uint64_t number) const {
  std::vector<PrFile> files;
  for (std::uint64_t page = 1;; ++page) {
    // Tested before the request, so page 31 is never asked for.
    if (page > kMaxPages)
      throw ReviewError::github_api(
          fmt::format("fetch_files stopped: more than {} pages of {} files", kMaxPages, kPageSize));
    const std::string address = url(owner, repo, number, fmt::format("/files?per_page={}&page={}", kPageSize, page));
    lg().debug("fetch_files page url={} page={}", address, page);
    auto call = send(client().get(address), *token_);
    http::Response r = co_await std::move(call);
    if (r.status < 200 || r.status > 299)
      throw ReviewError::github_api(
          fmt::format("fetch_files failed ({}): {}", http::status_text(r.status), text::cut_outside_text(r.body)));
    const json::Value root = decode(r.body);
    if (!root.is_array()) throw ReviewError::github_api("error decoding response body: expected a sequence");
    std::size_t on_page = 0;
    for (const json::Value& element : root.as_array()) {
      PrFile raw;
      json::fields::Failure failure;
      if (!read_pr_file(element, raw, failure))
        throw ReviewError::github_api("error decoding response body: " +
                                      json::Error(failure.text, failure.offset).locate(r.body).to_string());
      files.push_back(std::move(raw));
      ++on_page;
    }
    // A page that is not full is the last: 250 files take three pages of 100, 100 and 50. With 200
    // files the second page is full, so an empty third one ends the loop.
    if (on_page < kPageSize) break;
  }
  co_return files;
}

// Comments on `line` of `path` as of `commit_id`. Side "RIGHT" makes GitHub count the line in the
// new version of the file, so deleted lines cannot be reached this way.
boost::asio::awaitable<std::uint64_t> GithubPoster::post_inline_comment(std::string owner, std::string repo,
                                                                        std::uint64_t number, std::string commit_id,
                                                                        std::string path, std::uint32_t line,
                                                                        std::string body) const {
  std::string payload;
  json::Writer w(payload);
  w.begin_object()
      .field("body", body)
      .field("commit_id", commit_id)
      .field("line", line)
      .field("path", path)
      .field("side", "RIGHT")
      .end_object();
  http::Request request = client().post(url(owner, repo, number, "/comments"));
  request.json(std::move(payload));
  auto call = send(std::move(request), *token_);
  http::Response r = co_await std::move(call);
  // GitHub answers 422 when it understands the request but rejects its content, for example a line
  // outside the diff. The separate kind lets a caller tell this from an outage.
  if (r.status == 422) throw ReviewError::github_validation(text::cut_outside_text(r.body));
  if (r.status < 200 || r.status > 299)
    throw ReviewError::github_api(fmt::format("post_inline_comment failed ({}): {}", http::status_text(r.status),
                                              text::cut_outside_text(r.body)));
  const json::Value root = decode(r.body);
  const json::Value* id = root.is_object() ? root.find("id") : nullptr;
  // 0 means that the comment was accepted but the answer held no unsigned `id`.
  co_return id && id->is_u64() ? id->as_u64() : 0;
}

}  // namespace corvanta::reviewer::post
