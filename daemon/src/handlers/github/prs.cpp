// GetProjectGithubStatus, ListOpenPRs and GetPRCheckDetails: the REST API
// with the token first, then the `gh` tool; the CI verdicts of both.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "corvanta/log/log.h"
#include "corvanta/text/utf8.h"
#include "handlers/git/git.h"
#include "handlers/github/github.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::handlers::github {
using protocol::ResponseKind;

namespace {

// Answers three requests by trying the REST API first and the `gh` tool second, and brings both
// forms of answer into the same protocol types. The REST route opens when rest_way finds a token
// and a GitHub origin. In the listing and in the check details an unreadable answer ends the
// request with 502, while a refused first request is logged and leads on to `gh`. That second
// route starts with gh_auth_status, and without a signed-in account these two requests answer with
// an empty list. The verdict functions reduce many checks to one status, a passing count and a
// link.
spdlog::logger& lg() { return corvanta::log::logger("corvanta_daemon::handlers::github"); }

std::string upper(std::string_view s) {
  std::string out(s);
  // The step through unsigned char matters because std::toupper is undefined for negative values,
  // which a plain char can hold for non-ASCII bytes.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The match is exact and case-sensitive, so states from `gh` go through upper() first, while REST
// values are compared in lower case as they arrive.
bool is_any(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

std::string checks_passing(std::size_t passed, std::size_t total) {
  return fmt::format("{}/{} checks passing", passed, total);
}

WsResponse project_not_found(const std::string& project_id) {
  return protocol::error_response(404, fmt::format("Project '{}' not found", project_id), false);
}

// An answer of GitHub's (or gh's) that could not be read is GitHub's
// failure, never an empty list: 502, with the member the reader missed.
WsResponse unreadable(const std::string& what, const std::string& why) {
  lg().warn("{}: {}", what, why);
  return protocol::error_response(502, fmt::format("{}: {}", what, text::cut_outside_text(why)), true);
}

// The REST way is open when there is a token and a GitHub origin.
struct RestWay {
  gh::GitHubClient client;
  RepoRef repo;
};
// The token is looked up first because that is cheap; without one, no git command is started.
std::optional<RestWay> rest_way(DaemonState& state, const git::GitContext& ctx, const std::filesystem::path& project) {
  auto token = github_token();
  if (!token) return std::nullopt;
  auto repo = repo_from_origin(ctx, project);
  if (!repo) return std::nullopt;
  return RestWay{gh::new_client(std::move(*token), limits_of(state)), std::move(*repo)};
}

}  // namespace

// The order of the tests is the precedence: failure, then pending, then success. One run completed
// with "success", one with "failure" and one still "in_progress" give "failure" with "1/3 checks
// passing", although not everything has finished.
CiVerdict rest_ci_verdict(const std::vector<gh::GitHubCheckRun>& runs) {
  if (runs.empty()) return {"neutral", std::nullopt, std::nullopt};
  // A run without a conclusion maps to an empty view, which equals none of the words tested. The
  // views point into `runs` and are used only while it lives.
  auto concl = [](const gh::GitHubCheckRun& r) {
    return r.conclusion ? std::string_view(*r.conclusion) : std::string_view();
  };
  CiVerdict v;
  if (std::any_of(runs.begin(), runs.end(), [&](const auto& r) {
        return r.status == "completed" && is_any(concl(r), {"failure", "timed_out"});
      })) {
    v.status = "failure";
  } else if (std::any_of(runs.begin(), runs.end(), [](const auto& r) {
               return is_any(r.status, {"in_progress", "queued"});
             })) {
    v.status = "pending";
  } else if (std::all_of(runs.begin(), runs.end(), [&](const auto& r) {
               // Every run needs an accepted conclusion here; a single "cancelled" run among
               // successes leads to "neutral" instead.
               return r.conclusion && is_any(*r.conclusion, {"success", "skipped", "neutral"});
             })) {
    v.status = "success";
  } else {
    v.status = "neutral";
  }
  // Only "success" is counted, though skipped and neutral runs also allow a successful status: one
  // success and one skipped run give "success" with "1/2 checks passing".
  v.summary = checks_passing(
      std::count_if(runs.begin(), runs.end(), [&](const auto& r) { return concl(r) == "success"; }), runs.size());
  // The link prefers the first run that concluded "failure"; if there is none, or it has no page,
  // the first run's link is used. front() is valid because an empty vector returned at the top.
  auto failing = std::find_if(runs.begin(), runs.end(), [&](const auto& r) { return concl(r) == "failure"; });
  if (failing != runs.end() && failing->html_url) {
    v.url = failing->html_url;
  } else {
    v.url = runs.front().html_url;
  }
  return v;
}

CiVerdict gh_ci_verdict(const std::vector<gh::CliCheckRollupEntry>& rollup) {
  if (rollup.empty()) return {"neutral", std::nullopt, std::nullopt};
  // Kept in the same order and length as `rollup`, since the search for the link below uses one
  // index for both.
  std::vector<std::string> states;
  for (const auto& e : rollup) states.push_back(upper(e.state));
  auto some = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(states.begin(), states.end(), [&](const std::string& s) { return is_any(s, words); });
  };
  CiVerdict v;
  if (some({"ERROR", "TIMED_OUT", "FAILURE"})) {
    v.status = "failure";
  } else if (some({"QUEUED", "PENDING", "WAITING", "EXPECTED", "REQUESTED", "IN_PROGRESS"})) {
    v.status = "pending";
  } else {
    // Reached when no entry matched the lists above, for example with SUCCESS, SKIPPED and
    // NEUTRAL. SUCCESS beside SKIPPED gives "success" with "1/2 checks passing".
    v.status = "success";
  }
  v.summary = checks_passing(std::count(states.begin(), states.end(), "SUCCESS"), states.size());
  // Takes the link of the first FAILURE or ERROR entry. Otherwise the link stays unset, where the
  // REST verdict falls back to its first run.
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (is_any(states[i], {"FAILURE", "ERROR"})) {
      v.url = rollup[i].target_url;
      break;
    }
  }
  return v;
}

