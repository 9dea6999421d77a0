// GitHub and code review: the project's connection to GitHub, pull
// requests and their checks, issues (handlers/github) and the session
// review (handlers/github/review.h).

#include "bridge/handlers.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/github.h"
#include "handlers/github/github.h"
#include "handlers/github/review.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::bridge {
using protocol::RequestKind;
namespace gh = handlers::github;

protocol::WsResponse handle_github(const protocol::WsRequest& request, DaemonState& state) {
  switch (request.kind) {
    case RequestKind::GetProjectGithubStatus:
      return with<RequestKind::GetProjectGithubStatus>(
          request, [&](const auto& d) { return gh::handle_get_project_github_status(state, d.project_id); });
    case RequestKind::ListOpenPRs:
      return with<RequestKind::ListOpenPRs>(
          request, [&](const auto& d) { return gh::handle_list_open_prs(state, d.project_id); });
    case RequestKind::GetPRCheckDetails:
      return with<RequestKind::GetPRCheckDetails>(
          request, [&](const auto& d) { return gh::handle_get_pr_check_details(state, d.project_id, d.pr_number); });
    case RequestKind::ListGitHubIssues:
      return with<RequestKind::ListGitHubIssues>(
          request, [&](const auto& d) { return gh::handle_list_github_issues(state, d.project_id, d.state); });
    case RequestKind::ImportGitHubIssues:
      return with<RequestKind::ImportGitHubIssues>(
          request, [&](const auto& d) { return gh::handle_import_github_issues(state, d.project_id, d.issue_numbers); });
    case RequestKind::StartReview:
      return with<RequestKind::StartReview>(
          request, [&](const auto& d) { return gh::handle_start_review(state, d.session_id); });
    case RequestKind::GetReviewFindings:
      return with<RequestKind::GetReviewFindings>(request, [&](const auto& d) {
        return gh::handle_get_review_findings(state, d.review_id, d.severity, d.category);
      });
    case RequestKind::GetReviewSummary:
      return with<RequestKind::GetReviewSummary>(
          request, [&](const auto& d) { return gh::handle_get_review_summary(state, d.review_id); });
    case RequestKind::DismissReviewFinding:
      return with<RequestKind::DismissReviewFinding>(
          request, [&](const auto& d) { return gh::handle_dismiss_review_finding(state, d.review_id, d.finding_id); });
    case RequestKind::ApplyReviewFix:
      return with<RequestKind::ApplyReviewFix>(
          request, [&](const auto& d) { return gh::handle_apply_review_fix(state, d.review_id, d.finding_id); });
    default: return protocol::not_available_response(request.kind);
  }
}

}  // namespace corvanta::daemon::bridge
