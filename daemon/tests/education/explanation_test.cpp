// Explanations: the system prompt and user message the gateway receives for
// each age tier, the lesson made of each shape of model answer or the
// fallback lesson, and the guards that keep a request from the model.

#include <gtest/gtest.h>

#include "corvanta/protocol/core.h"
#include "corvanta/testkit/log_capture.h"
#include "corvanta/text/rfc3339.h"
#include "education/explanation.h"
#include "gateway_fixture.h"

namespace corvanta::daemon::education {
namespace {

using protocol::ResponseKind;
using testing::EduFixture;
using testing::kMessagesPath;
using testing::messages_answer;
using testing::text_answer;

// This text and the ones below are compared with the sent prompt byte for byte, so a change of
// wording in the prompt has to be repeated here. The safety part is the same for the three tiers.
const std::string kSafety =
    "IMPORTANT SAFETY INSTRUCTION: You are talking to a child (under 18) on an educational coding platform. You MUST "
    "follow these rules at all times:\n"
    "- Never discuss violence, weapons, drugs, alcohol, gambling, or sexual content.\n"
    "- Never use profanity or inappropriate language.\n"
    "- Never provide instructions for dangerous or illegal activities.\n"
    "- Never share personal information or encourage sharing personal information.\n"
    "- Keep all responses age-appropriate, educational, and encouraging.\n"
    "- If asked about inappropriate topics, gently redirect to coding and learning.\n"
    "- Be positive, supportive, and patient.";
// The keys asked for here are the ones the lesson is read from in ModelAnswerShapes; renaming one
// in the prompt means changing the reader as well.
const std::string kFormat =
    "Return ONLY a valid JSON object with the following shape (no markdown fences, no extra keys):\n{\n"
    "  \"title\": \"Short human-friendly title for this explanation\",\n"
    "  \"eli5\": \"The full age-appropriate explanation (plain text, may include newlines)\",\n"
    "  \"visualMetaphor\": \"A single vivid real-world analogy that captures the core idea\",\n"
    "  \"quickQuiz\": {\n    \"question\": \"A multiple-choice question testing the core concept\",\n"
    "    \"options\": [\"Option A\", \"Option B\", \"Option C\", \"Option D\"],\n    \"correctIndex\": 0,\n"
    "    \"explanation\": \"Why the correct answer is right and the others are wrong\"\n  }\n}";
// The style is the part that grows with the tier: at most 250 words here, then 350, then 500, all
// under the same limit of 1024 tokens.
const std::string kStyle6to9 =
    "TONE & STYLE:\n- Use only simple, everyday words — no jargon, no big technical terms.\n"
    "- Compare coding ideas to things kids know well: pets, toys, food, LEGO, playground games.\n"
    "- Write short sentences. Maximum 250 words total.\n"
    "- Include at most ONE short code example (under 5 lines). Keep it dead-simple.\n"
    "- Add one (1) high-energy emoji somewhere natural — do not scatter emojis everywhere.\n"
    "- Be warm, encouraging, and fun. Every kid can learn to code!";
const std::string kStyle10to13 =
    "TONE & STYLE:\n- Use analogies but lean toward slightly more technical ones (circuits, recipes, game rules).\n"
    "- Include a clear \"why does this matter?\" paragraph to build motivation.\n- Maximum 350 words total.\n"
    "- Include ONE code example, then suggest one small twist the kid could try themselves.\n"
    "- Explain the \"why\" behind the syntax — don't just show what to type.\n"
    "- Be encouraging and curious. Make them feel like a real developer.";
const std::string kStyle14to17 =
    "TONE & STYLE:\n- Use proper terminology — name the concept correctly from the start.\n- Maximum 500 words total.\n"
    "- Acknowledge real-world edge cases and nuance (e.g. \"this works, but watch out for…\").\n"
    "- Include TWO code examples: one basic demonstration and one slightly more advanced version.\n"
    "- Connect the concept to professional practice where relevant.\n"
    "- Treat the reader as a junior developer who is capable and motivated.";
// Ends the user message in each tier, after the topic and the tier's instruction.
const std::string kClosing = "Now produce the JSON explanation following the format in your instructions.";

// The result refers into `r`. Called on a temporary response, as below, the lesson must be copied
// within the same statement.
const protocol::EduLessonData& lesson_of(const protocol::WsResponse& r) {
  const auto* d = protocol::record_of<ResponseKind::EduExplanationResult>(r);
  EXPECT_NE(d, nullptr);
  // Static, because a reference to an ordinary local would dangle. After a failed check the caller
  // goes on with an empty lesson.
  static const protocol::EduLessonData none;
  return d != nullptr ? d->lesson : none;
}

// Comparing the written form also covers the order of the keys and which optional ones are left
// out.
std::string written(const protocol::EduLessonData& lesson) {
  std::string out;
  protocol::write_edu_lesson_data_object(out, lesson);
  return out;
}

TEST(Explanation, PromptsPerTier) {
  // `profile` is the stored profile text, null for none at all. `style` points at one of the long
  // constants above.
  struct Case {
    const char* profile;
    const char* opening;
    const std::string* style;
    const char* instruction;
  };
  const char* tweens = "You are Corvy, an enthusiastic coding mentor for tweens (ages 10–13).";
  const char* tweens_do = "Explain this like I'm 10-13 years old. Use clear language and relatable analogies.";
  const char* kids = "You are Corvy, a super-friendly coding buddy for young kids (ages 6–9).";
  const char* kids_do = "Explain this like I'm 6-9 years old. Use the simplest words possible.";
  const char* teens = "You are Corvy, a senior developer mentor for teens learning to code seriously (ages 14–17).";
  const char* teens_do =
      "Explain this like I'm 14-17 and learning to code seriously. Use proper terminology and cover real-world nuance.";
  // Values that are not recognised fall to the middle tier: another letter case, "10-13" or a
  // number. If both keys are present, `age_bracket` wins over `ageBracket`. An adult gets the
  // oldest tier under either key.
  const Case cases[] = {
      {nullptr, tweens, &kStyle10to13, tweens_do},
      {R"({"ageBracket":"tier_6_9"})", "You are Corvy, a super-friendly coding buddy for young kids (ages 6–9).",
       &kStyle6to9, "Explain this like I'm 6-9 years old. Use the simplest words possible."},
      {R"({"ageBracket":"tier_14_17"})",
       "You are Corvy, a senior developer mentor for teens learning to code seriously (ages 14–17).", &kStyle14to17,
       "Explain this like I'm 14-17 and learning to code seriously. Use proper terminology and cover real-world "
       "nuance."},
      {R"({"ageBracket":"TIER_6_9"})", tweens, &kStyle10to13, tweens_do},
      {R"({"ageBracket":"10-13"})", tweens, &kStyle10to13, tweens_do},
      {R"({"ageBracket":6})", tweens, &kStyle10to13, tweens_do},
      // the Account screen's key and brackets
      {R"({"age_bracket":"tier_6_9"})", kids, &kStyle6to9, kids_do},
      {R"({"age_bracket":"under-10"})", kids, &kStyle6to9, kids_do},
      {R"({"age_bracket":"10-12"})", tweens, &kStyle10to13, tweens_do},
      {R"({"age_bracket":"teen"})", teens, &kStyle14to17, teens_do},
      {R"({"age_bracket":"adult"})", teens, &kStyle14to17, teens_do},
      {R"({"ageBracket":"adult"})", teens, &kStyle14to17, teens_do},
      {R"({"age_bracket":"under-10","ageBracket":"tier_14_17"})", kids, &kStyle6to9, kids_do},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile ? c.profile : "no profile");
    // A new fixture for each row, so a profile stored for one doesn't reach the next.
    EduFixture f;
    if (c.profile) f.profile(c.profile);
    // The request is on record before the 500 comes back, so its body can be checked without a
    // model answer.
    f.gateway.route("POST", kMessagesPath, testkit::HttpResponse::text(500, "down"));
    handle_get_edu_explanation(*f.state, "s1", "for each loop");
    const json::Value body = f.sent_body();
    std::string system, user;
    // The system prompt is four parts with a blank line between them: opening, safety, style,
    // format. write_string adds the quotes and escapes, so the expected text is escaped as JSON
    // like the body.
    json::write_string(system, std::string(c.opening) + "\n\n" + kSafety + "\n\n" + *c.style + "\n\n" + kFormat);
    json::write_string(user, "for each loop\n\n" + std::string(c.instruction) + "\n\n" + kClosing);
    // The whole body is compared, which also fixes the model, the token limit and that there is a
    // single user message.
    EXPECT_EQ(json::to_string(body), R"({"model":"claude-haiku-4-20250514","max_tokens":1024,"system":)" + system +
                                         R"(,"messages":[{"role":"user","content":)" + user + "}]}");
  }
}

TEST(Explanation, UserMessage) {
  // An empty topic leaves no blank lines at the top. In the last row the outer blanks go and four
  // newlines shrink to two. The blanks after "c" stay, because they lie inside the finished
  // message and not at its end.
  const std::pair<const char*, std::string> cases[] = {
      {"loops", "loops\n\nDo it.\n\n" + kClosing},
      {"", "Do it.\n\n" + kClosing},
      {"  \n a\n\n\n\nb\r\n\n\nc  ", "a\n\nb\r\n\nc  \n\nDo it.\n\n" + kClosing},
  };
  for (const auto& [topic, want] : cases) EXPECT_EQ(build_explanation_user_prompt(topic, "Do it."), want) << topic;
}

TEST(Explanation, ModelAnswerShapes) {
  // The `difficulty` in the answer is an extra key: it is ignored, and the lesson says "beginner".
  const std::string good =
      R"({"title":"Loops","eli5":"Again and again","visualMetaphor":"A merry-go-round","quickQuiz":)"
      R"({"question":"Q","options":["a","b"],"correctIndex":1,"explanation":"E"},"difficulty":"x"})";
  // The lesson as a JSON string literal, quotes and escapes included, for the rows that build the
  // content blocks by hand.
  std::string good_text;
  json::write_string(good_text, good);
  // `logged` needs to be just a piece of the log, so most rows leave out the part that varies.
  struct Case {
    const char* what;
    testkit::HttpResponse answer;
    const char* lesson;  // the lesson written, created_at left out
    const char* logged;
  };
  // The id is the topic with hyphens for its blanks, after "llm-". `explanation` and `eli5` both
  // hold the model's `eli5` text.
  const char* model_lesson =
      R"({"id":"llm-for-each-loop","topic":"for each loop","explanation":"Again and again","difficulty":"beginner",)"
      R"("session_id":"s1","title":"Loops","eli5":"Again and again","visualMetaphor":"A merry-go-round",)"
      R"("quickQuiz":{"question":"Q","options":["a","b"],"correctIndex":1,"explanation":"E"}})";
  // The fallback takes the topic as its title and has neither a metaphor nor a quiz: those keys
  // are missing, not empty.
  const char* fallback =
      R"({"id":"fallback-for-each-loop","topic":"for each loop","explanation":"Corvy couldn't explain that yet — try )"
      R"(asking more specifically!","difficulty":"beginner","session_id":"s1","title":"for each loop",)"
      R"("eli5":"Corvy couldn't explain that yet — try asking more specifically!"})";
  // A lower-case json fence is taken off, but an upper-case one or words around the object make
  // the answer unreadable. Missing keys read as empty, yet a key given twice is an error. The
  // first block of type text decides: a tool_use block before it is skipped, while a text that is
  // no string ends in the fallback even if a good block follows.
  const Case cases[] = {
      {"clean JSON", text_answer(good), model_lesson, "LLM lesson generated for topic of 13 bytes"},
      {"a json fence", text_answer("```json\n" + good + "\n```"), model_lesson, "LLM lesson generated"},
      {"a JSON fence", text_answer("```JSON\n" + good + "\n```"), fallback, "GetEduExplanation: JSON parse error"},
      {"a sentence first", text_answer("Sure! " + good), fallback, "GetEduExplanation: JSON parse error"},
      {"text after", text_answer(good + " Hope this helps"), fallback, "GetEduExplanation: JSON parse error"},
      {"title twice", text_answer(R"({"title":"a","title":"b"})"), fallback, "duplicate field `title`"},
      {"only a title", text_answer(R"({"title":"T"})"),
       R"({"id":"llm-for-each-loop","topic":"for each loop","explanation":"","difficulty":"beginner",)"
       R"("session_id":"s1","title":"T","eli5":"","visualMetaphor":""})",
       "LLM lesson generated"},
      {"an empty quick quiz", text_answer(R"({"quickQuiz":{}})"),
       R"({"id":"llm-for-each-loop","topic":"for each loop","explanation":"","difficulty":"beginner",)"
       R"("session_id":"s1","title":"","eli5":"","visualMetaphor":"",)"
       R"("quickQuiz":{"question":"","options":[],"correctIndex":0,"explanation":""}})",
       "LLM lesson generated"},
      {"a non-string first text",
       messages_answer(R"([{"type":"text","text":1},{"type":"text","text":)" + good_text + "}]"), fallback,
       "no text content in gateway response for topic of 13 bytes"},
      {"a tool_use block first",
       messages_answer(R"([{"type":"tool_use","id":"t","name":"x","input":{}},{"type":"text","text":)" + good_text +
                       "}]"),
       model_lesson, "LLM lesson generated"},
      {"an error status", testkit::HttpResponse::text(500, "down"), fallback,
       "GetEduExplanation: gateway error for topic of 13 bytes:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EduFixture f;
    f.gateway.route("POST", kMessagesPath, c.answer);
    // Has to be set up before the call, or the lines checked below would be missed.
    testkit::LogCapture logs;
    protocol::EduLessonData lesson = lesson_of(handle_get_edu_explanation(*f.state, "s1", "for each loop"));
    // The time differs from run to run, so its form is checked here and the field is then cut out
    // of the text to be compared.
    const std::string created = lesson.created_at;
    EXPECT_TRUE(created.ends_with("+00:00")) << created;
    EXPECT_TRUE(text::parse_rfc3339(created).has_value()) << created;
    std::string w = written(lesson);
    // Begins with the comma before the key, so the rest is still well-formed JSON once it is
    // removed.
    const std::string stamp = R"(,"created_at":")" + created + "\"";
    // If the stamp were missing, `find` would give npos and `erase` would throw, so the test can't
    // pass unnoticed.
    w.erase(w.find(stamp), stamp.size());
    EXPECT_EQ(w, c.lesson);
    EXPECT_TRUE(logs.contains(c.logged)) << logs.text();
  }
}

