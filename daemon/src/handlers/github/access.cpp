// What the pull-request and issue handlers share: the project's folder and
// GitHub repository, the token, the client's limits and the `gh` commands.

#include <fmt/format.h>

#include <system_error>

#include "corvanta/database/state_database.h"
#include "corvanta/git_runner/git_runner.h"
#include "corvanta/log/log.h"
#include "corvanta/project_registry/project_registry.h"
#include "corvanta/runtime/rw_lock.h"
#include "corvanta/text/utf8.h"
#include "handlers/git/git.h"
#include "handlers/git/step.h"
#include "handlers/github/github.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::handlers::github {
namespace fs = std::filesystem;

namespace {

// Turns the registry, the environment, the settings and a project's folder into what a GitHub
// request needs, and wraps the `gh` calls as typed results. A caller resolves the project id to a
// folder first, since the origin remote and the `gh` listings are read from that folder. Token and
// limits are read anew on each call, so a changed setting takes effect with the next client built.
// What is missing comes back as an empty optional and a failed `gh` listing as an Outcome with its
// error text, which leaves the choice of response to the handlers.
spdlog::logger& lg() { return corvanta::log::logger("corvanta_daemon::handlers::github"); }

}  // namespace

// With host "h", "git@h:o/r.git" followed by a newline is trimmed, loses ".git", then its prefix
// "git@h:", and the remaining "o/r" splits into owner "o" and repo "r". The prefixes are compared
// exactly, letter case included.
std::optional<RepoRef> repo_from_url(std::string_view url, std::string_view host) {
  std::string_view s = git::trim_ascii(url);
  while (s.ends_with(".git")) s.remove_suffix(4);
  const std::string https = fmt::format("https://{}/", host);
  const std::string ssh = fmt::format("git@{}:", host);
  std::string_view rest;
  if (s.starts_with(https)) {
    rest = s.substr(https.size());
  } else if (s.starts_with(ssh)) {
    rest = s.substr(ssh.size());
  } else {
    return std::nullopt;
  }
  const auto slash = rest.find('/');
  // One slash must remain: "o" has none, while "o/r/" and "o/r/pulls" have a second, so all three
  // give no repository.
  if (slash == std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  return RepoRef{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

std::optional<RepoRef> repo_from_origin(const git::GitContext& ctx, const fs::path& project) {
  auto out = git::run_lenient(ctx, project, {"remote", "get-url", "origin"});
  if (!out) return std::nullopt;
  return repo_from_url(*out, daemon::github::web_host());
}

std::optional<std::string> github_token() {
  auto token = text::utf8_env("GITHUB_TOKEN");
  // "Bearer " with nothing after it is no credential: an empty token is none
  if (!token || token->empty()) return std::nullopt;
  return token;
}

gh::Limits limits_of(DaemonState& state) {
  gh::Limits limits;
  if (!state.state_db) return limits;
  // Each key is read and guarded separately, so a database error on one is logged and leaves the
  // other limit unaffected.
  auto seconds = [&](const char* key, std::chrono::milliseconds fallback) -> std::chrono::milliseconds {
    try {
      // A stored "90" becomes 90 seconds; an absent, unparsable or zero value keeps the fallback,
      // so a limit of zero never comes from the settings.
      if (auto v = state.state_db->get_setting(key))
        if (auto n = git::parse_count(git::trim_ascii(*v)); n && *n > 0) return std::chrono::seconds(*n);
    } catch (const std::exception& e) {
      lg().warn("Failed to read setting {}: {}", key, e.what());
    }
    return fallback;
  };
  limits.connect = seconds(kConnectLimitKey, limits.connect);
  limits.total = seconds(kRequestLimitKey, limits.total);
  return limits;
}

std::optional<fs::path> project_path(DaemonState& state, const std::string& project_id) {
  if (!state.project_registry) return std::nullopt;
  auto registry = state.project_registry->read();
  auto it = registry->projects.find(project_id);
  if (it == registry->projects.end()) return std::nullopt;
  return fs::path(it->second.path);
}

bool gh_auth_status(const git::GitContext& ctx) {
  // the user's own account, asked in no repository
  git_runner::RunOptions options;
  options.time_limit = ctx.gh_limit;
  options.github_tokens = true;
  try {
    const auto r = git_runner::user_gh({"auth", "status"}, options);
    // Being signed in needs both a successful exit and an end within the time limit; a `gh` that
    // cannot be run counts as signed out through the catch below.
    return r.status.success() && !r.timed_out;
  } catch (const process::Error&) {
    return false;
  }
}

gh::Outcome<std::vector<gh::CliPrItem>> gh_list_open_prs(const git::GitContext& ctx, const fs::path& project) {
  const git::Step step{"gh", "Failed to run gh: {}", "gh pr list failed: {}"};
  // The JSON fields asked for here are the input of read_cli_pr_items, so the two have to change
  // together. At most 30 pull requests come back.
  auto r = git::run_strict(ctx, project, step,
                           {"pr", "list", "--state", "open", "--json",
                            "number,title,headRefName,isDraft,statusCheckRollup", "--limit", "30"});
  if (!r.ok) return {std::nullopt, std::move(r.error)};
  lg().debug("gh pr list output: {} bytes", r.out.size());
  auto items = gh::read_cli_pr_items(r.out);
  // Only the text gains a prefix; the `unreadable` mark that the handlers branch on passes through
  // untouched.
  if (!items) items.error = fmt::format("Failed to parse gh output: {}", items.error);
  return items;
}

gh::Outcome<std::vector<gh::CliCheckItem>> gh_pr_checks(const git::GitContext& ctx, const fs::path& project,
                                                        std::uint64_t number) {
  const git::Step step{"gh", "Failed to run gh: {}", "gh pr checks failed: {}"};
  auto r = git::run_strict(ctx, project, step,
                           {"pr", "checks", std::to_string(number), "--json", "name,state,conclusion,link"});
  if (!r.ok) return {std::nullopt, std::move(r.error)};
  auto items = gh::read_cli_check_items(r.out);
  if (!items) items.error = fmt::format("Failed to parse gh checks output: {}", items.error);
  return items;
}

}  // namespace corvanta::daemon::handlers::github
