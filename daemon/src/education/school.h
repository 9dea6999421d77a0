#pragma once
// The school and parent views relayed to the backend account service: a
// class overview, a new assignment, one student's progress and a child's
// activity. Each is one exchange with the signed-in user's token, its
// answer copied into fixed records with fixed defaults; nothing is kept.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/json/value.h"
#include "corvanta/protocol/education.h"
#include "corvanta/protocol/envelope.h"

namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::education {

// One student of a class answer.
protocol::EduStudentProfile student_profile(const json::Value& student);
// The class analytics of an answer object.
protocol::EduClassAnalytics class_analytics(const json::Value& analytics);
// The class overview of a whole answer: "/data/students" or else the
// top-level "students", "/data/analytics" or else the top-level "analytics".
protocol::ClassOverviewResultData class_overview(const json::Value& answer);
// The body of a new assignment, keys sorted.
std::string assignment_body(const protocol::CreateAssignmentData& assignment);
// The assignment id of an answer: "/data/assignment/id", or only when that
// names nothing the top-level "id", when a string; else a new UUID.
std::string assignment_id(const json::Value& answer);
// One student's progress from a student-analytics answer.
protocol::EduStudentProfile student_progress(const json::Value& answer, const std::string& student_id);
// A child's activity: the events of an array payload, else one daily summary.
std::vector<protocol::EduActivityEvent> child_activity(const json::Value& answer, const std::string& child_id);

protocol::WsResponse handle_get_class_overview(DaemonState& state, const std::optional<std::string>& class_id);
protocol::WsResponse handle_create_assignment(DaemonState& state, const protocol::CreateAssignmentData& assignment);
protocol::WsResponse handle_get_student_progress(DaemonState& state, const std::string& student_id);
protocol::WsResponse handle_get_child_activity(DaemonState& state, const std::string& child_id,
                                               std::optional<std::uint32_t> days);

}  // namespace corvanta::daemon::education
