/*
 * Produces a quiz for a topic and difficulty, trying a model first and the seed bank second. A
 * request passes the budget check and the topic filter, goes to the gateway as a prompt, and the
 * answer is unfenced, parsed and filtered again before it is handed out. A refusal or failure at
 * one of these steps leads to the seed lookup, and a topic no seed matches ends in an error reply.
 * Both successful roads end in one helper, which records the first question's right option before
 * the quiz is moved into the reply.
 */
#include "education/quiz.h"

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>

#include "corvanta/json/parse.h"
#include "corvanta/log/log.h"
#include "corvanta/text/utf8.h"
#include "education/model_request.h"
#include "kid_protections/kid_protections.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::education {

using protocol::ResponseKind;
using protocol::WsResponse;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::edu"); }

// {topic}, {difficulty} twice and {audience}; the angle-bracketed words are
// the prompt's own.
constexpr std::string_view kQuizPrompt = R"(You are an educational quiz generator for a coding learning platform.

Generate a quiz about: {topic}
Difficulty: {difficulty}
Audience: {audience}

Return ONLY valid JSON matching this exact schema (no markdown, no explanation):
{
  "id": "llm-<unique-slug>",
  "topic": "<topic>",
  "difficulty": "{difficulty}",
  "generated_from": "llm",
  "questions": [
    {
      "id": "q1",
      "type": "multiple_choice",
      "question": "<question text>",
      "options": ["<A>", "<B>", "<C>", "<D>"],
      "correct_answer": <0-based index of correct option>,
      "explanation": "<why that answer is correct>"
    },
    {
      "id": "q2",
      "type": "multiple_choice",
      "question": "<question text>",
      "options": ["<A>", "<B>", "<C>", "<D>"],
      "correct_answer": <0-based index>,
      "explanation": "<explanation>"
    },
    {
      "id": "q3",
      "type": "multiple_choice",
      "question": "<question text>",
      "options": ["<A>", "<B>", "<C>", "<D>"],
      "correct_answer": <0-based index>,
      "explanation": "<explanation>"
    }
  ]
}

Rules:
- Exactly 3 questions
- Each question must have exactly 4 options
- correct_answer is the 0-based index into the options array (integer, not a string)
- Keep language appropriate for the audience
- Questions must be factually correct
- Do not include any text outside the JSON object)";

