// Learning paths, certifications and the school requests against a fake
// backend: one table of answer shapes per handler, the assignment body
// byte for byte, identifiers that must stay one path segment, and the
// shared failure answers.

#include <gtest/gtest.h>

#include <set>
#include <span>

#include "corvanta/protocol/core.h"
#include "education/learning.h"
#include "education/school.h"
#include "gateway_fixture.h"

namespace corvanta::daemon::education {
namespace {

using protocol::ResponseKind;
using testing::EduFixture;
using testkit::HttpResponse;

// The answer's data written compactly, or "<code> <message> <recoverable>".
std::string outcome(const protocol::WsResponse& r) {
  // Errors are told apart first and written in a form that no data object has, so one expected
  // string can cover success and failure alike.
  if (const auto* e = protocol::record_of<ResponseKind::Error>(r)) {
    return std::to_string(e->code) + " " + e->message + (e->recoverable ? " recoverable" : " final");
  }
  // Each writer appends to this string. A response of a kind not listed below leaves it empty,
  // which then fails against the expected text.
  std::string out;
  if (const auto* d = protocol::record_of<ResponseKind::LearningPathResult>(r)) {
    protocol::write_learning_path_result_data_object(out, *d);
  } else if (const auto* d = protocol::record_of<ResponseKind::CertificationProgressResult>(r)) {
    protocol::write_certification_progress_result_data_object(out, *d);
  } else if (const auto* d = protocol::record_of<ResponseKind::ClassOverviewResult>(r)) {
    protocol::write_class_overview_result_data_object(out, *d);
  } else if (const auto* d = protocol::record_of<ResponseKind::StudentProgressResult>(r)) {
    protocol::write_student_progress_result_data_object(out, *d);
  } else if (const auto* d = protocol::record_of<ResponseKind::ChildActivityResult>(r)) {
    protocol::write_child_activity_result_data_object(out, *d);
  } else if (const auto* d = protocol::record_of<ResponseKind::AssignmentCreated>(r)) {
    protocol::write_assignment_created_data_object(out, *d);
  }
  return out;
}

struct ShapeCase {
  const char* what;
  HttpResponse answer;
  std::string want;
};

// Gives each case a new fixture, so the one request counted below belongs to that case. The path
// is registered in its encoded form, and a handler that asks for another path misses the prepared
// answer and fails the comparison.
template <class Call>
void expect_shapes(const char* path, std::span<const ShapeCase> cases, Call call) {
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.what);
    EduFixture f;
    f.backend.route("GET", path, c.answer);
    EXPECT_EQ(outcome(call(*f.state)), c.want);
    // Asserted, not just expected, because the next line reads the first request.
    ASSERT_EQ(f.backend.request_count(), 1u);
    // The token is the one the fixture hands to the gateway client, so this shows that backend
    // requests carry the same sign-in.
    EXPECT_EQ(f.backend.requests()[0].header("Authorization"), "Bearer tok");
  }
}

