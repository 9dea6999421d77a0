#include "education/explanation.h"

#include <chrono>
#include <exception>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "corvanta/json/parse.h"
#include "corvanta/log/log.h"
#include "corvanta/text/rfc3339.h"
#include "corvanta/text/utf8.h"
#include "education/model_request.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::education {

using protocol::ResponseKind;
using protocol::WsResponse;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::edu"); }

constexpr std::string_view kStyle6to9 = R"(TONE & STYLE:
- Use only simple, everyday words — no jargon, no big technical terms.
- Compare coding ideas to things kids know well: pets, toys, food, LEGO, playground games.
- Write short sentences. Maximum 250 words total.
- Include at most ONE short code example (under 5 lines). Keep it dead-simple.
- Add one (1) high-energy emoji somewhere natural — do not scatter emojis everywhere.
- Be warm, encouraging, and fun. Every kid can learn to code!)";

constexpr std::string_view kStyle10to13 = R"(TONE & STYLE:
- Use analogies but lean toward slightly more technical ones (circuits, recipes, game rules).
- Include a clear "why does this matter?" paragraph to build motivation.
- Maximum 350 words total.
- Include ONE code example, then suggest one small twist the kid could try themselves.
- Explain the "why" behind the syntax — don't just show what to type.
- Be encouraging and curious. Make them feel like a real developer.)";

constexpr std::string_view kStyle14to17 = R"(TONE & STYLE:
- Use proper terminology — name the concept correctly from the start.
- Maximum 500 words total.
- Acknowledge real-world edge cases and nuance (e.g. "this works, but watch out for…").
- Include TWO code examples: one basic demonstration and one slightly more advanced version.
- Connect the concept to professional practice where relevant.
- Treat the reader as a junior developer who is capable and motivated.)";

constexpr std::string_view kSafetyInstruction =
    R"(IMPORTANT SAFETY INSTRUCTION: You are talking to a child (under 18) on an educational coding platform. You MUST follow these rules at all times:
- Never discuss violence, weapons, drugs, alcohol, gambling, or sexual content.
- Never use profanity or inappropriate language.
- Never provide instructions for dangerous or illegal activities.
- Never share personal information or encourage sharing personal information.
- Keep all responses age-appropriate, educational, and encouraging.
- If asked about inappropriate topics, gently redirect to coding and learning.
- Be positive, supportive, and patient.)";

constexpr std::string_view kFormatInstruction =
    R"text(Return ONLY a valid JSON object with the following shape (no markdown fences, no extra keys):
{
  "title": "Short human-friendly title for this explanation",
  "eli5": "The full age-appropriate explanation (plain text, may include newlines)",
  "visualMetaphor": "A single vivid real-world analogy that captures the core idea",
  "quickQuiz": {
    "question": "A multiple-choice question testing the core concept",
    "options": ["Option A", "Option B", "Option C", "Option D"],
    "correctIndex": 0,
    "explanation": "Why the correct answer is right and the others are wrong"
  }
})text";

constexpr std::string_view kClosingLine = "Now produce the JSON explanation following the format in your instructions.";

const ExplanationTier kTier6to9{"tier_6_9", "You are Corvy, a super-friendly coding buddy for young kids (ages 6–9).",
                                "Explain this like I'm 6-9 years old. Use the simplest words possible.", kStyle6to9};
const ExplanationTier kTier10to13{"tier_10_13", "You are Corvy, an enthusiastic coding mentor for tweens (ages 10–13).",
                                  "Explain this like I'm 10-13 years old. Use clear language and relatable analogies.",
                                  kStyle10to13};
const ExplanationTier kTier14to17{
    "tier_14_17", "You are Corvy, a senior developer mentor for teens learning to code seriously (ages 14–17).",
    "Explain this like I'm 14-17 and learning to code seriously. Use proper terminology and cover real-world nuance.",
    kStyle14to17};

std::string lesson_id(std::string_view prefix, std::string_view topic) {
  std::string id(prefix);
  for (char c : topic) id += c == ' ' ? '-' : c;
  return id;
}

// What a learner reads of a lesson, for the content filter.
std::vector<std::string_view> readable_texts(const protocol::LlmExplanationResponse& answer) {
  std::vector<std::string_view> texts{answer.title, answer.eli5, answer.visual_metaphor};
  if (answer.quick_quiz) {
    texts.push_back(answer.quick_quiz->question);
    texts.insert(texts.end(), answer.quick_quiz->options.begin(), answer.quick_quiz->options.end());
    texts.push_back(answer.quick_quiz->explanation);
  }
  return texts;
}

