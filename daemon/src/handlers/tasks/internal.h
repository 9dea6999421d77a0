#pragma once
// What the task-board sources share and nobody else uses.

#include <optional>
#include <string>
#include <string_view>

#include "handlers/tasks/tasks.h"

namespace spdlog {
class logger;
}

namespace corvanta::daemon::handlers::tasks {

inline constexpr const char* kNoStore = "Task store not available";

spdlog::logger& lg();

void publish(DaemonState& state, protocol::WsEvent event);
void publish_status_changed(DaemonState& state, const std::string& task_id, std::string old_status,
                            std::string new_status);

// A task read for a request: the task, or the answer for an unknown id
// (404 "Task {} not found") or a failed read (500 "Failed to load task: {}").
struct TaskRead {
  std::optional<Task> task;
  protocol::WsResponse error;
};
TaskRead read_task(DaemonState& state, const std::string& task_id);

// The answer for an update_task that did not save: 404, 500 "Failed to load
// task: {}", or 500 "{save_failure}: {}".
protocol::WsResponse task_error(const TaskUpdate& u, const std::string& task_id, std::string_view save_failure);

}  // namespace corvanta::daemon::handlers::tasks
