// Quizzes, answers and progress through the real daemon over real
// WebSockets, with the progress record in the daemon's real state.db: many
// clients answering at once lose no count, a record of another shape reads
// as zeros and gets replaced, other keys of the record survive, and a quiz
// handed out can be answered right and wrong.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "corvanta/database/state_database.h"
#include "corvanta/json/parse.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/education.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/http_server.h"

#include "../handlers/daemon_fixture.h"

namespace corvanta::daemon::education {
namespace {

namespace fs = std::filesystem;
using handlers::testing::DaemonTest;
using protocol::ResponseKind;
using testkit::Daemon;

// The helpers reach the same progress record from two sides: through requests to the running
// daemon, and directly through its database. Comparing both shows what is reported and what is
// really stored.
class EduDaemon : public DaemonTest {
 protected:
  void SetUp() override {
    // a gateway nobody answers at: every model request fails at once
    use(std::make_unique<Daemon>(Daemon::Options{{}, {{"CORVANTA_GATEWAY_URL", "http://127.0.0.1:9"}}}));
  }

  // Searches the daemon's home, so the tests don't depend on the folder the database lies in. A
  // missing file throws with a message rather than opening a new, empty database elsewhere.
  fs::path state_db_path() const {
    for (const auto& e : fs::recursive_directory_iterator(d_->home().path())) {
      if (e.path().filename() == "state.db") return e.path();
    }
    throw std::runtime_error("no state.db under the daemon's HOME");
  }
  // Writes behind the back of the running daemon. The cases rely on the next request reading the
  // record afresh, so a cache of it in the daemon would break them.
  void store_progress(const std::string& text) {
    database::StateDatabase::open(state_db_path())->set_setting("edu_progress", text);
  }
  std::optional<std::string> stored_progress() {
    return database::StateDatabase::open(state_db_path())->get_setting("edu_progress");
  }
  // An answer of another kind gives a null pointer. The helper then records a failure and returns
  // zeros, because a fatal ASSERT can't be used in a function that returns a value. `r` is kept in
  // a variable so that the record is still alive when it is copied.
  protocol::EduProgressResultData progress() {
    const auto r = call("GetEduProgress");
    const auto* p = protocol::record_of<ResponseKind::EduProgressResult>(r);
    EXPECT_NE(p, nullptr);
    return p != nullptr ? *p : protocol::EduProgressResultData{};
  }
  // Works like `progress()` for both ways of answering a quiz; the trace names the request that
  // got the wrong kind of response.
  protocol::QuizResultData answer(const std::string& kind, const std::string& data) {
    const auto r = call(kind, data);
    const auto* q = protocol::record_of<ResponseKind::QuizResult>(r);
    EXPECT_NE(q, nullptr) << kind << " " << data;
    return q != nullptr ? *q : protocol::QuizResultData{};
  }
};

// Guards the read, add and write of the count. If two requests both read 7 and both stored 8, one
// answer would be lost and the total would fall short of 50.
TEST_F(EduDaemon, ConcurrentAnswersAreAllCounted) {
  constexpr int kClients = 5;
  constexpr int kAnswers = 10;
  std::vector<std::unique_ptr<testkit::WsClient>> clients;
  // The clients are connected before the first thread starts, so the logins don't spread the
  // answers out.
  for (int i = 0; i < kClients; ++i) clients.push_back(d_->authenticated());
  // Sized up front with one slot per thread: no two threads write the same element and the vector
  // doesn't grow, so no lock is needed.
  std::vector<int> answered(kClients, 0);
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    // `c` is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, c] {
      // The ten requests go out without waiting for a response, so that they overlap with those of
      // the other clients. Client 3 sends the quiz id "q3" ten times, under the request ids a0 to
      // a9.
      for (int i = 0; i < kAnswers; ++i) {
        clients[c]->send_text(testkit::ws_request("a" + std::to_string(i), "AnswerQuiz",
                                                  R"({"quiz_id":"q)" + std::to_string(c) + R"(","selected_index":0})"));
      }
      while (answered[c] < kAnswers) {
        const auto frame = clients[c]->receive(Daemon::kWait);
        // Without a frame in time the thread gives up. Its count stays below ten, and the
        // comparison after the join shows which client fell short.
        if (!frame) return;
        const auto m = testkit::read_ws_frame(frame);
        // Frames of other kinds may come in between and are passed over.
        if (const auto* r = std::get_if<protocol::WsResponse>(&m.payload); r && r->kind == ResponseKind::QuizResult) {
          ++answered[c];
        }
      }
    });
  }
  // The join also makes the counts written by the threads visible here.
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered, std::vector<int>(kClients, kAnswers));
  const auto p = progress();
  // 5 clients times 10 answers. The quiz ids are unknown to the daemon, so they count as completed
  // but not as correct.
  EXPECT_EQ(p.quizzes_completed, 50u);
  EXPECT_EQ(p.quizzes_correct, 0u);
}