// Pins where the list of tracks is looked for and how its items are repaired. Failures are part of
// the table too, because this handler also works without a token and so is not among those in
// SharedFailures.
TEST(LearningPath, AnswerShapes) {
  // The list is data.tracks, or data itself when that is an array, or else tracks at the top. A
  // tracks key inside data settles the matter even when it is null, hiding the list at the top,
  // and a bare array as the whole body counts as no list. An item that is no object, like the 7,
  // still becomes a node of defaults. A quiz_score that is not a number is left out instead of
  // becoming zero.
  const ShapeCase cases[] = {
      {"under data",
       HttpResponse::json(200, R"({"data":{"tracks":[{"id":"t1","name":"Intro Course",)"
                               R"("status":"in_progress","quiz_score":92}]}})"),
       R"({"nodes":[{"id":"t1","topic":"Intro Course","status":"in_progress","quiz_score":92.0}]})"},
      {"at the top", HttpResponse::json(200, R"({"tracks":[{"id":"t","status":5,"completed_at":"d","quiz_score":"9"}]})"),
       R"({"nodes":[{"id":"t","topic":"","status":"upcoming","completed_at":"d"}]})"},
      {"data an array", HttpResponse::json(200, R"({"data":[{"quiz_score":-1.5},7]})"),
       R"({"nodes":[{"id":"","topic":"","status":"upcoming","quiz_score":-1.5},{"id":"","topic":"","status":"upcoming"}]})"},
      {"data without tracks, tracks at the top", HttpResponse::json(200, R"({"data":{},"tracks":[{"id":"x"}]})"),
       R"({"nodes":[{"id":"x","topic":"","status":"upcoming"}]})"},
      {"data an object without tracks", HttpResponse::json(200, R"({"data":{"x":1}})"), R"({"nodes":[]})"},
      {"null tracks", HttpResponse::json(200, R"({"data":{"tracks":null},"tracks":[{"id":"x"}]})"), R"({"nodes":[]})"},
      {"a bare array", HttpResponse::json(200, R"([{"id":"x"}])"), R"({"nodes":[]})"},
      {"404", HttpResponse::text(404, "not found"), "404 Backend error 404: not found final"},
      {"503", HttpResponse::text(503, "busy"), "503 Backend error 503: busy recoverable"},
      {"an empty 2xx body", HttpResponse::text(200, ""),
       "502 JSON parse error: EOF while parsing a value at line 1 column 0 recoverable"},
  };
  expect_shapes("/api/edu/certifications/tracks", cases,
                [](DaemonState& s) { return handle_get_learning_path(s, std::nullopt); });
}

// Runs without a token: the request must still go out, only without the Authorization header.
TEST(LearningPath, QueryAndTokenlessRequest) {
  // An empty user id is treated like none, so no bare user_id= is sent. The other characters are
  // percent-encoded, with the space as %20 and not as a plus sign; an unescaped & would otherwise
  // cut the id short and start a new parameter.
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {std::nullopt, "/api/edu/certifications/tracks"},
      {std::string(""), "/api/edu/certifications/tracks"},
      {std::string("u-1"), "/api/edu/certifications/tracks?user_id=u-1"},
      {std::string("a/b?c&d e"), "/api/edu/certifications/tracks?user_id=a%2Fb%3Fc%26d%20e"},
  };
  for (const auto& [user, target] : cases) {
    EduFixture f(std::nullopt);
    // The route is given without the query, which is why the full target is checked separately
    // below.
    f.backend.route("GET", "/api/edu/certifications/tracks", HttpResponse::json(200, "{}"));
    EXPECT_EQ(outcome(handle_get_learning_path(*f.state, user)), R"({"nodes":[]})");
    ASSERT_EQ(f.backend.request_count(), 1u);
    EXPECT_EQ(f.backend.requests()[0].target, target);
    EXPECT_EQ(f.backend.requests()[0].header("Authorization"), std::nullopt);
  }
}

TEST(CertificationProgress, AnswerShapes) {
  // A module counts as completed only for a JSON true; the string "true" and the number 1 both
  // give false. Missing names and descriptions are written as empty strings, while certificate_url
  // and the two times are left out when they are null or of the wrong type. Items that are no
  // object stay in the list with defaults, so positions do not shift.
  const ShapeCase cases[] = {
      {"a full track",
       HttpResponse::json(200, R"({"data":{"tracks":[{"id":"t","name":"n","description":"d","modules":[)"
                               R"({"name":"m1","completed":true},{"name":"m2","completed":"true"},{"completed":1},"x"],)"
                               R"("certificate_url":"u","started_at":"s","completed_at":null}]}})"),
       R"({"tracks":[{"id":"t","name":"n","description":"d","modules":[{"name":"m1","completed":true},)"
       R"({"name":"m2","completed":false},{"name":"","completed":false},{"name":"","completed":false}],)"
       R"("certificate_url":"u","started_at":"s"}]})"},
      {"wrong types", HttpResponse::json(200, R"({"tracks":[{"id":1,"modules":{},"certificate_url":{}},null]})"),
       R"({"tracks":[{"id":"","name":"","description":"","modules":[]},{"id":"","name":"","description":"","modules":[]}]})"},
      {"no list", HttpResponse::json(200, "null"), R"({"tracks":[]})"},
  };
  expect_shapes("/api/edu/certifications/progress", cases,
                [](DaemonState& s) { return handle_get_certification_progress(s); });
}

