#include "education/progress.h"

#include <exception>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "corvanta/database/state_database.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/protocol/education.h"
#include "kid_protections/kid_protections.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::education {

using protocol::ResponseKind;
using protocol::WsResponse;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::edu"); }

// The stored record as an object; an empty one for a record that is
// missing or is no JSON object.
json::Value progress_record(const std::optional<std::string>& stored) {
  if (stored) {
    if (auto value = json::parse(*stored); value && value->is_object()) return std::move(*value);
  }
  return json::Value(json::Object{});
}

// A counter: a non-negative integer, else 0.
std::uint64_t counter(const json::Value& record, std::string_view key) {
  const json::Value* v = record.find_last(key);
  return v != nullptr && v->is_u64() ? v->as_u64() : 0;
}

void set_member(json::Value& record, std::string_view key, std::uint64_t value) {
  json::Object& members = record.as_object();
  std::erase_if(members, [&](const json::Member& m) { return m.name == key; });
  members.push_back({std::string(key), json::Value(value)});
}

std::uint64_t plus(std::uint64_t value, std::uint64_t step) {
  return value > std::numeric_limits<std::uint64_t>::max() - step ? value : value + step;
}

}  // namespace

WsResponse handle_answer_quiz(DaemonState& state, const std::string& quiz_id, std::uint64_t selected) {
  auto answer = [&](std::optional<std::size_t> right) {
    protocol::QuizResultData result{quiz_id, false, 0, "Quiz not found", 0};
    if (right) {
      result.correct = selected == *right;
      result.correct_index = *right;
      result.explanation = result.correct ? "Great job! You got it right!"
                                          : fmt::format("Not quite — the correct answer was option {}.", *right + 1);
      result.xp_gained = result.correct ? 10 : 5;
    }
    if (state.state_db) {
      try {
        state.state_db->update_setting(kEduProgressKey, [&](const std::optional<std::string>& stored) {
          json::Value record = progress_record(stored);
          set_member(record, "quizzes_completed", plus(counter(record, "quizzes_completed"), 1));
          set_member(record, "quizzes_correct", plus(counter(record, "quizzes_correct"), result.correct ? 1 : 0));
          // keys sorted, of a repeated key the last
          return std::optional<std::string>(json::to_string(json::canonical(std::move(record))));
        });
      } catch (const std::exception& e) {
        lg().warn("Failed to persist edu progress: {}", e.what());
      }
    }
    return WsResponse{{ResponseKind::QuizResult, std::move(result)}};
  };
  if (!state.kid_protections) return answer(std::nullopt);
  // held until the record is written: answers are counted one after another
  return state.kid_protections->with_edu_state([&](kid_protections::EduState& edu) {
    const auto found = edu.quiz_answers.find(quiz_id);
    return answer(found == edu.quiz_answers.end() ? std::nullopt : std::optional<std::size_t>(found->second));
  });
}

WsResponse handle_get_edu_progress(database::StateDatabase* db) {
  std::optional<std::string> stored;
  if (db != nullptr) {
    try {
      stored = db->get_setting(kEduProgressKey);
    } catch (const std::exception&) {
      // a failed read counts as no record
    }
  }
  const json::Value record = progress_record(stored);
  auto low32 = [&](std::string_view key) { return static_cast<std::uint32_t>(counter(record, key)); };
  return WsResponse{{ResponseKind::EduProgressResult,
                     protocol::EduProgressResultData{low32("quizzes_completed"), low32("quizzes_correct"),
                                                     low32("explanations_requested"), low32("streak_days")}}};
}

}  // namespace corvanta::daemon::education