// The template with each placeholder replaced by its value, in one pass:
// a value that holds a placeholder's text is not filled in again.
std::string fill(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    // The prompt's JSON schema has braces of its own. A brace that starts no listed placeholder
    // falls through and is copied like any other character.
    if (text[i] == '{') {
      for (const auto& [placeholder, value] : values) {
        if (text.substr(i).starts_with(placeholder)) {
          out += value;
          // The scan goes on behind the placeholder in the template, not in the inserted value: a
          // topic of "{difficulty}" comes out as that text. Placeholders must start with '{' and
          // must not be empty, or i would stop advancing.
          i += placeholder.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

// A missing member and one that is no string both give nullptr. The pointer leads into the object,
// so it must not outlive it.
const std::string* string_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find_last(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

std::string string_or(const json::Value& object, std::string_view key, std::string_view fallback) {
  const std::string* s = string_member(object, key);
  return s != nullptr ? *s : std::string(fallback);
}

// What a learner reads of a quiz, for the content filter.
std::vector<std::string_view> readable_texts(const protocol::EduQuizData& quiz) {
  // The views borrow the quiz's own strings, so the list is good only while the quiz stays alive
  // and unchanged.
  std::vector<std::string_view> texts{quiz.topic};
  // A lambda cannot call itself by name, so it gets itself as an argument. Numbers, booleans and
  // null add nothing; member names are not collected either.
  auto strings_of = [&texts](const json::Value& v, auto&& self) -> void {
    if (v.is_string()) texts.push_back(v.as_string());
    if (v.is_array()) {
      for (const json::Value& e : v.as_array()) self(e, self);
    }
    if (v.is_object()) {
      for (const json::Member& m : v.as_object()) self(m.value, self);
    }
  };
  for (const protocol::EduQuizQuestion& q : quiz.questions) {
    texts.push_back(q.question);
    if (q.code_block) texts.push_back(*q.code_block);
    if (q.options) texts.insert(texts.end(), q.options->begin(), q.options->end());
    // The answer is kept as raw JSON, and a model may send text there, even nested in lists or
    // objects, so it is walked for strings.
    strings_of(q.correct_answer, strings_of);
    texts.push_back(q.explanation);
  }
  return texts;
}

// The model's quiz, or why the model road failed.
ParsedQuiz quiz_from_model(const DaemonState& state, const std::string& prompt) {
  json::Value answer;
  try {
    // Whatever std::exception building or sending the request throws becomes an error text here,
    // so that the caller can fall back to the seed bank instead of failing.
    answer = ask_gateway(state, model_request(prompt));
  } catch (const std::exception& e) {
    return {std::nullopt, fmt::format("Gateway error: {}", e.what())};
  }
  const std::optional<std::string> text = first_text_block(answer);
  if (!text) return {std::nullopt, "No text content in gateway response"};
  const std::string cleaned = strip_code_fences(*text);
  auto value = json::parse(cleaned);
  if (!value) {
    // The parse error reports the size of the answer, not its text.
    return {std::nullopt, fmt::format("JSON parse error: {} ({} bytes)", value.error().to_string(), cleaned.size())};
  }
  return parse_llm_quiz(*value);
}

WsResponse quiz_result(DaemonState& state, protocol::EduQuizData quiz) {
  // Recording must come before the move in the next statement, which leaves the quiz without its
  // id and questions.
  record_quiz(state, quiz);
  return WsResponse{{ResponseKind::EduQuizResult, protocol::EduQuizResultData{std::move(quiz)}}};
}

}  // namespace

int difficulty_level(std::string_view difficulty) {
  // Text outside the two named levels, such as "expert" or "Advanced", counts as level 1.
  if (difficulty == "advanced") return 3;
  if (difficulty == "intermediate") return 2;
  return 1;
}

std::string_view difficulty_text(int level) {
  switch (level) {
    case 3: return "advanced";
    case 2: return "intermediate";
    default: return "beginner";
  }
}

std::string_view quiz_audience(std::string_view age_bracket) {
  if (age_bracket == "kid" || age_bracket == "under-10" || age_bracket == "10-12")
    return "age 8-12, use very simple language, no jargon";
  if (age_bracket == "teen") return "age 13-17, clear and friendly but can use basic tech terms";
  return "adult learner, clear and concise";
}

std::string quiz_prompt(std::string_view topic, std::string_view difficulty, std::string_view audience) {
  return fill(kQuizPrompt, {{"{topic}", topic}, {"{difficulty}", difficulty}, {"{audience}", audience}});
}

// Lenient on optional fields, which get defaults, but strict on the question text and the answer:
// one question without them rejects the whole quiz, so no partial quiz is returned. The number of
// questions is checked only for zero.
ParsedQuiz parse_llm_quiz(const json::Value& value) {
  const json::Value* questions = value.find_last("questions");
  if (!value.is_object() || questions == nullptr || !questions->is_array()) {
    return {std::nullopt, "Missing 'questions' array"};
  }
  protocol::EduQuizData quiz;
  quiz.id = string_or(value, "id", "llm-quiz");
  quiz.topic = string_or(value, "topic", "");
  quiz.difficulty = string_or(value, "difficulty", "beginner");
  quiz.generated_from = string_or(value, "generated_from", "llm");
  if (questions->as_array().empty()) return {std::nullopt, "LLM returned zero questions"};
  std::size_t i = 0;
  for (const json::Value& element : questions->as_array()) {
    protocol::EduQuizQuestion q;
    // Made-up ids count from 1 while the error texts below count from 0: a third question without
    // an id is "q3", but would be reported as "Question 2".
    q.id = string_or(element, "id", fmt::format("q{}", i + 1));
    const std::string* type = string_member(element, "type");
    // Two names are accepted for the question type; "type" wins when both are strings.
    if (type == nullptr) type = string_member(element, "question_type");
    q.type_ = type != nullptr ? *type : "multiple_choice";
    const std::string* question = string_member(element, "question");
    if (question == nullptr) return {std::nullopt, fmt::format("Question {} missing 'question' field", i)};
    q.question = *question;
    if (const json::Value* options = element.find_last("options"); options != nullptr && options->is_array()) {
      q.options.emplace();
      for (const json::Value& option : options->as_array()) {
        if (option.is_string()) q.options->push_back(option.as_string());
      }
    }
    const json::Value* correct = element.find_last("correct_answer");
    if (correct == nullptr || correct->is_null()) {
      return {std::nullopt, fmt::format("Question {} missing 'correct_answer'", i)};
    }
    // The value is kept whatever its type. Whether it can be scored is decided later, in
    // record_quiz.
    q.correct_answer = *correct;
    q.explanation = string_or(element, "explanation", "");
    if (const std::string* code = string_member(element, "code_block")) q.code_block = *code;
    quiz.questions.push_back(std::move(q));
    ++i;
  }
  return {std::move(quiz), ""};
}

void record_quiz(DaemonState& state, const protocol::EduQuizData& quiz) {
  if (!state.kid_protections) return;
  std::optional<std::size_t> right;
  if (!quiz.questions.empty()) {
    const protocol::EduQuizQuestion& first = quiz.questions.front();
    const std::size_t options = first.options ? first.options->size() : 0;
    // With four options, 0 to 3 are usable; 4, -1 and the string "2" are not. A first question
    // without options has a count of 0, so no index passes.
    if (first.correct_answer.is_u64() && first.correct_answer.as_u64() < options) {
      right = static_cast<std::size_t>(first.correct_answer.as_u64());
    }
  }
  state.kid_protections->with_edu_state([&](kid_protections::EduState& edu) {
    auto& order = edu.recorded_order;
    // Seed quizzes reuse their ids, so the same id can come again. Dropping the old position first
    // keeps each id in the order once; a second entry would later evict an answer that had just
    // been renewed.
    order.erase(std::remove(order.begin(), order.end(), quiz.id), order.end());
    edu.quiz_answers.erase(quiz.id);
    // By now the earlier entry is gone, so a quiz without a usable answer is not scored against an
    // older quiz of the same id. That can happen with the default id "llm-quiz".
    if (!right) return;
    edu.quiz_answers[quiz.id] = *right;
    order.push_back(quiz.id);
    // New ids go to the back, so the front is the oldest. With 1000 recorded, the next new id
    // makes 1001 and pushes out one; map and order shrink together.
    while (order.size() > kRecordedQuizzes) {
      edu.quiz_answers.erase(order.front());
      order.pop_front();
    }
  });
}

WsResponse handle_generate_edu_quiz(DaemonState& state, const std::string& session_id,
                                    const std::optional<std::string>& topic_given,
                                    const std::optional<std::string>& difficulty_given) {
  const std::string topic = topic_given.value_or("general-coding");
  const std::string difficulty = difficulty_given.value_or("beginner");
  // The level serves only the seed bank. The model gets the difficulty as given, so "expert"
  // reaches the prompt unchanged while a seed quiz would be labelled "beginner".
  const int level = difficulty_level(difficulty);
  const std::string bracket = age_bracket(state).value_or("teen");
  // The topic is logged by its length, not its text.
  lg().info("GenerateEduQuiz: session={} topic_bytes={} difficulty='{}' age_bracket='{}'", session_id, topic.size(),
            difficulty, bracket);

  // a spent hard cap and a blocked topic never reach the model
  if (const auto refusal = budget_refusal(state)) {
    lg().warn("GenerateEduQuiz: budget does not allow a model call ({}), falling back to seed bank", *refusal);
  } else if (const auto blocked = filter_block(state, {topic})) {
    lg().warn("GenerateEduQuiz: blocked by content filter ({})", *blocked);
  } else {
    ParsedQuiz parsed = quiz_from_model(state, quiz_prompt(topic, difficulty, quiz_audience(bracket)));
    if (!parsed.quiz) {
      // This warning and the others above it do not return: control falls out of the chain to the
      // seed lookup below.
      lg().warn("GenerateEduQuiz: LLM failed ({}), falling back to seed bank", parsed.error);
    } else if (const auto blocked_text = filter_block(state, readable_texts(*parsed.quiz))) {
      lg().warn("GenerateEduQuiz: blocked by content filter ({})", *blocked_text);
    } else {
      lg().info("GenerateEduQuiz: LLM quiz generated (id={})", parsed.quiz->id);
      return quiz_result(state, std::move(*parsed.quiz));
    }
  }

  // The lookup uses the requested topic, not the one the model wrote. The default "general-coding"
  // has a seed row, so a request without a topic gets a quiz even when the model road fails.
  if (std::optional<protocol::EduQuizData> seed = seed_quiz_for_topic(topic, level)) {
    lg().info("GenerateEduQuiz: returning seed quiz for topic of {} bytes", topic.size());
    return quiz_result(state, std::move(*seed));
  }
  lg().error("GenerateEduQuiz: LLM failed and no seed exists for topic of {} bytes. Returning error.", topic.size());
  return protocol::error_response(
      503,
      fmt::format("Could not generate a quiz for '{}'. Please try a common topic like 'html-basics', 'python', or "
                  "'javascript'.",
                  topic),
      true);
}

}  // namespace corvanta::daemon::education