TEST(ClassOverview, AnswerShapes) {
  // The answer when nothing usable arrives. The analytics part is written in full with zeros and
  // empty lists, so a reader of the answer finds the same keys as with real data. Four of the
  // cases below end here.
  const char* empty = R"({"students":[],"analytics":{"average_quiz_score":0.0,"topic_struggle_areas":[],)"
                      R"("engagement_by_day":[],"progress_distribution":[]}})";
  // Scores that are not numbers are dropped, so [90,"x",75.5,null] keeps two. Counts must be
  // non-negative integers: 3.0 and -1 both give 0. They are held in 32 bits, so 4294967297, which
  // is 2^32 + 1, comes out as 1. A students key inside data is preferred even when it holds an
  // object, and the list at the top is then not used.
  const ShapeCase cases[] = {
      {"wrapped",
       HttpResponse::json(200, R"({"data":{"students":[{"id":"s","name":"n","email":"e","avatar_url":"a",)"
                               R"("quiz_scores":[90,"x",75.5,null],"assignments_completed":3.0,"assignments_total":)"
                               R"(4294967297,"time_active_this_week":-1,"consent_status":"granted"},{"id":5},7],)"
                               R"("analytics":{"average_quiz_score":81,"topic_struggle_areas":[{"topic":"loops",)"
                               R"("avg_score":"5"}],"engagement_by_day":[{"day":"Mon","sessions":"7"},3],)"
                               R"("progress_distribution":[{"level":"a","count":2}]}}})"),
       R"({"students":[{"id":"s","name":"n","email":"e","avatar_url":"a","quiz_scores":[90.0,75.5],)"
       R"("assignments_completed":0,"assignments_total":1,"time_active_this_week":0,"consent_status":"granted"},)"
       R"({"id":"","name":"","email":"","quiz_scores":[],"assignments_completed":0,"assignments_total":0,)"
       R"("time_active_this_week":0,"consent_status":"none"},{"id":"","name":"","email":"","quiz_scores":[],)"
       R"("assignments_completed":0,"assignments_total":0,"time_active_this_week":0,"consent_status":"none"}],)"
       R"("analytics":{"average_quiz_score":81.0,"topic_struggle_areas":[{"topic":"loops","avg_score":0.0}],)"
       R"("engagement_by_day":[{"day":"Mon","sessions":0},{"day":"","sessions":0}],)"
       R"("progress_distribution":[{"level":"a","count":2}]}})"},
      {"top level",
       HttpResponse::json(200,
                          R"({"students":[{"id":"s","consent_status":"c"}],"analytics":{"average_quiz_score":1.5}})"),
       R"({"students":[{"id":"s","name":"","email":"","quiz_scores":[],"assignments_completed":0,)"
       R"("assignments_total":0,"time_active_this_week":0,"consent_status":"c"}],"analytics":{"average_quiz_score":1.5,)"
       R"("topic_struggle_areas":[],"engagement_by_day":[],"progress_distribution":[]}})"},
      {"data students an object", HttpResponse::json(200, R"({"data":{"students":{}},"students":[{"id":"s"}]})"), empty},
      {"null", HttpResponse::json(200, "null"), empty},
      {"an empty array", HttpResponse::json(200, "[]"), empty},
      {"an empty object", HttpResponse::json(200, "{}"), empty},
  };
  // Without a class id the request goes to the dashboard; the path used with an id is checked in
  // SharedFailures.
  expect_shapes("/api/teachers/dashboard", cases,
                [](DaemonState& s) { return handle_get_class_overview(s, std::nullopt); });
}