TEST_F(EduDaemon, StoredRecordsOfEveryShape) {
  // The four numbers of `read` are, in order, quizzes completed, quizzes correct, explanations
  // requested and streak days.
  struct Case {
    const char* stored;
    protocol::EduProgressResultData read;
    const char* after_a_wrong_answer;
  };
  // A count that is negative, fractional or a string reads as 0, and text that is no JSON object
  // reads as zeros throughout. 4294967297 is 2^32 + 1: the response reports its low 32 bits, 1,
  // while the stored count goes on in full to 4294967298. Foreign keys such as `theme` are kept,
  // and the keys come out in alphabetical order.
  const Case cases[] = {
      {"not json", {0, 0, 0, 0}, R"({"quizzes_completed":1,"quizzes_correct":0})"},
      {"[1,2]", {0, 0, 0, 0}, R"({"quizzes_completed":1,"quizzes_correct":0})"},
      {R"({"quizzes_completed":4,"quizzes_correct":3,"streak_days":2,"theme":"dark"})",
       {4, 3, 0, 2},
       R"({"quizzes_completed":5,"quizzes_correct":3,"streak_days":2,"theme":"dark"})"},
      {R"({"theme":"dark","quizzes_completed":-1,"explanations_requested":6})",
       {0, 0, 6, 0},
       R"({"explanations_requested":6,"quizzes_completed":1,"quizzes_correct":0,"theme":"dark"})"},
      {R"({"quizzes_completed":2.5,"quizzes_correct":"7"})",
       {0, 0, 0, 0},
       R"({"quizzes_completed":1,"quizzes_correct":0})"},
      {R"({"quizzes_completed":4294967297})", {1, 0, 0, 0}, R"({"quizzes_completed":4294967298,"quizzes_correct":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    store_progress(c.stored);
    // Read before the answer is sent, since the answer rewrites the record.
    const auto p = progress();
    EXPECT_EQ(p, c.read);
    const auto q = answer("AnswerQuiz", R"({"quiz_id":"unknown","selected_index":0})");
    EXPECT_EQ(q.explanation, "Quiz not found");
    // Compared as text, so the order of the keys and the absence of extra ones are checked too.
    EXPECT_EQ(stored_progress(), c.after_a_wrong_answer);
  }
}

TEST_F(EduDaemon, ASeedQuizAnsweredRightAndWrong) {
  EXPECT_EQ(progress(), (protocol::EduProgressResultData{0, 0, 0, 0}));
  // The gateway can't be reached, so the quiz comes from the built-in ones. It matches the topic
  // and takes over the difficulty asked for.
  const auto r = call("GenerateEduQuiz", R"({"session_id":"s","topic":"HTML","difficulty":"intermediate"})");
  const auto* quiz = protocol::record_of<ResponseKind::EduQuizResult>(r);
  ASSERT_NE(quiz, nullptr);
  EXPECT_EQ(quiz->quiz.id, "seed-html-basics");
  EXPECT_EQ(quiz->quiz.difficulty, "intermediate");

  struct Case {
    const char* kind;
    const char* data;
    protocol::QuizResultData want;
  };
  // Index 0 is the right choice, which the message for a wrong answer counts from one as "option
  // 1". The last number is 10 for a right answer, 5 for a wrong one and 0 for an unknown quiz. The
  // CSS quiz was not handed out before, so it is not found.
  const Case cases[] = {
      {"AnswerQuiz",
       R"({"quiz_id":"seed-html-basics","selected_index":0})",
       {"seed-html-basics", true, 0, "Great job! You got it right!", 10}},
      {"AnswerQuiz",
       R"({"quiz_id":"seed-html-basics","selected_index":2})",
       {"seed-html-basics", false, 0, "Not quite — the correct answer was option 1.", 5}},
      {"SubmitQuizAnswer",
       R"({"quiz_id":"seed-html-basics","question_id":"h2","answer":null})",
       {"seed-html-basics", true, 0, "Great job! You got it right!", 10}},
      {"AnswerQuiz",
       R"({"quiz_id":"seed-css-selectors","selected_index":0})",
       {"seed-css-selectors", false, 0, "Quiz not found", 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(c.kind, c.data), c.want) << c.data;
  // Four answers, two of them right: the one for the quiz that was not found counts as completed
  // as well.
  EXPECT_EQ(progress(), (protocol::EduProgressResultData{4, 2, 0, 0}));
}

TEST_F(EduDaemon, ExplanationsFallBackWithoutTheModel) {
  const auto r = call("RequestExplanation", R"({"message_id":"m42"})");
  const auto* lesson = protocol::record_of<ResponseKind::EduExplanationResult>(r);
  ASSERT_NE(lesson, nullptr);
  // The message id stands in for the topic, both in the lesson and in its id. The request names no
  // session, so that field is empty.
  EXPECT_EQ(lesson->lesson.id, "fallback-m42");
  EXPECT_EQ(lesson->lesson.topic, "m42");
  EXPECT_EQ(lesson->lesson.session_id, "");
  EXPECT_EQ(lesson->lesson.visual_metaphor, std::nullopt);
}

// The age a user picks on the Account screen (saved as it saves it) words
// the quiz and picks the explanation's tier: the model requests that reach
// the gateway say so.
TEST(EduDaemonAge, TheAccountScreensAgeReachesQuizzesAndExplanations) {
  // Declared before the daemon and so destroyed after it: the daemon has its gateway until it
  // ends.
  testkit::HttpServer gateway;
  // The requests are recorded although they fail, and what they say is all this test needs.
  gateway.route("POST", "/v1/anthropic/v1/messages", testkit::HttpResponse::text(500, "down"));
  Daemon d(Daemon::Options{{}, {{"CORVANTA_GATEWAY_URL", gateway.url()}, {"CORVANTA_GATEWAY_TOKEN", "tok"}}});
  auto ws = d.authenticated();
  struct Case {
    const char* bracket;
    const char* audience;
    const char* tier;
  };
  // The quiz wording and the explanation tier divide the ages differently: under-10 and 10-12
  // share an audience but not a tier, while teen and adult share a tier but not an audience.
  const Case cases[] = {
      {"under-10", "age 8-12, use very simple language", "young kids (ages 6–9)"},
      {"10-12", "age 8-12, use very simple language", "tweens (ages 10–13)"},
      {"teen", "age 13-17, clear and friendly", "teens learning to code seriously (ages 14–17)"},
      {"adult", "adult learner, clear and concise", "teens learning to code seriously (ages 14–17)"},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bracket);
    const auto set = d.request(*ws, "p" + std::to_string(++id), "SetAccountProfile",
                               std::string(R"({"profile":{"account_type":"individual","display_name":"Ann",)") +
                                   R"("age_bracket":")" + c.bracket + R"("}})");
    ASSERT_EQ(std::get<protocol::WsResponse>(set.payload).kind, ResponseKind::AccountProfileSet);
    // The gateway keeps the requests of earlier rows, so this row's start at index `before`: the
    // quiz first, then the explanation.
    const std::size_t before = gateway.request_count();
    (void)d.request(*ws, "q" + std::to_string(id), "GenerateEduQuiz", R"({"session_id":"s","topic":"loops"})");
    (void)d.request(*ws, "e" + std::to_string(id), "GetEduExplanation", R"({"session_id":"s","topic":"loops"})");
    const auto sent = gateway.requests();
    // Exactly two, so a failed request is not sent again. It also makes the two indexes below
    // valid.
    ASSERT_EQ(sent.size(), before + 2);
    EXPECT_NE(sent[before].body.find(c.audience), std::string::npos) << sent[before].body;
    EXPECT_NE(sent[before + 1].body.find(c.tier), std::string::npos) << sent[before + 1].body.substr(0, 200);
  }
}

// The school and learning requests reach the backend from the router's
// arms with the fields as read.
TEST(EduDaemonBackend, RequestsReachTheBackend) {
  testkit::HttpServer backend;
  // One body serves all six requests, so a row checks the kind of the response and the target, not
  // the content.
  backend.route_prefix("", "/api/", [](const testkit::HttpRequest&) {
    return testkit::HttpResponse::json(200, R"({"data":{"assignment":{"id":"a1"}}})");
  });
  Daemon d(Daemon::Options{{},
                           {{"CORVANTA_GATEWAY_URL", "http://127.0.0.1:9"},
                            {"CORVANTA_GATEWAY_TOKEN", "tok"},
                            {"CORVANTA_BACKEND_URL", backend.url()}}});
  auto ws = d.authenticated();
  struct Case {
    const char* kind;
    const char* data;
    ResponseKind answer;
    const char* target;
  };
  // Ids are percent-encoded on their way into the URL: "u 1" becomes u%201 in the query, and "s/1"
  // becomes s%2F1, since a bare slash would split the path.
  const Case cases[] = {
      {"GetLearningPath", R"({"user_id":"u 1"})", ResponseKind::LearningPathResult,
       "/api/edu/certifications/tracks?user_id=u%201"},
      {"GetCertificationProgress", "", ResponseKind::CertificationProgressResult, "/api/edu/certifications/progress"},
      {"GetClassOverview", "{}", ResponseKind::ClassOverviewResult, "/api/teachers/dashboard"},
      {"CreateAssignment",
       R"({"title":"t","description":"d","due_date":"x","auto_grade_criteria":[],"assigned_to":["c7"]})",
       ResponseKind::AssignmentCreated, "/api/assignments"},
      {"GetStudentProgress", R"({"student_id":"s/1"})", ResponseKind::StudentProgressResult,
       "/api/analytics/student/s%2F1"},
      {"GetChildActivity", R"({"child_id":"c","days":7})", ResponseKind::ChildActivityResult,
       "/api/parent/children/c/activity?days=7"},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::size_t before = backend.request_count();
    const auto m = d.request(*ws, "r" + std::to_string(++id), c.kind, c.data);
    EXPECT_EQ(std::get<protocol::WsResponse>(m.payload).kind, c.answer);
    // One request per row and no more. It has to be fatal, because `back()` on an empty list is
    // undefined.
    ASSERT_EQ(backend.request_count(), before + 1);
    const auto sent = backend.requests().back();
    EXPECT_EQ(sent.target, c.target);
    // The token given for the gateway is the one sent to the backend.
    EXPECT_EQ(sent.header("Authorization"), "Bearer tok");
  }
}

}  // namespace
}  // namespace corvanta::daemon::education