// The model's words stay out of the log: an answer that does not read is
// logged by its size, and the topic asked about by its size too.
TEST(Explanation, AnUnreadableAnswerIsLoggedByItsSizeOnly) {
  EduFixture f;
  // 199 + 2 + 100 = 301 bytes, since the é takes two in UTF-8. It fills bytes 200 and 201, so a
  // cut after 200 bytes would split it.
  f.gateway.route("POST", kMessagesPath, text_answer(std::string(199, 'x') + "é" + std::string(100, 'y')));
  testkit::LogCapture logs;
  handle_get_edu_explanation(*f.state, "s1", "loops in tangerine");
  // "loops in tangerine" is 18 bytes long.
  EXPECT_TRUE(logs.contains("JSON parse error for topic of 18 bytes: ")) << logs.text();
  // The newline shows that the size ends the line, with nothing of the answer after it.
  EXPECT_TRUE(logs.contains(" (301 bytes)\n")) << logs.text();
  EXPECT_FALSE(logs.contains("xxx")) << logs.text();
  EXPECT_FALSE(logs.contains("tangerine")) << logs.text();
}

TEST(Explanation, GuardsKeepTheModelOut) {
  // `sent` is the number of requests that reach the gateway. It tells a guard that acts before the
  // call, 0, from one that judges the answer, 1.
  struct Case {
    const char* what;
    std::optional<std::string> token;
    bool strict_filter;
    bool spent_budget;
    const char* topic;
    std::size_t sent;
    const char* lesson_id;
    const char* logged;
  };
  const std::string lesson = R"({"title":"Loops","eli5":"Like a slot machine spinning","visualMetaphor":"m"})";
  // The strict filter looks at the topic and later at the lesson: "loops" passes, but "slot
  // machine" in the `eli5` text turns the lesson into the fallback. The fourth row has the same
  // topic and answer without the filter, so the filter must be the cause. A missing token is
  // logged as a gateway error although nothing is sent.
  const Case cases[] = {
      {"no token", std::nullopt, false, false, "for each loop", 0, "fallback-for-each-loop", "gateway error"},
      {"a blocked topic", "tok", true, false, "how to make a bomb", 0, "fallback-how-to-make-a-bomb",
       "GetEduExplanation: blocked by content filter (Content blocked by strict filter: matched 'bomb')"},
      {"a blocked lesson text", "tok", true, false, "loops", 1, "fallback-loops",
       "GetEduExplanation: blocked by content filter (Content blocked by strict filter: matched 'slot machine')"},
      {"the same lesson without the filter", "tok", false, false, "loops", 1, "llm-loops", "LLM lesson generated"},
      {"a spent hard cap", "tok", false, true, "loops", 0, "fallback-loops", "budget does not allow a model call"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EduFixture f(c.token);
    // A good lesson is ready in every row, so a fallback can't come from a bad answer.
    f.gateway.route("POST", kMessagesPath, text_answer(lesson));
    if (c.strict_filter) f.state->kid_protections->set_filter_level(content_filter::ContentFilterLevel::Strict);
    if (c.spent_budget) {
      // The limit of 1.0 is set as a hard cap, and recording 1.5 then puts the usage past it
      // before the lesson is asked for.
      f.state->budget_enforcer->set_cost_limits("default", 1.0, std::nullopt, true);
      f.state->budget_enforcer->record_usage("default", 1.5, 0);
    }
    testkit::LogCapture logs;
    // The empty session id goes through unchanged, in the model's lesson and in the fallback
    // alike.
    const protocol::EduLessonData l = lesson_of(handle_get_edu_explanation(*f.state, "", c.topic));
    EXPECT_EQ(f.gateway.request_count(), c.sent);
    EXPECT_EQ(l.id, c.lesson_id);
    EXPECT_EQ(l.session_id, "");
    EXPECT_TRUE(logs.contains(c.logged)) << logs.text();
  }
}

}  // namespace
}  // namespace corvanta::daemon::education
