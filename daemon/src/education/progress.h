#pragma once
// Quiz answers and the learner's progress: an answer is scored against the
// recorded quiz answers, and every answer counts in the "edu_progress"
// setting, changed in one read-change-write of the settings table while
// the education state's lock is held, so that no answer is lost.

#include <cstdint>
#include <string>
#include <string_view>

#include "corvanta/protocol/envelope.h"

namespace corvanta::database {
class StateDatabase;
}
namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::education {

inline constexpr std::string_view kEduProgressKey = "edu_progress";

// AnswerQuiz (and SubmitQuizAnswer with position 0): QuizResult. An unknown
// quiz is "Quiz not found" and still counts as completed.
protocol::WsResponse handle_answer_quiz(DaemonState& state, const std::string& quiz_id, std::uint64_t selected);

// GetEduProgress: the four counters of the stored record (low 32 bits),
// zeros for a record that is missing or does not read as an object.
protocol::WsResponse handle_get_edu_progress(database::StateDatabase* db);

}  // namespace corvanta::daemon::education