// One student is built from running totals rather than a list of scores: quizzes_correct becomes
// the single entry of quiz_scores, so 7 gives [7.0] and missing stats give [0.0], not an empty
// list. The id comes from the answer when it is a string there, as with s9. Otherwise, as with the
// number 5, the requested id is used.
TEST(StudentProgress, AnswerShapes) {
  const ShapeCase cases[] = {
      {"stats only",
       HttpResponse::json(200, R"({"data":{"stats":{"quizzes_correct":7,"assignments_completed":2,)"
                               R"("assignments_total":5}}})"),
       R"({"student":{"id":"a/b c","name":"","email":"","quiz_scores":[7.0],"assignments_completed":2,)"
       R"("assignments_total":5,"time_active_this_week":0,"consent_status":"none"}})"},
      {"no stats, a numeric id", HttpResponse::json(200, R"({"student_id":5,"name":"N","avatar_url":"u","stats":"x"})"),
       R"({"student":{"id":"a/b c","name":"N","email":"","avatar_url":"u","quiz_scores":[0.0],)"
       R"("assignments_completed":0,"assignments_total":0,"time_active_this_week":0,"consent_status":"none"}})"},
      {"its own id", HttpResponse::json(200, R"({"data":{"student_id":"s9","consent_status":"ok"}})"),
       R"({"student":{"id":"s9","name":"","email":"","quiz_scores":[0.0],"assignments_completed":0,)"
       R"("assignments_total":0,"time_active_this_week":0,"consent_status":"ok"}})"},
  };
  // The slash and the space must be encoded in the path, or the id would split into two segments.
  // In the answer above the same id appears unencoded.
  expect_shapes("/api/analytics/student/a%2Fb%20c", cases,
                [](DaemonState& s) { return handle_get_student_progress(s, "a/b c"); });
}

// The shape of the answer picks one of two results: a list gives an event per item, anything else
// in the table a single daily summary.
TEST(ChildActivity, AnswerShapes) {
  // Events without an id are named after their index in the list, so the 42 at index 1 becomes
  // c?1-1. child_id is always the requested child, even where the item says "other", and metadata
  // is kept only when it is an object. In the summary the cost is printed with four decimals, 0.5
  // as $0.5000. A count of 2.5 or a cost of "1" reads as zero in the description but stays
  // unchanged in the metadata, whose keys come out sorted.
  const ShapeCase cases[] = {
      {"a list",
       HttpResponse::json(200, R"({"data":[{"id":"e1","type":"quiz","metadata":{"score":3}},42,)"
                               R"({"metadata":[1],"description":"d","timestamp":"t"},{"metadata":"x"}]})"),
       R"({"events":[{"id":"e1","child_id":"c?1","type":"quiz","description":"","timestamp":"","metadata":{"score":3}},)"
       R"({"id":"c?1-1","child_id":"c?1","type":"activity","description":"","timestamp":""},)"
       R"({"id":"c?1-2","child_id":"c?1","type":"activity","description":"d","timestamp":"t"},)"
       R"({"id":"c?1-3","child_id":"c?1","type":"activity","description":"","timestamp":""}]})"},
      {"a bare list", HttpResponse::json(200, R"([{"child_id":"other"}])"),
       R"({"events":[{"id":"c?1-0","child_id":"c?1","type":"activity","description":"","timestamp":""}]})"},
      {"a summary",
       HttpResponse::json(200, R"({"data":{"today_cost_usd":0.5,"quizzes_today":3,"last_active":"yesterday"}})"),
       R"({"events":[{"id":"c?1-daily-summary","child_id":"c?1","type":"daily_summary",)"
       R"("description":"Today: 3 quizzes, $0.5000 spend","timestamp":"yesterday",)"
       R"("metadata":{"last_active":"yesterday","quizzes_today":3,"today_cost_usd":0.5}}]})"},
      {"null data", HttpResponse::json(200, R"({"data":null})"),
       R"({"events":[{"id":"c?1-daily-summary","child_id":"c?1","type":"daily_summary",)"
       R"("description":"Today: 0 quizzes, $0.0000 spend","timestamp":"","metadata":{}}]})"},
      {"counts of the wrong kind", HttpResponse::json(200, R"({"quizzes_today":2.5,"today_cost_usd":"1"})"),
       R"({"events":[{"id":"c?1-daily-summary","child_id":"c?1","type":"daily_summary",)"
       R"("description":"Today: 0 quizzes, $0.0000 spend","timestamp":"",)"
       R"("metadata":{"quizzes_today":2.5,"today_cost_usd":"1"}}]})"},
  };
  // The question mark in the id is sent as %3F; left bare it would end the path and turn the rest
  // into a query.
  expect_shapes("/api/parent/children/c%3F1/activity", cases,
                [](DaemonState& s) { return handle_get_child_activity(s, "c?1", std::nullopt); });
  // A separate fixture, because the ones used by expect_shapes are gone when it returns and the
  // query has to be read from the request itself.
  EduFixture f;
  f.backend.route("GET", "/api/parent/children/c/activity", HttpResponse::json(200, "[]"));
  handle_get_child_activity(*f.state, "c", 7);
  ASSERT_EQ(f.backend.request_count(), 1u);
  EXPECT_EQ(f.backend.requests()[0].target, "/api/parent/children/c/activity?days=7");
}

