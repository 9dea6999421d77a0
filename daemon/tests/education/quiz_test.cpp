// Quizzes: the prompt the gateway receives for each age bracket, how each
// shape of model answer ends (the model's quiz or the seed bank), the
// guards that keep a request from the model (no sign-in, a spent hard cap,
// the content filter), the seed bank's prefix table, and the recording of
// handed-out quizzes so that they can be scored.

#include <gtest/gtest.h>

#include "corvanta/protocol/core.h"
#include "corvanta/testkit/log_capture.h"
#include "education/quiz.h"
#include "gateway_fixture.h"

namespace corvanta::daemon::education {
namespace {

using protocol::ResponseKind;
using testing::EduFixture;
using testing::kMessagesPath;
using testing::messages_answer;
using testing::text_answer;

// Spells out the whole prompt by hand, so a change of wording in the handler shows up as a failed
// comparison. The difficulty goes in twice, once in the heading lines and once in the schema the
// model has to copy, while topic and audience go in once. The parts are joined rather than
// substituted, so braces inside a topic stay as typed.
std::string expected_prompt(const std::string& topic, const std::string& difficulty, const std::string& audience) {
  return "You are an educational quiz generator for a coding learning platform.\n\nGenerate a quiz about: " + topic +
         "\nDifficulty: " + difficulty + "\nAudience: " + audience +
         "\n\nReturn ONLY valid JSON matching this exact schema (no markdown, no explanation):\n{\n"
         "  \"id\": \"llm-<unique-slug>\",\n  \"topic\": \"<topic>\",\n  \"difficulty\": \"" +
         difficulty +
         "\",\n  \"generated_from\": \"llm\",\n  \"questions\": [\n"
         "    {\n      \"id\": \"q1\",\n      \"type\": \"multiple_choice\",\n      \"question\": \"<question text>\",\n"
         "      \"options\": [\"<A>\", \"<B>\", \"<C>\", \"<D>\"],\n"
         "      \"correct_answer\": <0-based index of correct option>,\n"
         "      \"explanation\": \"<why that answer is correct>\"\n    },\n"
         "    {\n      \"id\": \"q2\",\n      \"type\": \"multiple_choice\",\n      \"question\": \"<question text>\",\n"
         "      \"options\": [\"<A>\", \"<B>\", \"<C>\", \"<D>\"],\n      \"correct_answer\": <0-based index>,\n"
         "      \"explanation\": \"<explanation>\"\n    },\n"
         "    {\n      \"id\": \"q3\",\n      \"type\": \"multiple_choice\",\n      \"question\": \"<question text>\",\n"
         "      \"options\": [\"<A>\", \"<B>\", \"<C>\", \"<D>\"],\n      \"correct_answer\": <0-based index>,\n"
         "      \"explanation\": \"<explanation>\"\n    }\n  ]\n}\n\nRules:\n- Exactly 3 questions\n"
         "- Each question must have exactly 4 options\n"
         "- correct_answer is the 0-based index into the options array (integer, not a string)\n"
         "- Keep language appropriate for the audience\n- Questions must be factually correct\n"
         "- Do not include any text outside the JSON object";
}

// The pointer leads into r and is good only as long as r is, so callers keep the response in a
// local. An Error, or another kind of answer, gives null, which is why the tests assert on it
// before they read a field.
const protocol::EduQuizData* quiz_of(const protocol::WsResponse& r) {
  const auto* d = protocol::record_of<ResponseKind::EduQuizResult>(r);
  return d != nullptr ? &d->quiz : nullptr;
}

// Runs the handler once per stored profile and compares the request, not the answer. age_bracket
// is looked at before ageBracket, and a value that is not a string counts as absent, so
// {"age_bracket":7,"ageBracket":"kid"} ends at the kid wording. With neither key usable the teen
// wording applies, while a string that is no known bracket, such as "Kid" with a capital or the
// empty string, gets the adult wording.
TEST(Quiz, PromptPerAgeBracket) {
  struct Case {
    const char* profile;  // nullptr: none stored
    const char* audience;
  };
  const Case cases[] = {
      {nullptr, "age 13-17, clear and friendly but can use basic tech terms"},
      {R"({"ageBracket":"kid"})", "age 8-12, use very simple language, no jargon"},
      {R"({"ageBracket":"teen"})", "age 13-17, clear and friendly but can use basic tech terms"},
      {R"({"ageBracket":"Kid"})", "adult learner, clear and concise"},
      {R"({"ageBracket":"adult"})", "adult learner, clear and concise"},
      {R"({"ageBracket":""})", "adult learner, clear and concise"},
      {R"({"ageBracket":7})", "age 13-17, clear and friendly but can use basic tech terms"},
      // the Account screen's key and brackets
      {R"({"age_bracket":"kid"})", "age 8-12, use very simple language, no jargon"},
      {R"({"age_bracket":"under-10"})", "age 8-12, use very simple language, no jargon"},
      {R"({"age_bracket":"10-12"})", "age 8-12, use very simple language, no jargon"},
      {R"({"age_bracket":"teen"})", "age 13-17, clear and friendly but can use basic tech terms"},
      {R"({"age_bracket":"adult"})", "adult learner, clear and concise"},
      {R"({"age_bracket":"under-10","ageBracket":"teen"})", "age 8-12, use very simple language, no jargon"},
      {R"({"age_bracket":7,"ageBracket":"kid"})", "age 8-12, use very simple language, no jargon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile ? c.profile : "no profile");
    EduFixture f;
    if (c.profile) f.profile(c.profile);
    // Only the request matters here, so the model's side simply fails. sent_body expects exactly
    // one request, which also means that a 500 must not lead to a second try.
    f.gateway.route("POST", kMessagesPath, testkit::HttpResponse::text(500, "down"));
    // The topic carries a literal {difficulty} to show that the user's text is not treated as a
    // template: the braces must arrive as they are, not replaced by expert. That difficulty is no
    // named level either, and it still has to reach the prompt unchanged.
    handle_generate_edu_quiz(*f.state, "s1", std::string("loops {difficulty}"), std::string("expert"));
    const json::Value body = f.sent_body();
    const std::string want = R"({"model":"claude-haiku-4-20250514","max_tokens":1024,"messages":[{"role":"user",)"
                             R"("content":)";
    std::string content;
    // The prompt is full of quotes and line breaks, so it must be escaped before it can stand
    // inside the expected body. Comparing the complete text then pins the order of the keys as
    // well and leaves no room for extra fields.
    json::write_string(content, expected_prompt("loops {difficulty}", "expert", c.audience));
    EXPECT_EQ(json::to_string(body), want + content + "}]}");
  }
}

// The quiz id tells the two endings apart: an id with llm- means that the model's text was used,
// seed-general-coding that it was given up. No topic is passed, so the fallback is the general
// coding quiz in each failing case.
TEST(Quiz, ModelAnswerShapes) {
  const std::string good =
      R"({"id":"llm-loops","topic":"Loops","difficulty":"beginner","generated_from":"llm","questions":[)"
      R"({"id":"q1","type":"multiple_choice","question":"Q1","options":["a","b","c","d"],"correct_answer":2,)"
      R"("explanation":"E"}]})";
  // The same quiz as a quoted JSON string. text_answer does this escaping itself and takes good,
  // but messages_answer takes raw JSON, so the cases that build their own blocks need this form.
  std::string good_text;
  json::write_string(good_text, good);
  struct Case {
    const char* what;
    testkit::HttpResponse answer;
    const char* quiz_id;  // the quiz answered
    // Most cases leave this out and get the default. It is set only where the model names the type
    // under question_type, which must be taken over.
    const char* first_type = "multiple_choice";
  };
  // Neither the number of questions nor the number of options asked for in the prompt is enforced
  // on the answer. The questions here also lack an id and a type, so both have to be filled in.
  const std::string five =
      R"({"id":"llm-five","questions":[{"question":"1","options":["a","b"],"correct_answer":0},)"
      R"({"question":"2","options":["a","b"],"correct_answer":1},{"question":"3","options":["a","b"],"correct_answer":0},)"
      R"({"question":"4","options":["a","b"],"correct_answer":1},{"question":"5","options":["a","b"],"correct_answer":0}]})";
  // A fence is removed when it is bare or marked json in lower case, with white space around it
  // allowed; ```JSON or leading prose makes the text unreadable. Blocks of another type are passed
  // over, but the first text block decides: when its text is the number 5, the good block after it
  // is not tried. A null correct_answer counts as missing.
  const Case cases[] = {
      {"clean JSON", text_answer(good), "llm-loops"},
      {"a json fence", text_answer("```json\n" + good + "\n```"), "llm-loops"},
      {"a bare fence with white space", text_answer("  \n```\n" + good + "\n```\n "), "llm-loops"},
      {"a JSON fence", text_answer("```JSON\n" + good + "\n```"), "seed-general-coding"},
      {"prose first", text_answer("Here is your quiz: " + good), "seed-general-coding"},
      {"null correct_answer", text_answer(R"({"questions":[{"question":"Q","options":["a"],"correct_answer":null}]})"),
       "seed-general-coding"},
      {"question_type only",
       text_answer(R"({"questions":[{"question":"Q","question_type":"true_false","options":["a"],)"
                   R"("correct_answer":0}]})"),
       "llm-quiz", "true_false"},
      {"a tool_use block before the text",
       messages_answer(R"([{"type":"tool_use","id":"t","name":"x","input":{}},{"type":"text","text":)" + good_text +
                       "}]"),
       "llm-loops"},
      {"five questions of two options", text_answer(five), "llm-five"},
      {"a non-string text", messages_answer(R"([{"type":"text","text":5},{"type":"text","text":)" + good_text + "}]"),
       "seed-general-coding"},
      {"no questions", text_answer(R"({"questions":[]})"), "seed-general-coding"},
      {"an error status", testkit::HttpResponse::text(500, "down"), "seed-general-coding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EduFixture f;
    f.gateway.route("POST", kMessagesPath, c.answer);
    const auto r = handle_generate_edu_quiz(*f.state, "s1", std::nullopt, std::nullopt);
    ASSERT_NE(quiz_of(r), nullptr);
    EXPECT_EQ(quiz_of(r)->id, c.quiz_id);
    // at(0) throws on an empty list, where operator[] would be undefined, so a quiz without
    // questions fails the test cleanly.
    EXPECT_EQ(quiz_of(r)->questions.at(0).type_, c.first_type);
    if (std::string(c.quiz_id) == "llm-five") {
      EXPECT_EQ(quiz_of(r)->questions.size(), 5u);
      // Missing ids are made from the position counted from one, so the question at index 4
      // becomes q5.
      EXPECT_EQ(quiz_of(r)->questions[4].id, "q5");
      EXPECT_EQ(quiz_of(r)->questions[4].options, std::vector<std::string>({"a", "b"}));
    }
    if (std::string(c.quiz_id).starts_with("seed")) {
      EXPECT_EQ(quiz_of(r)->difficulty, "beginner");
    }
  }
}

// Drives the parser without a gateway. The errors appear in the order of the checks: the questions
// array, its being non-empty, then each question in turn. Error texts count questions from zero
// while filled-in ids count from one, so "Question 0" and q1 are the same question.
TEST(Quiz, ParseLlmQuiz) {
  struct Case {
    const char* json;
    const char* outcome;  // the error, or the quiz written compactly
  };
  // The last case shows what is repaired instead of refused. The numeric id becomes llm-quiz, the
  // number among the options is dropped and leaves x and y, and the numeric explanation becomes
  // empty. correct_answer only has to be present here: "B" passes through as a string.
  const Case cases[] = {
      {"[]", "Missing 'questions' array"},
      {R"({"questions":{}})", "Missing 'questions' array"},
      {R"({"questions":[]})", "LLM returned zero questions"},
      {R"({"questions":[{"correct_answer":1}]})", "Question 0 missing 'question' field"},
      {R"({"questions":[{"question":"a","correct_answer":1},{"question":"b"}]})", "Question 1 missing 'correct_answer'"},
      {R"({"id":7,"topic":"T","questions":[{"question":"a","options":["x",1,"y"],"correct_answer":"B",)"
       R"("code_block":"c","explanation":5}]})",
       R"({"id":"llm-quiz","topic":"T","questions":[{"id":"q1","type":"multiple_choice","question":"a",)"
       R"("code_block":"c","options":["x","y"],"correct_answer":"B","explanation":""}],"difficulty":"beginner",)"
       R"("generated_from":"llm"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const ParsedQuiz parsed = parse_llm_quiz(json::parse(c.json).value());
    // The result holds either a quiz or an error text, so one outcome column serves both. A case
    // that ends on the wrong side fails the comparison as well.
    if (parsed.quiz) {
      std::string written;
      protocol::write_edu_quiz_data_object(written, *parsed.quiz);
      EXPECT_EQ(written, c.outcome);
    } else {
      EXPECT_EQ(parsed.error, c.outcome);
    }
  }
}

// The model's words stay out of the log: an answer that does not read is
// logged by its size.
TEST(Quiz, AnUnreadableAnswerIsLoggedByItsSizeOnly) {
  EduFixture f;
  // The euro sign takes three bytes in UTF-8, so the text has 199 + 3 + 98 = 300 bytes but only
  // 298 characters. The expected 300 thus proves that bytes are counted.
  const std::string text = std::string(199, 'x') + "€" + std::string(98, 'y');
  f.gateway.route("POST", kMessagesPath, text_answer(text));
  testkit::LogCapture logs;
  handle_generate_edu_quiz(*f.state, "s1", std::string("html"), std::nullopt);
  EXPECT_TRUE(logs.contains("(300 bytes)), falling back to seed bank")) << logs.text();
  // Three letters are enough to catch even a short excerpt, since the text starts with a long run
  // of x.
  EXPECT_FALSE(logs.contains("xxx")) << logs.text();
}

// The request count shows where a guard acted. Zero means that the handler stopped before asking
// the model, one that the model answered and its text was then rejected. Whatever the guard, the
// seed bank is tried next, and only a topic without a seed, databases here, ends in an error.
TEST(Quiz, GuardsKeepTheModelOut) {
  struct Case {
    const char* what;
    std::optional<std::string> token;
    bool strict_filter;
    bool spent_budget;
    const char* topic;
    testkit::HttpResponse answer;
    std::size_t sent;
    const char* outcome;  // the quiz id, or the error
    const char* logged;
  };
  // A well-formed quiz, so that only its wording can get it rejected. The two git cases differ in
  // the filter alone: strict gives the seed quiz, otherwise llm-x is handed out.
  const std::string gambling =
      R"({"id":"llm-x","questions":[{"question":"Which casino game is best?","options":["a","b"],"correct_answer":0}]})";
  // "python and beer" is blocked for one word, yet its start still selects the Python seed. For
  // databases the user's message names the topic, while the log gives only its length, 9 bytes.
  const Case cases[] = {
      {"no token, a seed topic", std::nullopt, false, false, "python", text_answer("{}"), 0, "seed-py-variables",
       "Gateway error:"},
      {"no token, no seed", std::nullopt, false, false, "databases", text_answer("{}"), 0,
       "503 Could not generate a quiz for 'databases'. Please try a common topic like 'html-basics', 'python', or "
       "'javascript'.",
       "LLM failed and no seed exists for topic of 9 bytes"},
      {"a blocked topic", "tok", true, false, "python and beer", text_answer("{}"), 0, "seed-py-variables",
       "GenerateEduQuiz: blocked by content filter (Content blocked by strict filter: matched 'beer')"},
      {"a blocked model text", "tok", true, false, "git", text_answer(gambling), 1, "seed-git-basics",
       "GenerateEduQuiz: blocked by content filter (Content blocked by strict filter: matched 'casino')"},
      {"the same text without the filter", "tok", false, false, "git", text_answer(gambling), 1, "llm-x",
       "LLM quiz generated (id=llm-x)"},
      {"a spent hard cap", "tok", false, true, "css", text_answer(gambling), 0, "seed-css-selectors",
       "You've reached your spending limit! Ask your parent for more."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EduFixture f(c.token);
    f.gateway.route("POST", kMessagesPath, c.answer);
    if (c.strict_filter) f.state->kid_protections->set_filter_level(content_filter::ContentFilterLevel::Strict);
    // Usage of 1.5 against a limit of 1.0 puts the budget over its cap before the handler runs.
    // Both calls use the key "default" although the request comes from session s1, so the
    // handler's check has to meet that entry.
    if (c.spent_budget) {
      f.state->budget_enforcer->set_cost_limits("default", 1.0, std::nullopt, true);
      f.state->budget_enforcer->record_usage("default", 1.5, 0);
    }
    testkit::LogCapture logs;
    const auto r = handle_generate_edu_quiz(*f.state, "s1", std::string(c.topic), std::nullopt);
    EXPECT_EQ(f.gateway.request_count(), c.sent);
    if (const auto* e = protocol::record_of<ResponseKind::Error>(r)) {
      EXPECT_TRUE(e->recoverable);
      // Code and message are joined to fit the column that otherwise holds a quiz id, so an error
      // where a quiz was expected cannot pass.
      EXPECT_EQ(std::to_string(e->code) + " " + e->message, c.outcome);
    } else {
      ASSERT_NE(quiz_of(r), nullptr);
      EXPECT_EQ(quiz_of(r)->id, c.outcome);
    }
    EXPECT_TRUE(logs.contains(c.logged)) << logs.text();
  }
}

TEST(Quiz, SeedBankPrefixes) {
  // Topics are trimmed, lowercased and matched by how they begin. A topic shorter than the prefix
  // finds nothing: java does not reach javascript, nor prompt prompting. The longer prefix has to
  // win over the shorter, or python-loops would end at the variables quiz; "python loops" with a
  // space does end there.
  const std::pair<const char*, const char*> cases[] = {
      {" HTML ", "seed-html-basics"},
      {"Html-Basics", "seed-html-basics"},
      {"html5-forms", "seed-html-basics"},
      {"css", "seed-css-selectors"},
      {"JavaScript", "seed-js-variables"},
      {"js", nullptr},
      {"java", nullptr},
      {"typescript", nullptr},
      {"python", "seed-py-variables"},
      {"python loops", "seed-py-variables"},
      {"python-loops", "seed-py-loops"},
      {"py-loops-advanced", "seed-py-loops"},
      {"react", nullptr},
      {"react-component", "seed-react-components"},
      {"react-components", "seed-react-components"},
      {"react state", "seed-react-state"},
      {"react-state", "seed-react-state"},
      {"prompting", "seed-ai-prompting"},
      {"prompt", nullptr},
      {"debug", nullptr},
      {"debugging", "seed-debugging-basics"},
      {"coding", "seed-general-coding"},
      {"programming", "seed-general-coding"},
      {"general-coding", "seed-general-coding"},
      {"general", nullptr},
      {"github", "seed-git-basics"},
      {"function", nullptr},
      {"functions", "seed-functions"},
      {"", nullptr},
  };
  for (const auto& [topic, id] : cases) {
    SCOPED_TRACE(topic);
    const auto quiz = seed_quiz_for_topic(topic, 1);
    EXPECT_EQ(quiz ? quiz->id : "none", id ? id : "none");
  }
  // The level changes the label only: the questions at levels 2 and 3 must equal those at level 1.
  const std::pair<int, const char*> levels[] = {{1, "beginner"}, {2, "intermediate"}, {3, "advanced"}};
  for (const auto& [level, text] : levels) {
    const auto quiz = seed_quiz_for_topic("html", level);
    ASSERT_TRUE(quiz);
    EXPECT_EQ(quiz->difficulty, text);
    EXPECT_EQ(quiz->generated_from, "seed");
    EXPECT_EQ(quiz->questions, seed_quiz_for_topic("html", 1)->questions);
  }
  EXPECT_EQ(difficulty_level("advanced"), 3);
  EXPECT_EQ(difficulty_level("intermediate"), 2);
  // Level names are matched exactly, so a capital letter or an unknown word falls back to level 1.
  EXPECT_EQ(difficulty_level("Advanced"), 1);
  EXPECT_EQ(difficulty_level("expert"), 1);
  // every seed question has four options and a right one among them
  for (const char* topic : {"html", "css", "javascript", "py-loops", "python", "react-components", "react-state",
                            "prompting", "debugging", "coding", "git", "functions"}) {
    const auto quiz = seed_quiz_for_topic(topic, 1);
    ASSERT_TRUE(quiz) << topic;
    for (const auto& q : quiz->questions) {
      // The options are optional in the type, so their presence is asserted before the size is
      // read through the pointer.
      ASSERT_TRUE(q.options);
      EXPECT_EQ(q.options->size(), 4u) << q.id;
      EXPECT_LT(q.correct_answer.as_u64(), 4u) << q.id;
      EXPECT_FALSE(q.explanation.empty()) << q.id;
    }
  }
}

// Follows the table of right answers that scoring relies on, from a single entry through unusable
// answers to the point where old entries are pushed out.
TEST(Quiz, HandedOutQuizzesAreRecorded) {
  EduFixture f;
  auto quiz = [](std::string id, json::Value right, std::size_t options) {
    protocol::EduQuizData q{std::move(id), "t", {}, "beginner", "llm"};
    q.questions.push_back(seed_question("q1", "Q", std::vector<std::string>(options, "o"), 0, "E"));
    // The index 0 given to seed_question is only a filler. The answer is put in afterwards because
    // the cases need values that are no index, such as "B" or 1.0.
    q.questions[0].correct_answer = std::move(right);
    return q;
  };
  auto recorded = [&](const std::string& id) {
    return f.state->kid_protections->with_edu_state([&](kid_protections::EduState& edu) {
      const auto it = edu.quiz_answers.find(id);
      return it == edu.quiz_answers.end() ? std::optional<std::size_t>() : it->second;
    });
  };
  record_quiz(*f.state, quiz("a", json::Value(2), 4));
  EXPECT_EQ(recorded("a"), 2u);
  // Usable means an integer from 0 up to one less than the number of options. 4 is one past the
  // end of four options, 0 has nothing to point at when there are none, and 1.0 is refused for not
  // being an integer.
  const std::vector<std::pair<json::Value, std::size_t>> unusable = {
      {json::Value(4), 4}, {json::Value("B"), 4}, {json::Value(-1), 4}, {json::Value(0), 0}, {json::Value(1.0), 4}};
  for (const auto& [right, options] : unusable) {
    // A good answer is stored first under the same id. The unusable one must then remove it, or a
    // later score would be taken against the older quiz.
    record_quiz(*f.state, quiz("b", json::Value(1), 4));
    record_quiz(*f.state, quiz("b", right, options));
    EXPECT_EQ(recorded("b"), std::nullopt) << json::to_string(right);
  }
  // The table keeps 1000 quizzes. With a already in it, n0 to n999 make 1001, so a, the oldest,
  // drops out and n0 stays.
  for (int i = 0; i < 1000; ++i) record_quiz(*f.state, quiz("n" + std::to_string(i), json::Value(1), 2));
  EXPECT_EQ(recorded("a"), std::nullopt);
  EXPECT_EQ(recorded("n0"), 1u);
  // Recording n0 again replaces its answer and moves it to the newest place, which leaves n1 the
  // oldest. The next new quiz therefore pushes out n1 instead of n0.
  record_quiz(*f.state, quiz("n0", json::Value(0), 2));  // recorded again: the newest
  record_quiz(*f.state, quiz("last", json::Value(0), 2));
  EXPECT_EQ(recorded("n0"), 0u);
  EXPECT_EQ(recorded("n1"), std::nullopt);
}

}  // namespace
}  // namespace corvanta::daemon::education
