// What an agent's reports do to its task: the four callbacks the
// supervisors call before they send the report's event.

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <chrono>
#include <cmath>
#include <functional>

#include "corvanta/crypto/crypto.h"

#include "corvanta/persistence/changelog.h"
#include "handlers/tasks/internal.h"
#include "handlers/tasks/tasks.h"
#include "state/daemon_state.h"
#include "state/task_board.h"

namespace corvanta::daemon::handlers::tasks {

using persistence::ChangelogEventType;

namespace {

std::int64_t now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool is_final(TaskStatus s) {
  return s == TaskStatus::Completed || s == TaskStatus::Failed || s == TaskStatus::Skipped;
}

ChangelogEventType progress_event(std::uint8_t pct, std::string message) {
  ChangelogEventType e;
  e.kind = ChangelogEventType::Kind::TaskProgress;
  e.progress_pct = pct;
  e.message = std::move(message);
  return e;
}

ChangelogEventType completed_event(bool success, std::string summary) {
  ChangelogEventType e;
  e.kind = ChangelogEventType::Kind::TaskCompleted;
  e.success = success;
  e.summary = std::move(summary);
  return e;
}

// The texts of one callback's warnings.
struct Texts {
  const char* save;
  const char* audit;
  const char* changelog;
};

// Applies `change` unless the task has already ended; whether the task is
// in the store (its rows are written only then).
bool change_task(const TaskRecords& r, const std::string& task_id, const Texts& texts,
                 const std::function<void(Task&)>& change) {
  if (!r.tasks || !r.locks) return false;
  const TaskUpdate u = update_task(*r.tasks, *r.locks, task_id, [&](Task& t) {
    // an ended task stays ended: a late or repeated report is only recorded
    if (is_final(t.status)) return false;
    change(t);
    return true;
  });
  switch (u.outcome) {
    case TaskUpdate::Outcome::saved:
    case TaskUpdate::Outcome::unchanged: return true;
    case TaskUpdate::Outcome::save_failed: lg().warn(fmt::runtime(texts.save), task_id, u.error); return true;
    case TaskUpdate::Outcome::load_failed: lg().warn(fmt::runtime(texts.save), task_id, u.error); return false;
    case TaskUpdate::Outcome::not_found: break;
  }
  lg().debug("Agent report for task {} not recorded: no such task", task_id);
  return false;
}

void write_rows(const TaskRecords& r, const std::string& task_id, const std::string& agent_id, const Texts& texts,
                const std::string& action, std::string value, ChangelogEventType event) {
  if (r.tasks) {
    try {
      r.tasks->insert_audit_entry(
          {crypto::new_uuid(), task_id, action, std::nullopt, std::move(value), agent_id, now_millis()});
    } catch (const std::exception& e) {
      lg().warn(fmt::runtime(texts.audit), task_id, e.what());
    }
  }
  if (r.changelog) {
    auto entry = persistence::changelog_entry_with_agent_id(
        persistence::changelog_entry_with_task_id(persistence::new_changelog_entry(std::move(event)), task_id),
        agent_id);
    try {
      r.changelog->insert(entry);
    } catch (const std::exception& e) {
      lg().warn(fmt::runtime(texts.changelog), task_id, e.what());
    }
  }
}

}  // namespace

TaskRecords task_records(const DaemonState& state) {
  return TaskRecords{state.task_store, state.changelog_store, state.task_locks};
}

std::uint8_t progress_pct(std::optional<float> percent) {
  if (!percent || std::isnan(*percent)) return 0;
  const double rounded = std::round(static_cast<double>(*percent));  // halves away from zero
  if (rounded <= 0) return 0;
  if (rounded >= 255) return 255;
  return static_cast<std::uint8_t>(rounded);
}

void on_agent_progress(const TaskRecords& records, const std::string& task_id, const std::string& agent_id,
                       const std::string& message, std::optional<float> percent) {
  static constexpr Texts texts{"Failed to save task progress for {}: {}", "Failed to log task progress audit for {}: {}",
                               "Failed to log task progress changelog for {}: {}"};
  if (!change_task(records, task_id, texts, [&](Task& t) {
        t.status = TaskStatus::InProgress;
        t.assigned_agent_id = agent_id;
        t.agent_notes = message;
      })) {
    return;
  }
  write_rows(records, task_id, agent_id, texts, "agent_progress", message,
             progress_event(progress_pct(percent), message));
}

void on_agent_blocked(const TaskRecords& records, const std::string& task_id, const std::string& agent_id,
                      const std::string& reason) {
  static constexpr Texts texts{"Failed to save blocked task {}: {}", "Failed to log task blocked audit for {}: {}",
                               "Failed to log task blocked changelog for {}: {}"};
  if (!change_task(records, task_id, texts, [&](Task& t) {
        t.status = TaskStatus::Blocked;
        t.assigned_agent_id = agent_id;
        t.agent_notes = reason;
      })) {
    return;
  }
  // a blocked agent has not finished: progress, not a failed completion
  write_rows(records, task_id, agent_id, texts, "agent_blocked", reason,
             progress_event(0, fmt::format("Blocked: {}", reason)));
}

void on_agent_completed(const TaskRecords& records, const std::string& task_id, const std::string& agent_id,
                        const std::string& summary, const std::vector<std::string>& artifacts, bool failed) {
  static constexpr Texts texts{"Failed to save completed task {}: {}", "Failed to log task complete audit for {}: {}",
                               "Failed to log task complete changelog for {}: {}"};
  if (!change_task(records, task_id, texts, [&](Task& t) {
        t.status = failed ? TaskStatus::Failed : TaskStatus::Completed;
        t.assigned_agent_id = agent_id;
        t.agent_notes = summary;
        if (!artifacts.empty()) t.modified_files.assign(artifacts.begin(), artifacts.end());
      })) {
    return;
  }
  write_rows(records, task_id, agent_id, texts, "agent_completed", summary, completed_event(!failed, summary));
}

void on_agent_request_approval(const TaskRecords& records, const std::string& task_id, const std::string& agent_id,
                               const std::string& action, const std::string& description) {
  static constexpr Texts texts{"", "Failed to log approval request audit for {}: {}",
                               "Failed to log approval request changelog for {}: {}"};
  // the task is left as it is; only whether it exists matters (the rows of
  // a task the store does not hold are refused)
  if (!records.tasks) return;
  try {
    if (!records.tasks->get_task(task_id)) {
      lg().debug("Approval request for task {} not recorded: no such task", task_id);
      return;
    }
  } catch (const std::exception& e) {
    lg().warn("Failed to log approval request audit for {}: {}", task_id, e.what());
    return;
  }
  write_rows(records, task_id, agent_id, texts, "agent_request_approval", fmt::format("{}: {}", action, description),
             progress_event(0, fmt::format("Approval requested for {}", action)));
}

}  // namespace corvanta::daemon::handlers::tasks
