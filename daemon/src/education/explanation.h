#pragma once
// Explanations: a short lesson on a topic, written by a model as the
// mentor Corvy for the learner's age tier, or a fixed fallback lesson when
// the model road fails (not signed in, a refusal, an answer that does not
// read, a spent budget, a text the content filter blocks). A request that
// was read is always answered with a lesson.

#include <string>
#include <string_view>

#include "corvanta/protocol/education.h"
#include "corvanta/protocol/envelope.h"

namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::education {

inline constexpr std::string_view kFallbackExplanation =
    "Corvy couldn't explain that yet — try asking more specifically!";

struct ExplanationTier {
  std::string_view key;
  std::string_view opening;
  std::string_view instruction;
  std::string_view style;
};

// The tier of an age-bracket key: "tier_6_9" and "tier_14_17" their own,
// and the Account screen's brackets theirs ("under-10" the 6-9 tier,
// "teen" and "adult" the 14-17 one); every other key ("10-12" included)
// the 10-13 tier.
const ExplanationTier& explanation_tier(std::string_view key);
// The opening line, the safety instruction, the style block and the answer
// format, an empty line between each.
std::string explanation_system_prompt(const ExplanationTier& tier);
// The topic, an empty line, the tier instruction, an empty line and the
// closing line; trimmed, runs of three or more line feeds cut to two.
std::string build_explanation_user_prompt(std::string_view topic, std::string_view tier_instruction);

protocol::EduLessonData fallback_lesson(std::string_view topic, std::string_view session_id);

// GetEduExplanation, and RequestExplanation with an empty session id and
// its message id as the topic: EduExplanationResult.
protocol::WsResponse handle_get_edu_explanation(DaemonState& state, const std::string& session_id,
                                                const std::string& topic);

}  // namespace corvanta::daemon::education
