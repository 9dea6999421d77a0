// ListGitHubIssues and ImportGitHubIssues: one page of a repository's
// issues as plain objects, and chosen issues made into tasks.

#include <fmt/format.h>

#include "corvanta/agent/task_tracker/task.h"
#include "corvanta/json/value.h"
#include "corvanta/log/log.h"
#include "corvanta/persistence/task_store.h"
#include "corvanta/text/utf8.h"
#include "handlers/git/git.h"
#include "handlers/github/github.h"
#include "handlers/tasks/tasks.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::handlers::github {
using protocol::ResponseKind;

namespace {

// Answers two requests along one route: find the repository and client through issue_source, ask
// GitHub, then shape the result for the WebSocket client. Listing keeps the issues of the wanted
// state and turns each into a JSON object. Importing runs in two passes, first fetching the issues
// and then saving a task for each one fetched, so the task store is not touched until GitHub has
// been asked about every number. A saved task is then indexed for search and returned with the
// answer.
spdlog::logger& lg() { return corvanta::log::logger("corvanta_daemon::handlers::github_issues"); }

json::Value optional_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

// What both requests need before asking GitHub: the repository and the
// client, or the refusal, checked in this order.
struct IssueSource {
  RepoRef repo;
  gh::GitHubClient client;
};
// Whenever this returns nothing it has filled `refusal`, which the caller sends as it stands; on
// success `refusal` is left alone. The token comes last, so an unknown project gives 404 and a
// folder without a GitHub origin gives 400 even when no token is set.
std::optional<IssueSource> issue_source(DaemonState& state, const std::string& project_id, WsResponse& refusal) {
  auto project = project_path(state, project_id);
  if (!project) {
    refusal = protocol::error_response(404, fmt::format("Project '{}' not found", project_id), true);
    return std::nullopt;
  }
  auto repo = repo_from_origin(git::context_of(state), *project);
  if (!repo) {
    refusal = protocol::error_response(400, "Unable to detect GitHub repository from project path", true);
    return std::nullopt;
  }
  auto token = github_token();
  if (!token) {
    refusal = protocol::error_response(401, "GITHUB_TOKEN environment variable not set", false);
    return std::nullopt;
  }
  return IssueSource{std::move(*repo), gh::new_client(std::move(*token), limits_of(state))};
}

}  // namespace

json::Value issue_object(const gh::GitHubIssue& issue) {
  json::Array labels;
  for (const gh::GitHubLabel& l : issue.labels) {
    labels.push_back(json::Object{{"color", l.color}, {"description", optional_text(l.description)}, {"name", l.name}});
  }
  // Stays a default value when nobody is assigned, so the "assignee" key is present in either
  // case.
  json::Value assignee;
  if (issue.assignee) {
    assignee = json::Object{{"avatar_url", issue.assignee->avatar_url}, {"login", issue.assignee->login}};
  }
  json::Object o{{"assignee", std::move(assignee)},
                 {"body", optional_text(issue.body)},
                 {"created_at", gh::format_time(issue.created_at)},
                 {"html_url", issue.html_url},
                 {"labels", std::move(labels)},
                 {"number", issue.number},
                 {"state", issue.state},
                 {"title", issue.title},
                 {"updated_at", gh::format_time(issue.updated_at)}};
  return json::canonical(json::Value(std::move(o)));
}

WsResponse handle_list_github_issues(DaemonState& state, const std::string& project_id,
                                     const std::optional<std::string>& state_filter) {
  WsResponse refusal;
  auto source = issue_source(state, project_id, refusal);
  if (!source) return refusal;
  // Without a filter the client gets open issues; the same word goes to GitHub and into the check
  // on each issue below.
  const std::string wanted = state_filter.value_or("open");
  auto issues = gh::list_issues(source->client, source->repo.owner, source->repo.repo, wanted);
  if (!issues) return protocol::error_response(502, fmt::format("GitHub API error: {}", issues.error), true);
  std::vector<json::Value> out;
  for (const gh::GitHubIssue& issue : *issues.value) {
    // The state is checked again on what came back: with "closed", an issue whose state reads
    // "open" is dropped, while "all" lets everything through.
    if (wanted == "all" || issue.state == wanted) out.push_back(issue_object(issue));
  }
  return WsResponse{{ResponseKind::GitHubIssuesList, protocol::GitHubIssuesListData{std::move(out)}}};
}

