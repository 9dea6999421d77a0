/*
 * Converts task timestamps and paths between their C++ types and JSON, reporting a bad value
 * through the shared failure record and leaving the output untouched.
 */
#include "corvanta/agent/task_tracker/task_values.h"

#include "corvanta/json/error.h"
#include "corvanta/json/fields.h"
#include "corvanta/text/rfc3339.h"

namespace corvanta::agent::task_tracker {

namespace fields = json::fields;

bool read_task_time(const json::Value& v, TaskTime& out, fields::Failure& f) {
  if (!v.is_string())
    return fields::fail_at(v, f, fields::field_invalid_type(v, "an RFC 3339 formatted date and time string"));
  auto t = text::parse_rfc3339(v.as_string());
  // A string that is not a date gets a different error from a value that is no string at all, so
  // the message shows which of the two went wrong.
  if (!t) {
    return fields::fail_at(v, f, json::invalid_value(json::describe(v), "an RFC 3339 formatted date and time string"));
  }
  out = *t;
  return true;
}

void write_task_time(std::string& out, TaskTime t) { fields::write_string(out, text::format_rfc3339(t)); }

bool read_task_path(const json::Value& v, TaskPath& out, fields::Failure& f) {
  if (!v.is_string()) return fields::fail_at(v, f, fields::field_invalid_type(v, "path string"));
  out = TaskPath(v.as_string());
  return true;
}

void write_task_path(std::string& out, const TaskPath& p) { fields::write_string(out, p.native()); }

}  // namespace corvanta::agent::task_tracker