// Covers both directions: the JSON sent for an assignment and the choice of the id that is handed
// back.
TEST(Assignment, BodyAndId) {
  struct Case {
    protocol::CreateAssignmentData request;
    // Left empty where only the id matters; the comparison is then skipped.
    std::string body;
    HttpResponse answer;
    const char* id;  // nullptr: a fresh UUID
  };
  // The body has its keys in alphabetical order, and a missing template is sent as null instead of
  // being left out. classroom_id is the first entry of assigned_to, c7 in the first case, or empty
  // when there is none. For the id, data.assignment.id comes before a top-level one, so a1 wins
  // over a0. When it is there but is a number, a3 at the top is not used and a new id is made.
  const Case cases[] = {
      {{"T", "D", "2026-01-01", std::nullopt, {"runs"}, {"c7", "s1"}},
       R"({"assigned_to":["c7","s1"],"auto_grade_criteria":["runs"],"classroom_id":"c7","description":"D",)"
       R"("due_date":"2026-01-01","starter_template":null,"title":"T"})",
       HttpResponse::json(200, R"({"data":{"assignment":{"id":"a1"}},"id":"a0"})"),
       "a1"},
      {{"T", "D", "x", std::string("tpl \"q\""), {}, {}},
       R"({"assigned_to":[],"auto_grade_criteria":[],"classroom_id":"","description":"D","due_date":"x",)"
       R"("starter_template":"tpl \"q\"","title":"T"})",
       HttpResponse::json(200, R"({"id":"a2"})"),
       "a2"},
      {{"T", "D", "x", std::nullopt, {}, {}},
       "",
       HttpResponse::json(200, R"({"data":{"assignment":{"id":5}},"id":"a3"})"),
       nullptr},
      {{"T", "D", "x", std::nullopt, {}, {}}, "", HttpResponse::json(200, "{}"), nullptr},
      {{"T", "D", "x", std::nullopt, {}, {}}, "", HttpResponse::json(200, R"(["a4"])"), nullptr},
  };
  // Declared outside the loop so that made-up ids can be compared across cases.
  std::set<std::string> fresh;
  for (const Case& c : cases) {
    EduFixture f;
    f.backend.route("POST", "/api/assignments", c.answer);
    const auto r = handle_create_assignment(*f.state, c.request);
    const auto* created = protocol::record_of<ResponseKind::AssignmentCreated>(r);
    ASSERT_NE(created, nullptr);
    ASSERT_EQ(f.backend.request_count(), 1u);
    // Taken as a copy, so it stays valid after the list returned by requests() is gone.
    const auto sent = f.backend.requests()[0];
    if (!c.body.empty()) {
      EXPECT_EQ(sent.body, c.body);
    }
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    if (c.id != nullptr) {
      EXPECT_EQ(created->assignment_id, c.id);
    } else {
      // A UUID in its usual text form has 32 hex digits and 4 hyphens.
      EXPECT_EQ(created->assignment_id.size(), 36u);
      // insert reports false for a value already in the set, so an id that repeats between the
      // three cases fails here.
      EXPECT_TRUE(fresh.insert(created->assignment_id).second);
    }
  }
}