WsResponse handle_import_github_issues(DaemonState& state, const std::string& project_id,
                                       const std::vector<std::uint32_t>& issue_numbers) {
  WsResponse refusal;
  auto source = issue_source(state, project_id, refusal);
  if (!source) return refusal;
  // every issue is fetched before any task is made: an answer that cannot
  // be read refuses the import (502, naming the member) and makes nothing,
  // where an issue GitHub does not give (refused, gone) is passed over
  std::vector<std::pair<std::uint32_t, gh::GitHubIssue>> fetched;
  // Numbers are taken in the order given and not deduplicated: a number listed twice is fetched
  // twice and yields two tasks. An empty list makes no request for an issue and ends in a result
  // with count 0.
  for (std::uint32_t number : issue_numbers) {
    auto issue = gh::get_issue(source->client, source->repo.owner, source->repo.repo, number);
    // Has to stand before the general failure test below, which would otherwise skip an unreadable
    // answer and let the import go on.
    if (!issue && issue.unreadable) {
      lg().warn("Failed to fetch GitHub issue #{}: {}", number, issue.error);
      return protocol::error_response(
          502, fmt::format("GitHub API error: issue #{}: {}", number, text::cut_outside_text(issue.error)), true);
    }
    if (!issue) {
      lg().warn("Failed to fetch GitHub issue #{}: {}", number, issue.error);
      continue;
    }
    fetched.emplace_back(number, std::move(*issue.value));
  }
  std::vector<json::Value> tasks;
  for (auto& [number, issue] : fetched) {
    agent::task_tracker::Task task = persistence::task_store::new_task();
    // Issue 12 titled "Crash on start" becomes "#12: Crash on start", which keeps the link to
    // GitHub visible in the task itself.
    task.title = fmt::format("#{}: {}", number, issue.title);
    // The body is optional on GitHub's side, and a task made from an issue without one gets an
    // empty description.
    task.description = issue.body.value_or("");
    task.phase = agent::task_tracker::TaskPhase::Implementation;
    task.agent = agent::task_tracker::AgentRole::Coder;
    task.status = agent::task_tracker::TaskStatus::Pending;
    task.priority = 50;
    json::Value value;
    try {
      // A store that is not open is raised as an exception so that it takes the same path as a
      // failed save: a warning, then the next issue.
      if (!state.task_store) throw std::runtime_error("task store not open");
      state.task_store->save_task(task, std::nullopt);
      value = agent::task_tracker::task_to_value(task);
    } catch (const std::exception& e) {
      lg().warn("Failed to save task for issue #{}: {}", number, e.what());
      continue;
    }
    // Comes after the save, because a failed save has already moved on to the next issue and must
    // not leave a search entry for a task that was not stored.
    tasks::index_task_for_search(state, task.id, task.title, task.description, std::nullopt);
    lg().info("Imported GitHub issue #{} as task {}", number, task.id);
    tasks.push_back(std::move(value));
  }
  // Counts finished tasks, not requested numbers: of three issues, one refused by GitHub and one
  // that failed to save leave a count of 1. The size is taken before `tasks` is moved into the
  // answer.
  const auto count = static_cast<std::uint32_t>(tasks.size());
  return WsResponse{{ResponseKind::GitHubImportResult, protocol::GitHubImportResultData{count, std::move(tasks)}}};
}

}  // namespace corvanta::daemon::handlers::github
