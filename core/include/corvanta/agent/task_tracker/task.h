#pragma once
// Task: one unit of work on a run's task board (records generated from
// task_records.schema). A Task is a plain value: copies share nothing.

#include <stdexcept>
#include <string>
#include <string_view>

#include "corvanta/agent/task_tracker/task_records.h"
#include "corvanta/json/error.h"
#include "corvanta/json/value.h"

namespace corvanta::agent::task_tracker {

// The metadata key under which a task keeps the registered project it
// belongs to (the board of that project lists it).
inline constexpr std::string_view kProjectKey = "project_id";

// A fresh task: a new UUID, created now, Planning, Coder, Pending, priority
// 1, three attempts allowed, everything else empty.
Task new_task();

// Thrown by write_task_json for a path that is not valid UTF-8.
class TaskJsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// All 52 members in declared order, compact. Throws TaskJsonError "path
// contains invalid UTF-8 characters" and writes nothing for such a path.
std::string write_task_json(const Task& task);

// The same members as a free-form JSON value: sorted by name at every
// level, as generic JSON values are kept. Throws as write_task_json.
json::Value task_to_value(const Task& task);

// One task from the whole text (only blanks may follow).
json::Result<Task> parse_task(std::string_view text);

}  // namespace corvanta::agent::task_tracker
