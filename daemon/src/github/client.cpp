/*
 * Turns typed GitHub operations into single GET requests and their JSON answers into records. An
 * operation builds its path and hands it to get_as, which sends it through fetch and passes a 2xx
 * body to a reader. Transport errors, other statuses and unreadable bodies all come back in an
 * Outcome, with unreadable set only for the last. The readers can also be used alone on text
 * obtained elsewhere. No state is shared between calls beyond the client passed in.
 */
#include "github/client.h"

#include <fmt/format.h>

#include "corvanta/http/status.h"
#include "corvanta/http/url_encoding.h"
#include "corvanta/json/fields.h"
#include "corvanta/json/file.h"
#include "corvanta/text/rfc3339.h"
#include "corvanta/text/utf8.h"

namespace corvanta::daemon::github {

namespace {

std::string setting_or(const char* variable, std::string_view fallback) {
  std::string value = text::utf8_env(variable).value_or(std::string());
  if (value.empty()) value = fallback;
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

// A token that cannot be a header value: a control character other than a
// tab would end the header line or be refused by the transport.
bool header_safe(std::string_view token) {
  // The bytes are read as unsigned: with a signed char, those from 0x80 up would be negative, fall
  // below 0x20 and be refused.
  for (unsigned char c : token) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// The shape shared by the record readers: fill the T from the JSON value, or describe the problem
// in the Failure.
template <class T>
using Reader = bool (*)(const json::Value&, T&, json::fields::Failure&);

template <class T>
Outcome<T> read_one(std::string_view text, Reader<T> read) {
  auto r = json::read_document(text, [&](const json::Value& v) { return json::fields::read_or_throw<T>(v, read); });
  // The true sets unreadable: text was there but did not fit the record.
  if (!r) return {std::nullopt, r.error().to_string(), true};
  return {std::move(*r), {}};
}

// All or nothing: one element that cannot be read fails the whole list, and no partial result is
// returned. An empty array is a success with an empty vector.
template <class T>
Outcome<std::vector<T>> read_list(std::string_view text, Reader<T> read) {
  auto r = json::read_document(text, [&](const json::Value& v) {
    // Checked before as_array is used. Throwing here reports a wrong root the same way as a bad
    // element.
    if (!v.is_array()) throw json::ReadError(json::fields::invalid_type(v, "a sequence"), json::fields::found_at(v));
    std::vector<T> out;
    out.reserve(v.as_array().size());
    for (const json::Value& e : v.as_array()) out.push_back(json::fields::read_or_throw<T>(e, read));
    return out;
  });
  if (!r) return {std::nullopt, r.error().to_string(), true};
  return {std::move(*r), {}};
}

// One GET and the answer rule shared by every operation: the body on 2xx,
// else the failure text.
std::optional<std::string> fetch(const GitHubClient& client, const std::string& path_and_query, std::string& error) {
  // Tested before the request is built, so a refused token never reaches the headers. The error
  // text leaves the token out.
  if (!header_safe(client.token)) {
    error = "GitHub API request failed: token is not a valid header value";
    return std::nullopt;
  }
  http::Request request = client.http.get(client.base_url + path_and_query);
  request.headers = auth_headers(client);
  http::Response response;
  try {
    response = request.send();
  } catch (const http::Error& e) {
    error = fmt::format("GitHub API request failed: {}", e.what());
    return std::nullopt;
  }
  // Clients from new_client do not follow redirects, so a 301 arrives here and is reported as an
  // error like a 404.
  if (response.status < 200 || response.status > 299) {
    error = fmt::format("GitHub API error {}: {}", http::status_text(response.status),
                        text::cut_outside_text(response.body));
    return std::nullopt;
  }
  return std::move(response.body);
}

// Joins fetch and a reader. A fetch failure is returned as it stands with unreadable false; a
// reader failure gets parse_prefix put before its text and keeps its unreadable flag. Read is a
// free type so that both functions and lambdas fit.
template <class T, class Read>
Outcome<T> get_as(const GitHubClient& client, const std::string& path_and_query, std::string_view parse_prefix,
                  Read read) {
  std::string error;
  auto body = fetch(client, path_and_query, error);
  if (!body) return {std::nullopt, std::move(error)};
  Outcome<T> out = read(*body);
  if (!out) out.error = fmt::format("{}{}", parse_prefix, out.error);
  return out;
}

constexpr std::string_view kParseFailure = "Failed to parse GitHub response: ";

std::string repo_path(std::string_view owner, std::string_view repo) {
  return fmt::format("/repos/{}/{}", http::path_segment(owner), http::path_segment(repo));
}

}  // namespace

std::string api_base_url() { return setting_or(kApiUrlVariable, "https://api.github.com"); }
std::string web_host() { return setting_or(kWebHostVariable, "github.com"); }

// The base address is read from the environment here and then stays fixed for this client; a later
// change of the variable affects only clients made afterwards.
GitHubClient new_client(std::string token, Limits limits) {
  http::Settings settings;
  settings.follow_redirects = false;
  settings.timeouts.connect = limits.connect;
  settings.timeouts.total = limits.total;
  return GitHubClient{std::move(token), api_base_url(), http::Client(std::move(settings))};
}

// Puts the token in without checking it; fetch runs header_safe first, and another caller has to
// see to that itself.
http::Headers auth_headers(const GitHubClient& client) {
  return http::Headers{{"Authorization", "Bearer " + client.token},
                       {"Accept", "application/vnd.github+json"},
                       {"User-Agent", "Corvanta-Desktop"},
                       {"x-github-api-version", "2022-11-28"}};
}

Outcome<std::vector<GitHubPullRequest>> list_open_prs(const GitHubClient& client, std::string_view owner,
                                                      std::string_view repo) {
  // One page only: at most 30 open pull requests, with nothing to tell the caller that there are
  // more.
  return get_as<std::vector<GitHubPullRequest>>(client, repo_path(owner, repo) + "/pulls?state=open&per_page=30",
                                                kParseFailure, read_pull_requests);
}

Outcome<GitHubPullRequest> get_pull_request(const GitHubClient& client, std::string_view owner, std::string_view repo,
                                            std::uint64_t number) {
  return get_as<GitHubPullRequest>(client, fmt::format("{}/pulls/{}", repo_path(owner, repo), number), kParseFailure,
                                   read_pull_request);
}

Outcome<std::vector<GitHubRepo>> list_user_repos(const GitHubClient& client, std::uint32_t page, std::uint32_t per_page) {
  // Page and page size are sent as given, without a range check. The lambda adapts read_list,
  // which needs the record reader as a second argument.
  return get_as<std::vector<GitHubRepo>>(
      client, fmt::format("/user/repos?page={}&per_page={}&sort=updated&direction=desc", page, per_page), kParseFailure,
      [](std::string_view text) { return read_list<GitHubRepo>(text, read_git_hub_repo); });
}

Outcome<std::vector<GitHubCheckRun>> get_check_runs(const GitHubClient& client, std::string_view owner,
                                                    std::string_view repo, std::string_view sha) {
  // The answer is an object wrapping the list, so it is read as one record and unwrapped below.
  auto r = get_as<CheckRunsResponse>(
      client, fmt::format("{}/commits/{}/check-runs?per_page=100", repo_path(owner, repo), http::path_segment(sha)),
      "Failed to parse GitHub check runs: ", read_check_runs);
  // The failure moves to an Outcome of another type, so unreadable must be copied by hand or it
  // would fall back to false.
  if (!r) return {std::nullopt, std::move(r.error), r.unreadable};
  return {std::move(r.value->check_runs), {}};
}

Outcome<std::vector<GitHubIssue>> list_issues(const GitHubClient& client, std::string_view owner, std::string_view repo,
                                              std::string_view state) {
  return get_as<std::vector<GitHubIssue>>(
      client, fmt::format("{}/issues?state={}&page=1&per_page=50", repo_path(owner, repo), http::query_value(state)),
      kParseFailure, read_issues);
}

Outcome<GitHubIssue> get_issue(const GitHubClient& client, std::string_view owner, std::string_view repo,
                               std::uint64_t number) {
  return get_as<GitHubIssue>(client, fmt::format("{}/issues/{}", repo_path(owner, repo), number), kParseFailure,
                             read_issue);
}

Outcome<std::vector<GitHubPullRequest>> read_pull_requests(std::string_view text) {
  return read_list<GitHubPullRequest>(text, read_git_hub_pull_request);
}
Outcome<GitHubPullRequest> read_pull_request(std::string_view text) {
  return read_one<GitHubPullRequest>(text, read_git_hub_pull_request);
}
Outcome<std::vector<GitHubIssue>> read_issues(std::string_view text) {
  return read_list<GitHubIssue>(text, read_git_hub_issue);
}
Outcome<GitHubIssue> read_issue(std::string_view text) { return read_one<GitHubIssue>(text, read_git_hub_issue); }
Outcome<CheckRunsResponse> read_check_runs(std::string_view text) {
  return read_one<CheckRunsResponse>(text, read_check_runs_response);
}
Outcome<std::vector<CliPrItem>> read_cli_pr_items(std::string_view text) {
  return read_list<CliPrItem>(text, read_cli_pr_item);
}
Outcome<std::vector<CliCheckItem>> read_cli_check_items(std::string_view text) {
  return read_list<CliCheckItem>(text, read_cli_check_item);
}

std::string format_time(std::chrono::sys_time<std::chrono::nanoseconds> t) { return text::format_rfc3339(t); }

}  // namespace corvanta::daemon::github
