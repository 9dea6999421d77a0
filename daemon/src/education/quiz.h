#pragma once
// Quizzes for learners: a model writes one through the gateway, worded for
// the learner's age bracket, or the built-in seed bank gives one when the
// model road fails (not signed in, a refusal, an answer that does not read,
// a spent budget, a text the content filter blocks). Every quiz handed out
// is recorded with its first question's right option, so that its answer
// can be scored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/json/value.h"
#include "corvanta/protocol/education.h"
#include "corvanta/protocol/envelope.h"

namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::education {

// How many quizzes keep their right option; older ones are forgotten.
inline constexpr std::size_t kRecordedQuizzes = 1000;

// 3 for "advanced", 2 for "intermediate", else 1 (exact text).
int difficulty_level(std::string_view difficulty);
// "beginner", "intermediate" or "advanced".
std::string_view difficulty_text(int level);

// The audience line of the prompt for an age bracket: "kid" and "teen"
// have their own, and so do the Account screen's brackets ("under-10" and
// "10-12" are "kid"); any other text ("adult" included) the adult one.
std::string_view quiz_audience(std::string_view age_bracket);
// The prompt asking for a quiz as bare JSON.
std::string quiz_prompt(std::string_view topic, std::string_view difficulty, std::string_view audience);

// A model's JSON read as a quiz, or why it does not make one.
struct ParsedQuiz {
  std::optional<protocol::EduQuizData> quiz;
  std::string error;
};
ParsedQuiz parse_llm_quiz(const json::Value& value);

// The built-in quiz whose topic prefixes the requested topic starts with
// (lower-cased, trimmed; the first row in table order wins), at `level`;
// none when no prefix matches.
std::optional<protocol::EduQuizData> seed_quiz_for_topic(std::string_view topic, int level);
protocol::EduQuizQuestion seed_question(std::string id, std::string question, std::vector<std::string> options,
                                        std::uint64_t correct, std::string explanation);

// Puts the quiz's first right option into the quiz answers under its id
// (the newest kRecordedQuizzes are kept); a quiz whose first question has
// no usable right option (a non-negative integer below its number of
// options) forgets an earlier quiz of the same id instead.
void record_quiz(DaemonState& state, const protocol::EduQuizData& quiz);

// GenerateEduQuiz: EduQuizResult, or Error 503 when neither the model nor
// the seed bank has a quiz.
protocol::WsResponse handle_generate_edu_quiz(DaemonState& state, const std::string& session_id,
                                              const std::optional<std::string>& topic,
                                              const std::optional<std::string>& difficulty);

}  // namespace corvanta::daemon::education