// Checks the rules that the five handlers have in common: no request without a token, a 404 that
// is final, and a 503 or an unreadable body that may be tried again.
TEST(SchoolRequests, SharedFailures) {
  using Handler = protocol::WsResponse (*)(DaemonState&);
  // Lambdas without captures convert to plain function pointers, which lets handlers with
  // different parameters share one table.
  const std::pair<const char*, Handler> handlers[] = {
      {"GetCertificationProgress", [](DaemonState& s) { return handle_get_certification_progress(s); }},
      {"GetClassOverview", [](DaemonState& s) { return handle_get_class_overview(s, std::string("k/1")); }},
      {"GetStudentProgress", [](DaemonState& s) { return handle_get_student_progress(s, "s"); }},
      {"GetChildActivity", [](DaemonState& s) { return handle_get_child_activity(s, "c", std::nullopt); }},
      {"CreateAssignment",
       [](DaemonState& s) {
         return handle_create_assignment(s, protocol::CreateAssignmentData{"t", "d", "x", std::nullopt, {}, {}});
       }},
  };
  for (const auto& [name, handler] : handlers) {
    SCOPED_TRACE(name);
    {
      // This fixture sits in a block of its own because its destructor unsets the backend address
      // in the environment. If it lived on beside the next one, both would be sharing that single
      // variable.
      EduFixture f(std::nullopt);
      // The backend is ready to answer, so the count of zero below shows that the handler itself
      // stopped and did not merely fail to find a route.
      f.backend.route_prefix("", "/", [](const testkit::HttpRequest&) { return HttpResponse::json(200, "{}"); });
      EXPECT_EQ(outcome(handler(*f.state)), "401 No auth token — please sign in first recoverable");
      EXPECT_EQ(f.backend.request_count(), 0u);
    }
    // An empty 503 body leaves two spaces in the expected text, one after the colon and one from
    // outcome. "nope" fails at column 2 because its n can only begin null, and the o does not
    // continue it. std::pair turns the literals into const char*, so that the three entries have
    // one type despite their different lengths.
    for (const auto& [answer, want] :
         {std::pair{HttpResponse::text(404, "not found"), "404 Backend error 404: not found final"},
          std::pair{HttpResponse::text(503, ""), "503 Backend error 503:  recoverable"},
          std::pair{HttpResponse::text(200, "nope"),
                    "502 JSON parse error: expected ident at line 1 column 2 recoverable"}}) {
      EduFixture f;
      // The empty method and the prefix / cover the GET handlers and the POST of CreateAssignment
      // with one route. The answer is captured by copy, so the route does not depend on the loop
      // variable.
      f.backend.route_prefix("", "/", [answer](const testkit::HttpRequest&) { return answer; });
      EXPECT_EQ(outcome(handler(*f.state)), want);
      ASSERT_EQ(f.backend.request_count(), 1u);
      // The name is made a std::string so that the text is compared and not two pointers. Only
      // this handler is called with a slash in its id, which must arrive as %2F within one
      // segment.
      if (std::string(name) == "GetClassOverview") {
        EXPECT_EQ(f.backend.requests()[0].target, "/api/teachers/classrooms/k%2F1");
      }
    }
  }
}

}  // namespace
}  // namespace corvanta::daemon::education