// Splits the one state word of `gh` into the status and conclusion pair that the REST API gives:
// "failure" without a conclusion becomes "completed" and "failure", "PENDING" becomes
// "in_progress" with no conclusion. output_title is not filled on this route.
protocol::CheckRun check_from_gh(const gh::CliCheckItem& item) {
  const std::string state = upper(item.state);
  protocol::CheckRun run;
  run.name = item.name;
  if (is_any(state, {"QUEUED", "WAITING", "EXPECTED", "REQUESTED"})) {
    run.status = "queued";
  } else if (is_any(state, {"PENDING", "IN_PROGRESS"})) {
    run.status = "in_progress";
  } else {
    run.status = "completed";
  }
  // A conclusion that `gh` supplies is passed on as given; the state is translated only in its
  // absence, and a state outside the list, such as QUEUED, leaves the conclusion unset.
  if (item.conclusion) {
    run.conclusion = item.conclusion;
  } else if (is_any(state, {"ERROR", "FAILURE", "TIMED_OUT"})) {
    run.conclusion = "failure";
  } else if (state == "SUCCESS") {
    run.conclusion = "success";
  } else if (state == "NEUTRAL") {
    run.conclusion = "neutral";
  } else if (state == "SKIPPED") {
    run.conclusion = "skipped";
  } else if (state == "CANCELLED") {
    run.conclusion = "cancelled";
  }
  run.url = item.link;
  return run;
}

// Reports trouble inside an ordinary status answer, not as an error response: an unknown project
// is "not connected" with method "none" and a text saying why.
WsResponse handle_get_project_github_status(DaemonState& state, const std::string& project_id) {
  auto answer = [](bool connected, std::string method, std::optional<std::string> repo,
                   std::optional<std::string> error) {
    return WsResponse{
        {ResponseKind::ProjectGithubStatus,
         protocol::ProjectGithubStatusData{connected, std::move(method), std::move(repo), std::move(error)}}};
  };
  auto project = project_path(state, project_id);
  if (!project) return answer(false, "none", std::nullopt, fmt::format("Project '{}' not found", project_id));
  const git::GitContext ctx = git::context_of(state);
  if (auto rest = rest_way(state, ctx, *project)) {
    // Serves only as a test of the connection: the returned list is not looked at, and any
    // failure, an unreadable answer included, is logged and leads on to `gh`.
    auto repos = gh::list_user_repos(rest->client, 1, 1);
    if (repos) return answer(true, "api", fmt::format("{}/{}", rest->repo.owner, rest->repo.repo), std::nullopt);
    lg().warn("GitHub API connection test failed: {}", repos.error);
  }
  const bool signed_in = gh_auth_status(ctx);
  std::optional<std::string> full_name;
  // Looked up again because rest_way also gives nothing when just the token is missing. The name
  // is reported even when the project turns out not to be connected.
  if (auto repo = repo_from_origin(ctx, *project)) full_name = fmt::format("{}/{}", repo->owner, repo->repo);
  if (signed_in) return answer(true, "cli", std::move(full_name), std::nullopt);
  return answer(false, "none", std::move(full_name),
                "No GitHub API token and gh CLI not available or not authenticated");
}

