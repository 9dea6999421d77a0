#pragma once
// The GitHub requests of the WebSocket API: the project's connection to
// GitHub, its open pull requests with a CI verdict, one pull request's
// checks (prs.cpp), issue listing and import (issues.cpp); and what both
// share: the repository of a project's `origin` remote, the token, the
// client's limits and the `gh` commands, all run through the git step
// (access.cpp). Handlers block on git, gh and GitHub: the router calls them
// on the blocking pool.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/github.h"
#include "github/client.h"

namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::handlers::git {
struct GitContext;
}

namespace corvanta::daemon::handlers::github {

using protocol::WsResponse;
namespace gh = daemon::github;

struct RepoRef {
  std::string owner;
  std::string repo;
  bool operator==(const RepoRef&) const = default;
};

// The owner and repository of the folder's `origin` remote when it is a
// GitHub address ("https://<host>/o/r" or "git@<host>:o/r", ".git" ends
// dropped); none for anything else, also when git fails.
std::optional<RepoRef> repo_from_origin(const git::GitContext& ctx, const std::filesystem::path& project);
// The same on the text of `git remote get-url origin`.
std::optional<RepoRef> repo_from_url(std::string_view url, std::string_view host);

// GITHUB_TOKEN as it is now; an empty or non-UTF-8 value is no token.
std::optional<std::string> github_token();

// The client's limits: the settings github_connect_timeout_secs and
// github_request_timeout_secs (10 s and 60 s when unset).
inline constexpr const char* kConnectLimitKey = "github_connect_timeout_secs";
inline constexpr const char* kRequestLimitKey = "github_request_timeout_secs";
gh::Limits limits_of(DaemonState& state);

// The `gh` commands: signed in, open pull requests, checks of one.
bool gh_auth_status(const git::GitContext& ctx);
gh::Outcome<std::vector<gh::CliPrItem>> gh_list_open_prs(const git::GitContext& ctx,
                                                         const std::filesystem::path& project);
gh::Outcome<std::vector<gh::CliCheckItem>> gh_pr_checks(const git::GitContext& ctx,
                                                        const std::filesystem::path& project, std::uint64_t number);

// The CI verdict of one pull request from its check runs (REST) or from
// its status rollup (gh): ci_status, ci_summary and ci_url.
struct CiVerdict {
  std::string status;
  std::optional<std::string> summary;
  std::optional<std::string> url;
  bool operator==(const CiVerdict&) const = default;
};
CiVerdict rest_ci_verdict(const std::vector<gh::GitHubCheckRun>& runs);
CiVerdict gh_ci_verdict(const std::vector<gh::CliCheckRollupEntry>& rollup);
// One check printed by `gh pr checks` as the client sees it.
protocol::CheckRun check_from_gh(const gh::CliCheckItem& item);

WsResponse handle_get_project_github_status(DaemonState& state, const std::string& project_id);
WsResponse handle_list_open_prs(DaemonState& state, const std::string& project_id);
WsResponse handle_get_pr_check_details(DaemonState& state, const std::string& project_id, std::uint64_t pr_number);

// The issue object a client receives (keys sorted).
json::Value issue_object(const gh::GitHubIssue& issue);
WsResponse handle_list_github_issues(DaemonState& state, const std::string& project_id,
                                     const std::optional<std::string>& state_filter);
WsResponse handle_import_github_issues(DaemonState& state, const std::string& project_id,
                                       const std::vector<std::uint32_t>& issue_numbers);

// The folder of a registered project, copied out under the read lock.
std::optional<std::filesystem::path> project_path(DaemonState& state, const std::string& project_id);

}  // namespace corvanta::daemon::handlers::github
