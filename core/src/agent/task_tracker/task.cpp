/*
 * Creates tasks with their starting values and turns them into JSON and back. Writing goes through
 * write_task_json, which checks the paths first; task_to_value builds on its text, so both outputs
 * come from one writer.
 */
#include "corvanta/agent/task_tracker/task.h"

#include "corvanta/crypto/crypto.h"
#include "corvanta/json/fields.h"
#include "corvanta/json/file.h"
#include "corvanta/json/parse.h"
#include "corvanta/text/utf8.h"

namespace corvanta::agent::task_tracker {

namespace {

// Native paths may hold any bytes, but JSON text must be Unicode, so paths are checked before
// writing.
bool paths_valid(const std::vector<TaskPath>& paths) {
  for (const auto& p : paths)
    if (!text::is_valid_utf8(p.native())) return false;
  return true;
}

}  // namespace

Task new_task() {
  Task t;
  t.id = crypto::new_uuid();
  t.phase = TaskPhase::Planning;
  t.agent = AgentRole::Coder;
  t.status = TaskStatus::Pending;
  t.priority = 1;
  t.created_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  t.quality_assurance.qa_status = QaStatus::NotStarted;
  t.crash_recovery.resume_strategy = ResumeStrategy::FromCheckpoint;
  t.max_attempts = 3;
  return t;
}

std::string write_task_json(const Task& task) {
  // The check covers the optional paths too, but only when they are set. It runs before any output
  // is built, so a bad path gives an exception and never partial JSON.
  const bool valid = paths_valid(task.files_to_work_on) && paths_valid(task.file_locations) &&
                     paths_valid(task.modified_files) &&
                     (!task.source_plan_path || text::is_valid_utf8(task.source_plan_path->native())) &&
                     (!task.test_requirements || paths_valid(task.test_requirements->test_files));
  if (!valid) throw TaskJsonError("path contains invalid UTF-8 characters");
  std::string out;
  write_task_object(out, task);
  return out;
}

json::Value task_to_value(const Task& task) {
  // The round trip through text lets the value follow the same field rules as the written file, at
  // the cost of a parse for each call.
  auto value = json::parse(write_task_json(task));
  // The writer's own output always reads back.
  if (!value.ok()) throw std::logic_error(value.error().to_string());
  return json::canonical(std::move(*value));
}

json::Result<Task> parse_task(std::string_view text) {
  return json::read_document(text, [](const json::Value& v) { return json::fields::read_or_throw(v, &read_task); });
}

}  // namespace corvanta::agent::task_tracker