protocol::EduLessonData model_lesson(const protocol::LlmExplanationResponse& answer, std::string_view topic,
                                     std::string_view session_id) {
  protocol::EduLessonData lesson;
  lesson.id = lesson_id("llm-", topic);
  lesson.topic = topic;
  lesson.explanation = answer.eli5;
  lesson.difficulty = "beginner";
  lesson.session_id = session_id;
  lesson.created_at = text::now_rfc3339(text::kPlusZero);
  lesson.title = answer.title;
  lesson.eli5 = answer.eli5;
  lesson.visual_metaphor = answer.visual_metaphor;
  if (answer.quick_quiz) {
    lesson.quick_quiz = protocol::EduQuickQuiz{answer.quick_quiz->question, answer.quick_quiz->options,
                                               answer.quick_quiz->correct_index, answer.quick_quiz->explanation};
  }
  return lesson;
}

WsResponse lesson_result(protocol::EduLessonData lesson) {
  return WsResponse{{ResponseKind::EduExplanationResult, protocol::EduLessonResultData{std::move(lesson)}}};
}

}  // namespace

const ExplanationTier& explanation_tier(std::string_view key) {
  if (key == kTier6to9.key || key == "under-10") return kTier6to9;
  if (key == kTier14to17.key || key == "teen" || key == "adult") return kTier14to17;
  return kTier10to13;
}

std::string explanation_system_prompt(const ExplanationTier& tier) {
  return fmt::format("{}\n\n{}\n\n{}\n\n{}", tier.opening, kSafetyInstruction, tier.style, kFormatInstruction);
}

std::string build_explanation_user_prompt(std::string_view topic, std::string_view tier_instruction) {
  const std::string joined = fmt::format("{}\n\n{}\n\n\n\n{}", topic, tier_instruction, kClosingLine);
  const std::string_view trimmed = text::trim_unicode_whitespace(joined);
  std::string out;
  std::size_t run = 0;
  for (char c : trimmed) {
    run = c == '\n' ? run + 1 : 0;
    if (run <= 2) out += c;
  }
  return out;
}

protocol::EduLessonData fallback_lesson(std::string_view topic, std::string_view session_id) {
  protocol::EduLessonData lesson;
  lesson.id = lesson_id("fallback-", topic);
  lesson.topic = topic;
  lesson.explanation = kFallbackExplanation;
  lesson.difficulty = "beginner";
  lesson.session_id = session_id;
  lesson.created_at = text::now_rfc3339(text::kPlusZero);
  lesson.title = std::string(topic);
  lesson.eli5 = std::string(kFallbackExplanation);
  return lesson;
}

WsResponse handle_get_edu_explanation(DaemonState& state, const std::string& session_id, const std::string& topic) {
  const std::string tier_key = age_bracket(state).value_or("tier_10_13");
  lg().info("GetEduExplanation: session={} topic_bytes={} age_bracket='{}'", session_id, topic.size(), tier_key);
  const ExplanationTier& tier = explanation_tier(tier_key);
  auto fallback = [&] { return lesson_result(fallback_lesson(topic, session_id)); };

  // a spent hard cap and a blocked topic never reach the model
  if (const auto refusal = budget_refusal(state)) {
    lg().warn("GetEduExplanation: budget does not allow a model call for topic of {} bytes ({})", topic.size(),
              *refusal);
    return fallback();
  }
  if (const auto blocked = filter_block(state, {topic})) {
    lg().warn("GetEduExplanation: blocked by content filter ({})", *blocked);
    return fallback();
  }

  json::Value answer;
  try {
    answer = ask_gateway(
        state, model_request(build_explanation_user_prompt(topic, tier.instruction), explanation_system_prompt(tier)));
  } catch (const std::exception& e) {
    lg().warn("GetEduExplanation: gateway error for topic of {} bytes: {}", topic.size(), e.what());
    return fallback();
  }
  const std::optional<std::string> text = first_text_block(answer);
  if (!text) {
    lg().warn("GetEduExplanation: no text content in gateway response for topic of {} bytes", topic.size());
    return fallback();
  }
  const std::string cleaned = strip_code_fences(*text);
  protocol::LlmExplanationResponse read;
  std::string error;
  if (auto value = json::parse(cleaned); !value) {
    error = value.error().to_string();
  } else if (!protocol::read_llm_explanation_response_data(*value, read, error)) {
    if (error.empty()) error = "unreadable answer";
  }
  if (!error.empty()) {
    lg().warn("GetEduExplanation: JSON parse error for topic of {} bytes: {} ({} bytes)", topic.size(), error,
              cleaned.size());
    return fallback();
  }
  if (const auto blocked = filter_block(state, readable_texts(read))) {
    lg().warn("GetEduExplanation: blocked by content filter ({})", *blocked);
    return fallback();
  }
  lg().info("GetEduExplanation: LLM lesson generated for topic of {} bytes", topic.size());
  return lesson_result(model_lesson(read, topic, session_id));
}

}  // namespace corvanta::daemon::education
