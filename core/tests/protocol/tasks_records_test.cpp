// The task-board, dependency, audit, hand-over, scope and active-task
// messages: what reads, what fails with which text, and what the writers
// produce.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/tasks.h"

#include "message_frames.h"

namespace corvanta::protocol {
namespace {

using namespace test;

// Pins how task messages are read and written, one table for each direction. Reading rows pair the
// data with "read" or an error text and go to expect_reading; writing rows pair the data with the
// data expected back and go to expect_writing. The array-form records are put together as strings
// first, so that rows can differ by a single value in length. This constant is a complete task
// with its keys already in written order, which lets one row use it as both input and expected
// output.
constexpr const char* kInfo = R"({"id":"t","project_id":"","title":"T","description":"","status":"pending",)"
                              R"("priority":"50","assignee":null,"created_at":"2025-03-01T09:30:00Z",)"
                              R"("updated_at":"2025-03-01T09:30:00.250Z"})";

// Status and priority travel as text here: new_status "unblocked" reads, and a priority fails as
// the number 5 but reads as "50". Times are parsed, so "x" for created_at is refused with the date
// parser's text, "premature end of input".
TEST(TasksMessages, ReadingTable) {
  // Eight values end at created_at, which leaves the required updated_at without a value.
  const std::string info8 = R"(["t","","T",null,"pending","50",null,"2025-03-01T09:30:00Z"])";
  // Nine values run from id to updated_at. That is the shortest array shown to read, because the
  // two places after it, depends_on and is_blocked, may be absent.
  const std::string info9 = R"(["t","","T",null,"pending","50",null,"2025-03-01T09:30:00Z","2025-03-01T09:30:00Z"])";
  // Place ten is depends_on and place eleven is is_blocked. An array carries no keys, so a change
  // in the order of the record's members would change what these values mean.
  const std::string info11 =
      R"(["t","","T",null,"pending","50",null,"2025-03-01T09:30:00Z","2025-03-01T09:30:00Z",["u"],true])";
  // The closing 1 is a twelfth value, one more than the record has places for.
  const std::string info12 =
      R"(["t","","T",null,"pending","50",null,"2025-03-01T09:30:00Z","2025-03-01T09:30:00Z",["u"],true,1])";
  // An audit entry needs all seven places in array form, with null for a value that is not there,
  // such as old_value here. The timestamp is a signed integer, so -1 reads.
  const std::string entry7 = R"(["a","t","dependency_added",null,"b","user",-1])";
  // The data itself must be an object, so GetTask with ["t"] fails, while records inside it, such
  // as a filter or a task, may also be arrays. TaskCreated exists as a response and as an event,
  // and just the event demands project_id. A repeated task_id is an error, an unknown key such as
  // note is ignored. Given {}, AddTaskDependency names task_id, the first of its two missing
  // fields. A null is reported as "unit value" where a string is expected, but as "null" where a
  // sequence is. 9223372036854775808 is 2^63, one above the largest i64.
  const ReadingCase cases[] = {
      // task board requests
      {"Request", "UpdateTask", R"({"task_id":"t"})", "read"},
      {"Request", "ListTasks", R"({})", "read"},
      {"Request", "ListTasks", R"({"filter":["pending",null,null]})", "read"},
      {"Request", "ListTasks", R"({"filter":["pending",null]})",
       "invalid length 2, expected struct TaskFilter with 3 elements"},
      {"Request", "ListTasks", R"({"filter":[null,null,null,null]})",
       "invalid length 4, expected 3 elements in sequence"},
      {"Request", "ListTasks", R"({"filter":"pending"})",
       R"(invalid type: string "pending", expected struct TaskFilter)"},
      {"Request", "CreateTask", R"({"project_id":"p"})", "missing field `title`"},
      {"Request", "CreateTask", R"({"project_id":"p","title":null})", "invalid type: unit value, expected a string"},
      {"Request", "CreateTask", R"({"project_id":"p","title":"a","priority":5})",
       "invalid type: integer `5`, expected a string"},
      {"Request", "GetTask", R"(["t"])", "invalid type: sequence, expected struct variant WsRequest::GetTask"},
      {"Request", "DeleteTask", R"({"task_id":"t","task_id":"t"})", "duplicate field `task_id`"},
      {"Response", "Task", std::string(R"({"task":)") + info9 + "}", "read"},
      {"Response", "Task", std::string(R"({"task":)") + info8 + "}",
       "invalid length 8, expected struct TaskInfo with 11 elements"},
      {"Response", "Task", std::string(R"({"task":)") + info11 + "}", "read"},
      {"Response", "Task", std::string(R"({"task":)") + info12 + "}",
       "invalid length 12, expected 11 elements in sequence"},
      {"Response", "Task", R"({"task":5})", "invalid type: integer `5`, expected struct TaskInfo"},
      {"Response", "TaskList", R"({"tasks":{}})", "invalid type: map, expected a sequence"},
      {"Response", "TaskList",
       R"({"tasks":[{"id":"t","project_id":"","title":"T","status":"s","priority":"1","created_at":"x","updated_at":"x"}]})",
       "premature end of input"},
      {"Response", "TaskCreated", R"({"task_id":"t","title":"T"})", "read"},
      {"Event", "TaskCreated", R"({"task_id":"t","title":"T"})", "missing field `project_id`"},
      {"Event", "TaskStatusChanged", R"({"task_id":"t","old_status":"blocked","new_status":"unblocked"})", "read"},
      {"Event", "TaskAssigned", R"({"task_id":"t","assignee":null})", "invalid type: unit value, expected a string"},
      // dependencies, audit, hand-overs, scope, active task
      {"Request", "AddTaskDependency", R"({"task_id":"a"})", "missing field `depends_on_task_id`"},
      {"Request", "AddTaskDependency", R"({})", "missing field `task_id`"},
      {"Request", "AddTaskDependency", R"(["a","b"])",
       "invalid type: sequence, expected struct variant WsRequest::AddTaskDependency"},
      {"Request", "RemoveTaskDependency", R"({"task_id":"a","depends_on_task_id":"b","note":[1,2]})", "read"},
      {"Request", "GetTaskAuditLog", R"({"task_id":"a","task_id":"a"})", "duplicate field `task_id`"},
      {"Request", "GetHandoverLog", R"({"task_id":null})", "invalid type: unit value, expected a string"},
      {"Request", "SetActiveTask", R"({"session_id":"s"})", "missing field `task_id`"},
      {"Request", "ClearActiveTask", R"(null)", "invalid type: null, expected struct variant WsRequest::ClearActiveTask"},
      {"Response", "TaskDependencies", R"({"task_id":"a","depends_on":[],"blocks":[],"is_blocked":"true"})",
       R"(invalid type: string "true", expected a boolean)"},
      {"Response", "TaskDependencies", R"({"task_id":"a","depends_on":[],"blocks":[],"is_blocked":false})", "read"},
      {"Response", "TaskAuditLog", std::string(R"({"task_id":"t","entries":[)") + entry7 + "]}", "read"},
      {"Response", "TaskAuditLog", R"({"task_id":"t","entries":[["a","t","x",null,null,null]]})",
       "invalid length 6, expected struct TaskAuditLogEntry with 7 elements"},
      {"Response", "TaskAuditLog", R"({"task_id":"t","entries":[{"id":"a","task_id":"t","action":"x","timestamp":1.5}]})",
       "invalid type: floating point `1.5`, expected i64"},
      {"Response", "TaskAuditLog",
       R"({"task_id":"t","entries":[{"id":"a","task_id":"t","action":"x","timestamp":9223372036854775808}]})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"Response", "TaskAuditLog", R"({"task_id":"t","entries":[5]})",
       "invalid type: integer `5`, expected struct TaskAuditLogEntry"},
      {"Response", "TaskAuditLog", R"({"task_id":"t","entries":{}})", "invalid type: map, expected a sequence"},
      {"Response", "HandoverLog", R"({"task_id":"t","entries":[1,"x",{"b":{"d":1,"c":2}}]})", "read"},
      {"Response", "HandoverLog", R"({"task_id":"t","entries":null})", "invalid type: null, expected a sequence"},
      {"Response", "TaskScopeUpdated", R"({"task_id":"t"})", "read"},
      {"Request", "UpdateTaskScope", R"({"task_id":"t","focus_paths":"src"})",
       R"(invalid type: string "src", expected a sequence)"},
      {"Event", "TaskDependencyUnblocked", R"({"task_id":"b","unblocked_by":"a","ready_to_spawn":false})", "read"},
      {"Event", "TaskDependencyUnblocked", R"({"task_id":"b","unblocked_by":"a"})", "missing field `ready_to_spawn`"},
  };
  expect_reading(cases);
}

// Null and empty stay apart on the way through. A filter of null is written as null, but {}
// becomes an object with three null members. In the same way focus_paths stays [] when it was sent
// empty and becomes null when it was left out.
TEST(TasksMessages, WritersGiveEveryKeyInOrder) {
  // Most optional members are written as null when absent, as assignee is, but depends_on and
  // is_blocked are left out of a task that does not have them. When both are present, depends_on
  // comes first, even if the input had them the other way round. For times, 11:30:00+02:00 becomes
  // 09:30:00Z with no fraction, .250 keeps three digits and .000001 keeps six.
  const WritingCase cases[] = {
      {"Request", "UpdateTask", R"({"task_id":"t"})",
       R"({"task_id":"t","title":null,"description":null,"status":null,"priority":null,"assignee":null})"},
      {"Request", "ListTasks", R"({"filter":null})", R"({"project_id":null,"filter":null})"},
      {"Request", "ListTasks", R"({"filter":{}})",
       R"({"project_id":null,"filter":{"status":null,"priority":null,"assignee":null}})"},
      {"Request", "ListTasks", R"({"filter":["pending",null,null]})",
       R"({"project_id":null,"filter":{"status":"pending","priority":null,"assignee":null}})"},
      {"Request", "RemoveTaskDependency", R"({"depends_on_task_id":"b","task_id":"a","note":[1,2]})",
       R"({"task_id":"a","depends_on_task_id":"b"})"},
      {"Request", "UpdateTaskScope", R"({"task_id":"t"})",
       R"({"task_id":"t","system_prompt":null,"focus_paths":null,"tools_allowed":null,"model_override":null})"},
      {"Request", "UpdateTaskScope", R"({"focus_paths":[],"task_id":"t","model_override":"m"})",
       R"({"task_id":"t","system_prompt":null,"focus_paths":[],"tools_allowed":null,"model_override":"m"})"},
      // times read with any offset are written in UTC with the fewest fraction digits
      {"Response", "Task",
       R"({"task":["t","","T",null,"done","7",null,"2025-03-01T11:30:00+02:00","2025-03-01T09:30:00.000001Z"]})",
       R"({"task":{"id":"t","project_id":"","title":"T","description":null,"status":"done","priority":"7",)"
       R"("assignee":null,"created_at":"2025-03-01T09:30:00Z","updated_at":"2025-03-01T09:30:00.000001Z"}})"},
      {"Response", "TaskList", std::string(R"({"tasks":[)") + kInfo + "]}", std::string(R"({"tasks":[)") + kInfo + "]}"},
      // what holds a task back travels with it when the daemon knows it
      {"Response", "Task",
       R"({"task":{"id":"t","project_id":"p","title":"T","description":null,"status":"pending","priority":"50",)"
       R"("assignee":null,"created_at":"2025-03-01T09:30:00Z","updated_at":"2025-03-01T09:30:00Z",)"
       R"("is_blocked":true,"depends_on":["u"]}})",
       R"({"task":{"id":"t","project_id":"p","title":"T","description":null,"status":"pending","priority":"50",)"
       R"("assignee":null,"created_at":"2025-03-01T09:30:00Z","updated_at":"2025-03-01T09:30:00Z",)"
       R"("depends_on":["u"],"is_blocked":true}})"},
      {"Response", "TaskAuditLog", R"({"task_id":"t","entries":[["a","t","x",null,"b","user",-1]]})",
       R"({"task_id":"t","entries":[{"id":"a","task_id":"t","action":"x","old_value":null,"new_value":"b",)"
       R"("actor":"user","timestamp":-1}]})"},
      {"Response", "TaskAuditLog", R"({"task_id":"t","entries":[]})", R"({"task_id":"t","entries":[]})"},
      // free hand-over entries: every object's keys in ascending byte order
      {"Response", "HandoverLog", R"({"task_id":"t","entries":[1,{"timestamp":"x","agent_id":"a","Z":{"d":1,"c":2}}]})",
       R"({"task_id":"t","entries":[1,{"Z":{"c":2,"d":1},"agent_id":"a","timestamp":"x"}]})"},
      {"Event", "TaskCreated", R"({"project_id":"p","title":"T","task_id":"t"})",
       R"({"task_id":"t","title":"T","project_id":"p"})"},
  };
  // The expected text of a new row follows the record's own member order, whatever order the input
  // has. Free JSON such as a hand-over entry is the exception, with its keys sorted by byte: "Z"
  // (90) comes before "agent_id" ('a' is 97), and the nested "c" before "d".
  expect_writing(cases);
}

}  // namespace
}  // namespace corvanta::protocol