WsResponse handle_list_open_prs(DaemonState& state, const std::string& project_id) {
  auto project = project_path(state, project_id);
  if (!project) return project_not_found(project_id);
  const git::GitContext ctx = git::context_of(state);
  auto answer = [](std::vector<protocol::PrSummary> prs) {
    return WsResponse{{ResponseKind::OpenPRList, protocol::OpenPrListData{std::move(prs)}}};
  };
  if (auto rest = rest_way(state, ctx, *project)) {
    auto prs = gh::list_open_prs(rest->client, rest->repo.owner, rest->repo.repo);
    // Must come before the fall-through to `gh`, which would otherwise hide an answer that GitHub
    // gave but the reader could not use.
    if (!prs && prs.unreadable) return unreadable("Failed to list PRs via the GitHub API", prs.error);
    if (prs) {
      std::vector<protocol::PrSummary> out;
      // one after the other: at most 31 requests, none in parallel
      for (const gh::GitHubPullRequest& pr : *prs.value) {
        auto runs = gh::get_check_runs(rest->client, rest->repo.owner, rest->repo.repo, pr.head.sha);
        // a refused request counts as no check runs; an answer that cannot
        // be read is no verdict at all
        if (!runs && runs.unreadable)
          return unreadable(fmt::format("Failed to read the check runs of PR #{}", pr.number), runs.error);
        if (!runs) lg().warn("get_check_runs failed for #{}: {}", pr.number, runs.error);
        // After a refused request an empty vector stands in, so the pull request stays in the list
        // with status "neutral" and neither summary nor link.
        const CiVerdict ci = rest_ci_verdict(runs ? *runs.value : std::vector<gh::GitHubCheckRun>{});
        out.push_back(protocol::PrSummary{pr.number, pr.title, pr.head.ref, pr.draft ? "draft" : "open", ci.status,
                                          ci.url, ci.summary, pr.head.sha});
      }
      return answer(std::move(out));
    }
    lg().warn("GitHub API list_open_prs failed: {}", prs.error);
  }
  // No signed-in `gh` means an empty list, not an error; this also applies after a refused REST
  // listing.
  if (!gh_auth_status(ctx)) return answer({});
  auto items = gh_list_open_prs(ctx, *project);
  if (!items && items.unreadable) return unreadable("Failed to list PRs via gh CLI", items.error);
  if (!items) {
    lg().warn("gh CLI list_open_prs failed: {}", items.error);
    // A `gh` command that failed gives 500, whereas output that could not be read was answered
    // with 502 just above.
    return protocol::error_response(500, fmt::format("Failed to list PRs via gh CLI: {}", items.error), true);
  }
  std::vector<protocol::PrSummary> out;
  for (const gh::CliPrItem& item : *items.value) {
    const CiVerdict ci = gh_ci_verdict(item.status_check_rollup);
    // The last field, the head commit, is empty on this route because the `gh` query does not ask
    // for it.
    out.push_back(protocol::PrSummary{item.number, item.title, item.head_ref_name, item.is_draft ? "draft" : "open",
                                      ci.status, ci.url, ci.summary, ""});
  }
  return answer(std::move(out));
}

WsResponse handle_get_pr_check_details(DaemonState& state, const std::string& project_id, std::uint64_t pr_number) {
  auto project = project_path(state, project_id);
  if (!project) return project_not_found(project_id);
  const git::GitContext ctx = git::context_of(state);
  auto answer = [pr_number](std::vector<protocol::CheckRun> checks) {
    std::optional<std::string> failed_log;
    // Stops at the first failed check even if it has no title: a failure without one followed by a
    // failure with one leaves failed_log empty. The scan must finish before `checks` is moved into
    // the answer.
    for (const auto& c : checks) {
      if (c.conclusion == "failure") {
        failed_log = c.output_title;
        break;
      }
    }
    return WsResponse{{ResponseKind::PRCheckDetails,
                       protocol::PrCheckDetailsData{pr_number, std::move(checks), std::move(failed_log)}}};
  };
  if (auto rest = rest_way(state, ctx, *project)) {
    // Check runs are asked for by commit, so the pull request is fetched first to learn its head
    // sha. A refusal of either request leads on to `gh`, unlike in the listing, where refused
    // check runs only make the verdict neutral.
    auto pr = gh::get_pull_request(rest->client, rest->repo.owner, rest->repo.repo, pr_number);
    if (!pr && pr.unreadable) return unreadable("Failed to get check details", pr.error);
    if (!pr) {
      lg().warn("get_pull_request failed: {}", pr.error);
    } else {
      auto runs = gh::get_check_runs(rest->client, rest->repo.owner, rest->repo.repo, pr.value->head.sha);
      if (!runs && runs.unreadable) return unreadable("Failed to get check details", runs.error);
      if (runs) {
        std::vector<protocol::CheckRun> checks;
        for (const gh::GitHubCheckRun& r : *runs.value) {
          checks.push_back(protocol::CheckRun{r.name, r.status, r.conclusion, r.html_url, r.output.title});
        }
        return answer(std::move(checks));
      }
      lg().warn("get_check_runs failed: {}", runs.error);
    }
  }
  // Also reached after a refused REST request, so an empty list of checks can mean that neither
  // route was available.
  if (!gh_auth_status(ctx)) return answer({});
  auto items = gh_pr_checks(ctx, *project, pr_number);
  if (!items && items.unreadable) return unreadable("Failed to get check details", items.error);
  if (!items) return protocol::error_response(500, fmt::format("Failed to get check details: {}", items.error), true);
  std::vector<protocol::CheckRun> checks;
  for (const gh::CliCheckItem& item : *items.value) checks.push_back(check_from_gh(item));
  return answer(std::move(checks));
}

}  // namespace corvanta::daemon::handlers::github
