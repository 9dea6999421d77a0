// Education, school and parental controls: education mode, the kids budget
// and a parent's limits, handed to the kid protections; quizzes, answers
// and progress, explanations, learning paths and the school requests,
// handed to the education module.

#include "bridge/handlers.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/education.h"
#include "education/explanation.h"
#include "education/learning.h"
#include "education/progress.h"
#include "education/quiz.h"
#include "education/school.h"
#include "kid_protections/education.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::bridge {
using protocol::RequestKind;
using protocol::WsResponse;

WsResponse handle_education(const protocol::WsRequest& request, DaemonState& state) {
  if (!state.kid_protections) return protocol::not_available_response(request.kind);
  switch (request.kind) {
    case RequestKind::SetEduMode:
      return with<RequestKind::SetEduMode>(request, [&](const auto& d) {
        return kid_protections::handle_set_edu_mode(state, d.session_id, d.enabled, d.frequency);
      });
    case RequestKind::CheckBudget:
      return with<RequestKind::CheckBudget>(
          request, [&](const auto& d) { return kid_protections::handle_check_budget(state, d.estimated_cost_usd); });
    case RequestKind::GetKidsBudgetStatus:
      // the project is read and not used: every project has the one budget
      return kid_protections::handle_get_kids_budget_status(state);
    case RequestKind::UpdateChildLimits:
      return with<RequestKind::UpdateChildLimits>(
          request, [&](const auto& d) { return kid_protections::handle_update_child_limits(state, d); });
    case RequestKind::ResetChildBudget:
      return with<RequestKind::ResetChildBudget>(
          request, [&](const auto& d) { return kid_protections::handle_reset_child_budget(state, d.child_id); });
    case RequestKind::GenerateEduQuiz:
      return with<RequestKind::GenerateEduQuiz>(request, [&](const auto& d) {
        return education::handle_generate_edu_quiz(state, d.session_id, d.topic, d.difficulty);
      });
    case RequestKind::AnswerQuiz:
      return with<RequestKind::AnswerQuiz>(
          request, [&](const auto& d) { return education::handle_answer_quiz(state, d.quiz_id, d.selected_index); });
    case RequestKind::SubmitQuizAnswer:
      // the question and the answer are read and not used: position 0 is scored
      return with<RequestKind::SubmitQuizAnswer>(
          request, [&](const auto& d) { return education::handle_answer_quiz(state, d.quiz_id, 0); });
    case RequestKind::GetEduProgress: return education::handle_get_edu_progress(state.state_db.get());
    case RequestKind::GetEduExplanation:
      return with<RequestKind::GetEduExplanation>(
          request, [&](const auto& d) { return education::handle_get_edu_explanation(state, d.session_id, d.topic); });
    case RequestKind::RequestExplanation:
      // no message is looked up: its id is the topic explained
      return with<RequestKind::RequestExplanation>(
          request, [&](const auto& d) { return education::handle_get_edu_explanation(state, "", d.message_id); });
    case RequestKind::GetLearningPath:
      return with<RequestKind::GetLearningPath>(
          request, [&](const auto& d) { return education::handle_get_learning_path(state, d.user_id); });
    case RequestKind::GetCertificationProgress: return education::handle_get_certification_progress(state);
    case RequestKind::GetClassOverview:
      return with<RequestKind::GetClassOverview>(
          request, [&](const auto& d) { return education::handle_get_class_overview(state, d.class_id); });
    case RequestKind::CreateAssignment:
      return with<RequestKind::CreateAssignment>(
          request, [&](const auto& d) { return education::handle_create_assignment(state, d); });
    case RequestKind::GetStudentProgress:
      return with<RequestKind::GetStudentProgress>(
          request, [&](const auto& d) { return education::handle_get_student_progress(state, d.student_id); });
    case RequestKind::GetChildActivity:
      return with<RequestKind::GetChildActivity>(
          request, [&](const auto& d) { return education::handle_get_child_activity(state, d.child_id, d.days); });
    default: return protocol::not_available_response(request.kind);
  }
}

}  // namespace corvanta::daemon::bridge
