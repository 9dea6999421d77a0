#pragma once
// The GitHub REST client: a personal token, the API's base address and the
// one HTTP client, made afresh for each request that uses it; and the
// operations the pull-request and issue handlers call. Every operation
// blocks until GitHub answers or a limit passes: run them on the blocking
// pool. Failures come back as one text, never as an exception.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/http/client.h"
#include "github/github_records.h"

namespace corvanta::daemon::github {

// Environment variables that point the daemon at another GitHub (an
// enterprise server, or a stand-in): read at each request.
inline constexpr const char* kApiUrlVariable = "CORVANTA_GITHUB_API_URL";
inline constexpr const char* kWebHostVariable = "CORVANTA_GITHUB_HOST";

// The REST base address and the web host of `origin` remotes, without a
// trailing "/" (defaults: the public service).
std::string api_base_url();
std::string web_host();

// How long one request may take: to connect, and in all.
struct Limits {
  std::chrono::milliseconds connect = std::chrono::seconds(10);
  std::chrono::milliseconds total = std::chrono::seconds(60);
};

struct GitHubClient {
  std::string token;
  std::string base_url;
  http::Client http;
};

// A client with the token, the current base address and the limits; no
// redirect is followed.
GitHubClient new_client(std::string token, Limits limits = {});

// The four headers every request carries, in this order.
http::Headers auth_headers(const GitHubClient& client);

// A value, or the text of why there is none. `unreadable`: an answer came
// and could not be read (a member missing, of the wrong type, no JSON),
// which the text names; a request that failed or was refused is not that.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::string error;
  bool unreadable = false;
  explicit operator bool() const { return value.has_value(); }
};

Outcome<std::vector<GitHubPullRequest>> list_open_prs(const GitHubClient& client, std::string_view owner,
                                                      std::string_view repo);
Outcome<GitHubPullRequest> get_pull_request(const GitHubClient& client, std::string_view owner, std::string_view repo,
                                            std::uint64_t number);
Outcome<std::vector<GitHubRepo>> list_user_repos(const GitHubClient& client, std::uint32_t page, std::uint32_t per_page);
// The first page (at most 100) of the commit's check runs, in GitHub's order.
Outcome<std::vector<GitHubCheckRun>> get_check_runs(const GitHubClient& client, std::string_view owner,
                                                    std::string_view repo, std::string_view sha);
// The first page (at most 50) of the repository's issues in that state.
Outcome<std::vector<GitHubIssue>> list_issues(const GitHubClient& client, std::string_view owner, std::string_view repo,
                                              std::string_view state);
Outcome<GitHubIssue> get_issue(const GitHubClient& client, std::string_view owner, std::string_view repo,
                               std::uint64_t number);

// Readers of whole answer bodies: one record or an array of them; the
// failure is the JSON reader's text with its line and column, and
// unreadable.
Outcome<std::vector<GitHubPullRequest>> read_pull_requests(std::string_view text);
Outcome<GitHubPullRequest> read_pull_request(std::string_view text);
Outcome<std::vector<GitHubIssue>> read_issues(std::string_view text);
Outcome<GitHubIssue> read_issue(std::string_view text);
Outcome<CheckRunsResponse> read_check_runs(std::string_view text);
Outcome<std::vector<CliPrItem>> read_cli_pr_items(std::string_view text);
Outcome<std::vector<CliCheckItem>> read_cli_check_items(std::string_view text);

// RFC 3339 in UTC with "Z", fraction digits only when not zero (3, 6 or 9).
std::string format_time(std::chrono::sys_time<std::chrono::nanoseconds> t);

}  // namespace corvanta::daemon::github
