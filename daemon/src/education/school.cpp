/*
 * Relays four school and parent requests to the backend and reshapes its JSON answers into
 * protocol records. Each handler builds a request with a shared helper, makes one backend call,
 * returns the call's error unchanged if there is one, and otherwise passes the answer value to a
 * converter. The converters take JSON and return plain records without touching the daemon state,
 * so missing or mistyped members become defaults rather than errors. No state is shared between
 * calls.
 */
#include "education/school.h"

#include <fmt/format.h>

#include "corvanta/crypto/crypto.h"
#include "corvanta/http/url_encoding.h"
#include "corvanta/json/pointer.h"
#include "corvanta/json/write.h"
#include "kid_protections/backend.h"

namespace corvanta::daemon::education {

using kid_protections::amount_member;
using kid_protections::count_member;
using kid_protections::text_member;
using protocol::ResponseKind;
using protocol::WsResponse;

namespace {

constexpr std::string_view kTarget = "corvanta_daemon::handlers::school";

// A count field of 32 bits keeps the low 32 bits of the backend's count.
std::uint32_t count32(const json::Value& object, std::string_view key) {
  return static_cast<std::uint32_t>(count_member(object, key));
}

const json::Value* member(const json::Value& object, std::string_view key) {
  // The type check lets callers pass list elements of any kind and the null value that stands in
  // for an absent object.
  return object.is_object() ? object.find(key) : nullptr;
}

// The elements of a list member; none when it is no array.
const json::Array& list_member(const json::Value& object, std::string_view key) {
  // The function returns a reference, so the empty list must outlive the call; hence the static.
  // Callers can loop over the result without testing whether the member was there.
  static const json::Array empty;
  const json::Value* v = member(object, key);
  return v != nullptr && v->is_array() ? v->as_array() : empty;
}

// The value at the pointer `path`, or only when that names nothing the answer's own
// `key`.
const json::Value* wrapped_or_top(const json::Value& answer, std::string_view path, std::string_view key) {
  const json::Value* v = json::pointer(answer, path);
  // Being present is what counts, not being usable: for
  // {"data":{"students":null},"students":[...]} the null is found, the top-level list is not
  // consulted, and class_overview returns no students.
  return v != nullptr ? v : member(answer, key);
}

kid_protections::BackendRequest school_request(std::string kind, std::string method, std::string path) {
  kid_protections::BackendRequest request;
  request.kind = std::move(kind);
  request.target = kTarget;
  request.method = std::move(method);
  request.path = std::move(path);
  return request;
}

}  // namespace

protocol::EduStudentProfile student_profile(const json::Value& student) {
  protocol::EduStudentProfile p;
  p.id = text_member(student, "id");
  p.name = text_member(student, "name");
  p.email = text_member(student, "email");
  // The avatar stays unset unless it is a string, which keeps "no avatar" apart from an empty
  // address.
  if (const json::Value* avatar = member(student, "avatar_url"); avatar != nullptr && avatar->is_string()) {
    p.avatar_url = avatar->as_string();
  }
  for (const json::Value& score : list_member(student, "quiz_scores")) {
    // Entries that are no numbers are skipped, so the list can be shorter than the backend's, and
    // positions need not agree with it.
    if (score.is_number()) p.quiz_scores.push_back(score.to_f64());
  }
  p.assignments_completed = count32(student, "assignments_completed");
  p.assignments_total = count32(student, "assignments_total");
  p.time_active_this_week = count32(student, "time_active_this_week");
  p.consent_status = text_member(student, "consent_status", "none");
  return p;
}

// The three lists keep the backend's order and one entry per element. A null or otherwise
// non-object argument gives three empty lists.
protocol::EduClassAnalytics class_analytics(const json::Value& analytics) {
  protocol::EduClassAnalytics a;
  a.average_quiz_score = amount_member(analytics, "average_quiz_score");
  for (const json::Value& e : list_member(analytics, "topic_struggle_areas")) {
    a.topic_struggle_areas.push_back({text_member(e, "topic"), amount_member(e, "avg_score")});
  }
  for (const json::Value& e : list_member(analytics, "engagement_by_day")) {
    a.engagement_by_day.push_back({text_member(e, "day"), count32(e, "sessions")});
  }
  for (const json::Value& e : list_member(analytics, "progress_distribution")) {
    a.progress_distribution.push_back({text_member(e, "level"), count32(e, "count")});
  }
  return a;
}

protocol::ClassOverviewResultData class_overview(const json::Value& answer) {
  protocol::ClassOverviewResultData result;
  if (const json::Value* students = wrapped_or_top(answer, "/data/students", "students");
      students != nullptr && students->is_array()) {
    for (const json::Value& s : students->as_array()) result.students.push_back(student_profile(s));
  }
  const json::Value* analytics = wrapped_or_top(answer, "/data/analytics", "analytics");
  // Missing analytics are read from a null value, so the result still carries a complete record of
  // defaults. The temporary lives until the call has returned.
  result.analytics = class_analytics(analytics != nullptr ? *analytics : json::Value());
  return result;
}

std::string assignment_body(const protocol::CreateAssignmentData& d) {
  auto strings = [](const std::vector<std::string>& list) {
    json::Array out;
    for (const std::string& s : list) out.emplace_back(s);
    return json::Value(std::move(out));
  };
  // Members are appended in alphabetical order by hand; a new key has to be put at its sorted
  // place.
  json::Object body;
  body.push_back({"assigned_to", strings(d.assigned_to)});
  body.push_back({"auto_grade_criteria", strings(d.auto_grade_criteria)});
  // The classroom is the first assignee: for assigned_to ["c7", "c9"] this sends "c7", while
  // "assigned_to" above keeps both. With no assignees it is an empty string.
  body.push_back({"classroom_id", json::Value(d.assigned_to.empty() ? std::string() : d.assigned_to.front())});
  body.push_back({"description", json::Value(d.description)});
  body.push_back({"due_date", json::Value(d.due_date)});
  // Without a template the key is still sent, with a null value.
  body.push_back({"starter_template", d.starter_template ? json::Value(*d.starter_template) : json::Value()});
  body.push_back({"title", json::Value(d.title)});
  return json::to_string(json::Value(std::move(body)));
}

std::string assignment_id(const json::Value& answer) {
  const json::Value* id = wrapped_or_top(answer, "/data/assignment/id", "id");
  // The type is tested after the place was chosen: a numeric id at the pointer leads to a new UUID
  // even if the top level has a string id. Such a UUID is made here and does not come from the
  // backend's answer.
  return id != nullptr && id->is_string() ? id->as_string() : crypto::new_uuid();
}

protocol::EduStudentProfile student_progress(const json::Value& answer, const std::string& student_id) {
  const json::Value& payload = kid_protections::payload_of(answer);
  const json::Value* stats_found = member(payload, "stats");
  // The counters sit one level deeper than the name and email. Without "stats" they are read from
  // a null value instead.
  const json::Value stats = stats_found != nullptr ? *stats_found : json::Value();
  protocol::EduStudentProfile p;
  // The requested id fills in when the payload does not give one, so the reply still names the
  // student.
  p.id = text_member(payload, "student_id", student_id);
  p.name = text_member(payload, "name");
  p.email = text_member(payload, "email");
  if (const json::Value* avatar = member(payload, "avatar_url"); avatar != nullptr && avatar->is_string()) {
    p.avatar_url = avatar->as_string();
  }
  // Unlike student_profile, which copies a list of scores, this list holds exactly one number, the
  // count of correct quizzes: 7 correct gives {7.0}.
  p.quiz_scores = {amount_member(stats, "quizzes_correct")};
  p.assignments_completed = count32(stats, "assignments_completed");
  p.assignments_total = count32(stats, "assignments_total");
  p.time_active_this_week = 0;
  p.consent_status = text_member(payload, "consent_status", "none");
  return p;
}

std::vector<protocol::EduActivityEvent> child_activity(const json::Value& answer, const std::string& child_id) {
  const json::Value& payload = kid_protections::payload_of(answer);
  std::vector<protocol::EduActivityEvent> events;
  // An array is taken as the event list even when empty, which gives no events and no summary
  // either. Any other payload becomes a single summary.
  if (payload.is_array()) {
    std::size_t i = 0;
    for (const json::Value& e : payload.as_array()) {
      protocol::EduActivityEvent event;
      // The index advances for each element, whether or not its own id is used, because the
      // fallback text is built before the call. For child "c1", a first event with an id and a
      // second without one give that id and then "c1-1".
      event.id = text_member(e, "id", fmt::format("{}-{}", child_id, i++));
      event.child_id = child_id;
      event.type_ = text_member(e, "type", "activity");
      event.description = text_member(e, "description");
      event.timestamp = text_member(e, "timestamp");
      if (const json::Value* metadata = member(e, "metadata"); metadata != nullptr && metadata->is_object()) {
        event.metadata.emplace();
        // If a name occurs twice, the later value replaces the earlier one.
        for (const json::Member& m : metadata->as_object()) event.metadata->insert_or_assign(m.name, m.value);
      }
      events.push_back(std::move(event));
    }
    return events;
  }
  protocol::EduActivityEvent summary;
  summary.id = fmt::format("{}-daily-summary", child_id);
  summary.child_id = child_id;
  summary.type_ = "daily_summary";
  // Three quizzes and a cost of 0.05 read "Today: 3 quizzes, $0.0500 spend".
  summary.description = fmt::format("Today: {} quizzes, ${:.4f} spend", count_member(payload, "quizzes_today"),
                                    amount_member(payload, "today_cost_usd"));
  summary.timestamp = text_member(payload, "last_active");
  summary.metadata.emplace();
  // The whole payload goes into the metadata, including the members already used above. For a
  // payload that is no object the metadata is present but empty.
  if (payload.is_object()) {
    for (const json::Member& m : payload.as_object()) summary.metadata->insert_or_assign(m.name, m.value);
  }
  events.push_back(std::move(summary));
  return events;
}

WsResponse handle_get_class_overview(DaemonState& state, const std::optional<std::string>& class_id) {
  // A given class selects that classroom's path; without one the teacher's dashboard is asked.
  // Both answers go through the same converter.
  const std::string path =
      class_id ? "/api/teachers/classrooms/" + http::path_segment(*class_id) : std::string("/api/teachers/dashboard");
  kid_protections::BackendAnswer answer =
      kid_protections::call_backend(state, school_request("GetClassOverview", "GET", path));
  // The error must be handled first: the value is dereferenced below without a further test.
  if (answer.error) return std::move(*answer.error);
  return WsResponse{{ResponseKind::ClassOverviewResult, class_overview(*answer.value)}};
}

WsResponse handle_create_assignment(DaemonState& state, const protocol::CreateAssignmentData& assignment) {
  kid_protections::BackendRequest request = school_request("CreateAssignment", "POST", "/api/assignments");
  request.json_body = assignment_body(assignment);
  kid_protections::BackendAnswer answer = kid_protections::call_backend(state, request);
  if (answer.error) return std::move(*answer.error);
  return WsResponse{{ResponseKind::AssignmentCreated, protocol::AssignmentCreatedData{assignment_id(*answer.value)}}};
}

WsResponse handle_get_student_progress(DaemonState& state, const std::string& student_id) {
  kid_protections::BackendAnswer answer = kid_protections::call_backend(
      state, school_request("GetStudentProgress", "GET", "/api/analytics/student/" + http::path_segment(student_id)));
  if (answer.error) return std::move(*answer.error);
  return WsResponse{{ResponseKind::StudentProgressResult,
                     protocol::StudentProgressResultData{student_progress(*answer.value, student_id)}}};
}

WsResponse handle_get_child_activity(DaemonState& state, const std::string& child_id, std::optional<std::uint32_t> days) {
  std::string path = "/api/parent/children/" + http::path_segment(child_id) + "/activity";
  // Without a day count no query is added at all; a given 0 is still sent as "?days=0".
  if (days) path += fmt::format("?days={}", *days);
  kid_protections::BackendAnswer answer =
      kid_protections::call_backend(state, school_request("GetChildActivity", "GET", std::move(path)));
  if (answer.error) return std::move(*answer.error);
  // The child's id is passed along because the events take it from the request, not from the
  // answer.
  return WsResponse{
      {ResponseKind::ChildActivityResult, protocol::ChildActivityResultData{child_activity(*answer.value, child_id)}}};
}

}  // namespace corvanta::daemon::education
