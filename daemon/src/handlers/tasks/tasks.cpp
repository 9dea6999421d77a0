// Single tasks: update_task, the records every change leaves, and the
// requests that read, create, change and delete a task.

#include "handlers/tasks/tasks.h"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <unordered_map>

#include "corvanta/crypto/crypto.h"
#include "corvanta/json/fields.h"
#include "corvanta/json/value.h"
#include "corvanta/log/log.h"
#include "corvanta/persistence/changelog.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/text/utf8.h"
#include "events/event_bus.h"
#include "handlers/mission_control/mission_control.h"
#include "handlers/tasks/internal.h"
#include "search/engine.h"
#include "state/daemon_state.h"
#include "state/task_board.h"

namespace corvanta::daemon::handlers::tasks {

namespace tt = agent::task_tracker;
using persistence::ChangelogEventType;
using protocol::WsResponse;

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::tasks"); }

namespace {

// Wall-clock milliseconds since the epoch, as audit entries carry them. index_task_for_search
// takes its own timestamp in seconds, so the two are not interchangeable.
std::int64_t now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The audit text of a status in UpdateTask: its display name in lower case.
std::string lower_display_name(TaskStatus status) {
  std::string s(tt::to_string(status));
  // std::tolower is undefined for negative values other than EOF, which a plain char may hold, so
  // each character goes in as unsigned char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The match is exact and case-sensitive: "done" and "completed" both give Completed, while "Done"
// gives nullopt. The second spellings are accepted on input only; answers and events use the names
// of status_wire_name.
std::optional<TaskStatus> status_from_request(std::string_view text) {
  if (text == "pending" || text == "todo") return TaskStatus::Pending;
  if (text == "in_progress" || text == "inprogress") return TaskStatus::InProgress;
  if (text == "review") return TaskStatus::Review;
  if (text == "completed" || text == "done") return TaskStatus::Completed;
  if (text == "failed") return TaskStatus::Failed;
  if (text == "skipped") return TaskStatus::Skipped;
  if (text == "blocked") return TaskStatus::Blocked;
  return std::nullopt;
}

// The status and priority texts a client may set a task to. Priority is the
// store's scale: a whole number from 0 to 255, the higher taken first.
std::optional<std::uint8_t> priority_from_request(std::string_view text) {
  // Parsed into a wide unsigned and narrowed only after the range check: "300" parses as 300 and
  // is refused, where a direct cast to eight bits would have made it 44.
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit and still reports success, so the end
  // must be the end of the text: "50x" parses 50 but is refused. A sign or a leading space fails
  // at once, "007" passes as 7, and a number too large for unsigned comes back as an error code.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

// The client's text as an error may quote it: cut, never raw bytes.
std::string quoted(std::string_view text) { return text::cut_outside_text(text, 64); }

WsResponse bad_priority(std::string_view text) {
  return protocol::error_response(
      400,
      fmt::format("Invalid priority \"{}\": a whole number from 0 to 255 (higher is taken first; 50 is the usual)",
                  quoted(text)),
      true);
}

WsResponse bad_status(std::string_view text) {
  return protocol::error_response(
      400,
      fmt::format("Invalid status \"{}\": one of pending, in_progress, review, completed, failed, skipped, blocked",
                  quoted(text)),
      true);
}

// Sets the kind alone; callers fill in the fields that belong to that kind before they log the
// event.
ChangelogEventType changelog_event(ChangelogEventType::Kind kind) {
  ChangelogEventType e;
  e.kind = kind;
  return e;
}

}  // namespace

// ---- update_task and the records -------------------------------------------

TaskUpdate update_task(const SqliteTaskStore& store, TaskLocks& locks, std::string_view task_id,
                       const TaskChange& change, const std::optional<std::string>& file_under) {
  const std::string id(task_id);
  // The task's lock is held from the read to the save. Without it, two updates of one task could
  // both read the old row, and the later save would wipe out the earlier change.
  TaskLocks::Guard guard = locks.lock(id);
  TaskUpdate out;
  std::optional<std::string> session;
  try {
    out.task = store.get_task(id);
    if (!out.task) {
      out.outcome = TaskUpdate::Outcome::not_found;
      return out;
    }
    session = store.get_task_session_id(id);
    // A session the store already has for the task wins; file_under is used when there is none, so
    // an update does not move a task out of its session.
    if (!session) session = file_under;
  } catch (const std::exception& e) {
    // get_task may have succeeded before get_task_session_id threw. The task is dropped here so
    // that a caller testing the result's task does not take a failed load for a loaded one.
    out.task.reset();
    out.outcome = TaskUpdate::Outcome::load_failed;
    out.error = e.what();
    return out;
  }
  // The change edits the copy in place while the lock is held, and returns false when there is
  // nothing to save. It runs outside both try blocks, so an exception it throws passes to the
  // caller, and the guard releases the lock on the way out.
  if (!change(*out.task)) {
    out.outcome = TaskUpdate::Outcome::unchanged;
    return out;
  }
  try {
    store.save_task(*out.task, session);
    out.outcome = TaskUpdate::Outcome::saved;
  } catch (const std::exception& e) {
    // The result keeps the edited task even though the save failed, so callers that need to know
    // what was stored must test the outcome and not just whether a task is present.
    out.outcome = TaskUpdate::Outcome::save_failed;
    out.error = e.what();
  }
  return out;
}

TaskUpdate update_task(DaemonState& state, std::string_view task_id, const TaskChange& change) {
  // A daemon without a store is reported as a failed load, which task_error turns into a 500 and
  // not into a 404.
  if (!state.task_store) return TaskUpdate{TaskUpdate::Outcome::load_failed, std::nullopt, kNoStore};
  return update_task(*state.task_store, *state.task_locks, task_id, change);
}

void log_task_audit(const SqliteTaskStore& store, const std::string& task_id, const std::string& action,
                    std::optional<std::string> old_value, std::optional<std::string> new_value,
                    std::optional<std::string> actor) {
  // Audit entries are written after the change itself has been stored. A failure here is therefore
  // logged and swallowed: the request has taken effect and must not be answered as an error.
  try {
    store.insert_audit_entry({crypto::new_uuid(), task_id, action, std::move(old_value), std::move(new_value),
                              std::move(actor), now_millis()});
  } catch (const std::exception& e) {
    lg().warn("Failed to log task audit entry: {}", e.what());
  }
}

void log_task_changelog(const persistence::ChangelogStore& store, const std::string& task_id,
                        std::optional<std::string> agent_id, ChangelogEventType event) {
  auto entry = persistence::changelog_entry_with_task_id(persistence::new_changelog_entry(std::move(event)), task_id);
  // The agent id is attached only when one is given; the requests in this file pass none, as their
  // changes come from the user.
  if (agent_id) entry = persistence::changelog_entry_with_agent_id(std::move(entry), *agent_id);
  try {
    store.insert(entry);
  } catch (const std::exception& e) {
    lg().warn("Failed to log changelog entry: {}", e.what());
  }
}

void log_task_changelog(DaemonState& state, const std::string& task_id, std::optional<std::string> agent_id,
                        ChangelogEventType event) {
  // The changelog is optional: without a store the event is dropped silently and the request goes
  // on.
  if (!state.changelog_store) return;
  log_task_changelog(*state.changelog_store, task_id, std::move(agent_id), std::move(event));
}

void publish(DaemonState& state, protocol::WsEvent event) {
  // Without an event bus the event is dropped, so callers need no check of their own.
  if (state.event_bus) state.event_bus->publish(std::move(event));
}

void publish_status_changed(DaemonState& state, const std::string& task_id, std::string old_status,
                            std::string new_status) {
  publish(state,
          protocol::WsEvent{{protocol::EventKind::TaskStatusChanged,
                             protocol::TaskStatusChangedData{task_id, std::move(old_status), std::move(new_status)}}});
}

// ---- conversions ------------------------------------------------------------

std::string_view status_wire_name(TaskStatus status) {
  // These are the names clients see in task infos, list filters and status events. The audit trail
  // uses the lower-cased display name instead, so a change to one set does not carry over to the
  // other. The return after the switch serves a value outside the enumeration.
  switch (status) {
    case TaskStatus::Pending: return "pending";
    case TaskStatus::InProgress: return "in_progress";
    case TaskStatus::Review: return "review";
    case TaskStatus::Completed: return "completed";
    case TaskStatus::Failed: return "failed";
    case TaskStatus::Skipped: return "skipped";
    case TaskStatus::Blocked: return "blocked";
  }
  return "pending";
}

std::string project_of(const Task& task) {
  const auto it = task.metadata.find(std::string(kProjectKey));
  // The project lives in the task's metadata, not in a field of its own. A missing key and a value
  // that is not a string both give an empty string, which means no project.
  return it != task.metadata.end() && it->second.is_string() ? it->second.as_string() : std::string();
}

protocol::TaskInfo task_info_from_task(const Task& task) {
  // Filled by position, so the order must follow the fields of TaskInfo. Status and priority go
  // out as text: an InProgress task of priority 50 gives "in_progress" and "50". A task with no
  // completion time sends its creation time in that place.
  return protocol::TaskInfo{task.id,
                            project_of(task),
                            task.title,
                            task.description,
                            std::string(status_wire_name(task.status)),
                            std::to_string(task.priority),
                            task.assigned_agent_id,
                            task.created_at,
                            task.completed_at.value_or(task.created_at),
                            std::nullopt,
                            std::nullopt};
}

protocol::TaskInfo task_info_from_task(const Task& task, bool is_blocked) {
  // The flag is passed in because callers work it out differently: handle_get_task asks the store
  // for each dependency, handle_list_tasks uses the listing it already holds.
  protocol::TaskInfo info = task_info_from_task(task);
  info.depends_on = task.depends_on;
  info.is_blocked = is_blocked;
  return info;
}

bool dependencies_completed(const SqliteTaskStore& store, const Task& task) {
  // A task with no dependencies passes at once. Only Completed counts: a dependency that is Failed
  // or Skipped, is gone or cannot be read keeps the task waiting. This reads the store and takes
  // no task lock, so it can be called from inside a change given to update_task.
  for (const std::string& dep : task.depends_on) {
    try {
      auto t = store.get_task(dep);
      if (!t || t->status != TaskStatus::Completed) return false;
    } catch (const std::exception&) {
      return false;
    }
  }
  return true;
}

void auto_unblock_dependents(DaemonState& state, const std::string& done_task_id,
                             const std::vector<std::string>& blocks) {
  // The dependents are re-read one by one, so done_task_id serves only the log line. The new state
  // of the finished task must already be in the store, as the check below looks there.
  if (!state.task_store) return;
  for (const std::string& id : blocks) {
    bool released = false;
    const TaskUpdate u = update_task(state, id, [&](Task& t) {
      // With dependencies A and B, the completion of A alone leaves the task as it is, since B
      // still fails the check; the completion of B then releases it. A task whose flag is already
      // clear is skipped, so calling this twice does not announce a release twice.
      if (!t.is_blocked || !dependencies_completed(*state.task_store, t)) return false;
      t.is_blocked = false;
      released = true;
      return true;
    });
    // The flag is set inside the change, so this also passes over tasks that were not found or
    // could not be loaded, for which the change did not run.
    if (!released) continue;
    lg().info("Auto-unblocked task {} (dependency {} completed)", id, done_task_id);
    if (u.outcome == TaskUpdate::Outcome::save_failed) lg().warn("Failed to save unblocked task {}: {}", id, u.error);
    // What changed is the is_blocked flag and not the task's status, so the event carries this
    // fixed pair of words and not two status names.
    publish_status_changed(state, id, "blocked", "unblocked");
    mission_control::release_agents_of_task(state, id, "Auto-released agent {} (task {} unblocked)");
  }
}

void index_task_for_search(DaemonState& state, const std::string& task_id, const std::string& title,
                           const std::string& description, std::optional<std::string> status) {
  // A shared_ptr of its own, copied again into the job below, keeps the engine alive until the
  // indexing has run, even if the state lets go of it first.
  std::shared_ptr<search::SearchEngine> engine = state.search_engine;
  if (!engine) {
    lg().debug("No search engine: task {} is not indexed", task_id);
    return;
  }
  search::SearchDocument doc;
  // The prefix is part of the document's identity: handle_delete_task builds the same "task:" id
  // to remove the entry, so both places must change together.
  doc.id = "task:" + task_id;
  doc.category = search::SearchCategory::task;
  doc.title = title;
  doc.body = description;
  doc.entity_id = task_id;
  doc.screen = "tasks";
  if (status) {
    std::string meta = R"({"status":)";
    json::fields::write_string(meta, *status);
    doc.metadata_json = meta + "}";
  }
  doc.timestamp =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  try {
    // Indexing runs on the blocking pool, so the request does not wait for it. The catch covers
    // handing over the job, not what index_document does later; a refused job costs only the
    // search entry.
    runtime::blocking_pool().submit([engine, doc = std::move(doc)] { engine->index_document(doc); });
  } catch (const std::exception& e) {
    lg().debug("Task {} is not indexed: {}", task_id, e.what());
  }
}

// ---- requests on single tasks ----------------------------------------------

TaskRead read_task(DaemonState& state, const std::string& task_id) {
  // Callers test the task alone: when it is empty, the error holds the finished answer. No lock is
  // taken here, so the task is a snapshot; a caller that acts on it, as the dependency handlers
  // do, must already hold the task's lock.
  TaskRead out;
  if (!state.task_store) {
    out.error = protocol::error_response(500, fmt::format("Failed to load task: {}", kNoStore), true);
    return out;
  }
  try {
    out.task = state.task_store->get_task(task_id);
    if (!out.task) out.error = protocol::error_response(404, fmt::format("Task {} not found", task_id), true);
  } catch (const std::exception& e) {
    out.error = protocol::error_response(500, fmt::format("Failed to load task: {}", e.what()), true);
  }
  return out;
}

WsResponse task_error(const TaskUpdate& u, const std::string& task_id, std::string_view save_failure) {
  // Meant for outcomes other than saved. The save_failure text is used only in the default branch;
  // the first two outcomes have wording of their own, the same as read_task gives.
  switch (u.outcome) {
    case TaskUpdate::Outcome::not_found:
      return protocol::error_response(404, fmt::format("Task {} not found", task_id), true);
    case TaskUpdate::Outcome::load_failed:
      return protocol::error_response(500, fmt::format("Failed to load task: {}", u.error), true);
    default: return protocol::error_response(500, fmt::format("{}: {}", save_failure, u.error), true);
  }
}

WsResponse handle_get_task(DaemonState& state, const std::string& task_id) {
  auto read = read_task(state, task_id);
  if (!read.task) return read.error;
  // The store can be dereferenced without a check because read_task returns no task when there is
  // no store. The flag is worked out anew from the dependencies and not taken from the stored
  // is_blocked.
  const bool blocked = !dependencies_completed(*state.task_store, *read.task);
  return WsResponse{{protocol::ResponseKind::Task, protocol::TaskData{task_info_from_task(*read.task, blocked)}}};
}

WsResponse handle_list_tasks(DaemonState& state, const protocol::ListTasksData& request) {
  if (!state.task_store) return protocol::error_response(500, fmt::format("Failed to list tasks: {}", kNoStore), true);
  std::vector<Task> tasks;
  try {
    tasks = state.task_store->list_tasks();
  } catch (const std::exception& e) {
    return protocol::error_response(500, fmt::format("Failed to list tasks: {}", e.what()), true);
  }
  // A task is blocked while one of its dependencies is not completed, or
  // cannot be read (the listing leaves unreadable rows out).
  std::unordered_map<std::string_view, TaskStatus> status_of;
  // The keys are views into the ids held by the tasks vector, so that vector must not be changed
  // or moved while the map is in use.
  for (const Task& t : tasks) status_of.emplace(t.id, t.status);
  // Answers from the listing, so a list costs one store read and not one more for each dependency.
  // Its rule must stay that of dependencies_completed, or a task would show as blocked in one view
  // and free in the other.
  auto blocked = [&](const Task& t) {
    return std::any_of(t.depends_on.begin(), t.depends_on.end(), [&](const std::string& dep) {
      const auto it = status_of.find(dep);
      return it == status_of.end() || it->second != TaskStatus::Completed;
    });
  };
  // An empty project_id, as no project_id, lists the tasks of every project.
  const std::string project = request.project_id.value_or("");
  protocol::TaskListData out;
  for (const Task& t : tasks) {
    // Once a project is named, tasks without one are left out too, as their project is the empty
    // string.
    if (!project.empty() && project_of(t) != project) continue;
    protocol::TaskInfo info = task_info_from_task(t, blocked(t));
    // Filters compare with the text that goes out, so a priority filter matches "50" and not
    // "050". The conditions given must all hold, and an absent one lets every task through.
    if (const auto& f = request.filter) {
      if (f->status && info.status != *f->status) continue;
      if (f->priority && info.priority != *f->priority) continue;
      if (f->assignee && info.assignee != f->assignee) continue;
    }
    out.tasks.push_back(std::move(info));
  }
  return WsResponse{{protocol::ResponseKind::TaskList, std::move(out)}};
}

WsResponse handle_create_task(DaemonState& state, const protocol::CreateTaskData& request) {
  if (!state.task_store) return protocol::error_response(500, fmt::format("Failed to create task: {}", kNoStore), true);
  // new_task supplies the id that the records, the index entry, the event and the answer below all
  // use.
  Task task = persistence::task_store::new_task();
  task.title = request.title;
  task.description = request.description.value_or("");
  task.phase = tt::TaskPhase::Implementation;
  task.agent = tt::AgentRole::Coder;
  task.status = TaskStatus::Pending;
  // Holds when the client names no priority, and is the value the refusal text calls usual.
  task.priority = 50;
  // a status or priority the client gives is the task's from the start;
  // one that names none is refused before anything is stored
  if (request.status) {
    const auto status = status_from_request(*request.status);
    if (!status) return bad_status(*request.status);
    task.status = *status;
  }
  if (request.priority) {
    const auto priority = priority_from_request(*request.priority);
    if (!priority) return bad_priority(*request.priority);
    task.priority = *priority;
  }
  if (!request.project_id.empty())
    task.metadata.insert_or_assign(std::string(kProjectKey), json::Value(request.project_id));
  try {
    // A task made by hand is saved under no session; update_task can file it under one later
    // through file_under.
    state.task_store->save_task(task, std::nullopt);
  } catch (const std::exception& e) {
    return protocol::error_response(500, fmt::format("Failed to create task: {}", e.what()), true);
  }
  lg().info("Created task: {}", task.id);
  // From here on the task is stored. The changelog, audit, index and event steps report it but
  // cannot fail the request, and they come after the save so that a failed creation leaves no
  // trace of a task.
  ChangelogEventType created = changelog_event(ChangelogEventType::Kind::TaskCreated);
  created.title = task.title;
  created.task_type = "manual";
  created.priority = task.priority;
  log_task_changelog(state, task.id, std::nullopt, std::move(created));
  log_task_audit(*state.task_store, task.id, "created", std::nullopt, lower_display_name(task.status), "user");
  index_task_for_search(state, task.id, task.title, task.description, std::nullopt);
  publish(state, protocol::WsEvent{{protocol::EventKind::TaskCreated,
                                    protocol::TaskCreatedData{task.id, task.title, request.project_id}}});
  return WsResponse{{protocol::ResponseKind::TaskCreated, protocol::TaskIdData{task.id}}};
}

WsResponse handle_update_task(DaemonState& state, const protocol::UpdateTaskData& request) {
  // a priority that is none is refused before the task is read or changed
  std::optional<std::uint8_t> priority;
  if (request.priority) {
    priority = priority_from_request(*request.priority);
    if (!priority) return bad_priority(*request.priority);
  }
  std::string old_status;
  TaskStatus old_member = TaskStatus::Pending;
  std::optional<std::string> old_assignee;
  std::uint8_t old_priority = 0;
  // The old values are taken inside the change, under the lock, so they are the ones this update
  // really replaces. Read beforehand, they could belong to a state another request has since
  // overwritten, and the audit would show a wrong transition.
  const TaskUpdate u = update_task(state, request.task_id, [&](Task& t) {
    old_status = tt::to_string(t.status);
    old_member = t.status;
    old_assignee = t.assigned_agent_id;
    old_priority = t.priority;
    if (priority) t.priority = *priority;
    if (request.title) t.title = *request.title;
    if (request.description) t.description = *request.description;
    if (request.assignee) t.assigned_agent_id = *request.assignee;
    if (request.status) {
      if (auto s = status_from_request(*request.status)) t.status = *s;
    }
    return true;
  });
  // The change returns true throughout, so what arrives here besides saved is not found, a failed
  // load or a failed save. Nothing below runs for those, and the task is present after this line.
  if (u.outcome != TaskUpdate::Outcome::saved) return task_error(u, request.task_id, "Failed to update task");
  const Task& t = *u.task;
  // Must follow the save, since the dependents' check reads this task's status from the store. It
  // runs on any saved update that leaves the task completed, even a new title; dependents already
  // released are then skipped.
  if (t.status == TaskStatus::Completed) auto_unblock_dependents(state, t.id, t.blocks);
  const std::string new_status(tt::to_string(t.status));
  if (new_status != old_status) {
    std::string old_text = old_status;
    std::transform(old_text.begin(), old_text.end(), old_text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string new_text = lower_display_name(t.status);
    // Only a completion gets an action of its own in the audit trail. A failure stays
    // "status_changed" there, and in the changelog it is a TaskCompleted event with success set to
    // false.
    std::string action = "status_changed";
    if (t.status == TaskStatus::Completed) {
      action = "completed";
      ChangelogEventType e = changelog_event(ChangelogEventType::Kind::TaskCompleted);
      e.success = true;
      e.summary = t.title;
      log_task_changelog(state, t.id, std::nullopt, std::move(e));
    } else if (t.status == TaskStatus::Failed) {
      ChangelogEventType e = changelog_event(ChangelogEventType::Kind::TaskCompleted);
      e.success = false;
      e.summary = "Task failed";
      log_task_changelog(state, t.id, std::nullopt, std::move(e));
    } else if (t.status == TaskStatus::InProgress) {
      ChangelogEventType e = changelog_event(ChangelogEventType::Kind::TaskProgress);
      e.progress_pct = 0;
      e.message = "Task started";
      log_task_changelog(state, t.id, std::nullopt, std::move(e));
    }
    log_task_audit(*state.task_store, t.id, action, old_text, new_text, "user");
    // boards in other windows move the card too
    publish_status_changed(state, t.id, std::string(status_wire_name(old_member)),
                           std::string(status_wire_name(t.status)));
  }
  // Sending the priority the task already has is saved like any update but leaves no audit entry:
  // 50 to 50 is silent, 50 to 80 records both numbers.
  if (priority && old_priority != t.priority)
    log_task_audit(*state.task_store, t.id, "priority_changed", std::to_string(old_priority),
                   std::to_string(t.priority), "user");
  // Old and new are compared as optionals, so a first assignment, from none to a name, counts as a
  // change. The same assignee sent again gives neither an audit entry nor an event.
  if (request.assignee && old_assignee != t.assigned_agent_id) {
    log_task_audit(*state.task_store, t.id, "assigned", old_assignee, t.assigned_agent_id, "user");
    publish(state, protocol::WsEvent{{protocol::EventKind::TaskAssigned,
                                      protocol::TaskAssignedData{t.id, t.assigned_agent_id.value_or("")}}});
  }
  // Re-indexed on each saved update, whichever fields changed, under the same document id as at
  // creation.
  index_task_for_search(state, t.id, t.title, t.description, new_status);
  return protocol::ok_response(fmt::format("Task {} updated", t.id));
}

WsResponse handle_update_task_scope(DaemonState& state, const protocol::UpdateTaskScopeData& request) {
  // Absent fields keep their values, and a given list replaces the old one whole: focus paths of
  // one entry leave the task with that one entry, however many it had.
  const TaskUpdate u = update_task(state, request.task_id, [&](Task& t) {
    if (request.system_prompt) t.agent_prompt = *request.system_prompt;
    if (request.focus_paths) t.files_to_work_on.assign(request.focus_paths->begin(), request.focus_paths->end());
    if (request.tools_allowed) t.allowed_tools = *request.tools_allowed;
    if (request.model_override) t.model_override = *request.model_override;
    return true;
  });
  if (u.outcome != TaskUpdate::Outcome::saved) return task_error(u, request.task_id, "Failed to update task");
  return protocol::ok_response(fmt::format("Task {} scope updated", request.task_id));
}

WsResponse handle_delete_task(DaemonState& state, const std::string& task_id) {
  if (!state.task_store) return protocol::error_response(500, fmt::format("Failed to delete task: {}", kNoStore), true);
  const SqliteTaskStore& store = *state.task_store;
  {
    // The lock covers the deletion alone, so an update of the same task either finishes before it
    // or finds no task. It is released at the end of the block, before the loop below locks the
    // other tasks one at a time.
    TaskLocks::Guard guard = state.task_locks->lock(task_id);
    try {
      if (!store.delete_task(task_id))
        return protocol::error_response(404, fmt::format("Task {} not found", task_id), true);
    } catch (const std::exception& e) {
      return protocol::error_response(500, fmt::format("Failed to delete task: {}", e.what()), true);
    }
  }
  lg().info("Deleted task: {}", task_id);
  // The tasks that named it drop it from their lists; those that waited on
  // it and now wait on nothing unfinished go ahead as after a completion.
  std::vector<Task> all;
  try {
    all = store.list_tasks();
  } catch (const std::exception& e) {
    // The deletion stands even if the listing fails. The vector is then empty, the clean-up below
    // finds nothing to do, and the request still answers that the task is deleted.
    lg().warn("Task {} deleted, but the tasks naming it were not read: {}", task_id, e.what());
  }
  std::vector<std::string> waiting;
  for (const Task& other : all) {
    // The listing only picks the candidates and may be out of date by the time each is handled;
    // update_task reads the task again under its lock before it is changed.
    const bool depends = std::find(other.depends_on.begin(), other.depends_on.end(), task_id) != other.depends_on.end();
    const bool blocks = std::find(other.blocks.begin(), other.blocks.end(), task_id) != other.blocks.end();
    if (!depends && !blocks) continue;
    const TaskUpdate u = update_task(state, other.id, [&](Task& t) {
      // Comparing the total length before and after tells whether anything was dropped: two
      // dependencies and one blocked task make 3, and losing one makes 2, so the task is saved. If
      // another request removed the id first, the total stays and no save is made.
      const auto before = t.depends_on.size() + t.blocks.size();
      std::erase(t.depends_on, task_id);
      std::erase(t.blocks, task_id);
      return t.depends_on.size() + t.blocks.size() != before;
    });
    if (u.outcome == TaskUpdate::Outcome::save_failed)
      lg().warn("Failed to drop deleted task {} from task {}: {}", task_id, other.id, u.error);
    // Only tasks that depended on the deleted one can be set free by its removal; those that
    // merely blocked it have nothing to gain.
    if (depends) waiting.push_back(other.id);
  }
  // Has to come after the lists are saved: a dependency missing from the store counts as
  // unfinished, so a task still naming the deleted one would stay blocked. That is also what
  // happens to a task whose save failed above.
  auto_unblock_dependents(state, task_id, waiting);
  if (auto engine = state.search_engine) {
    try {
      // The job owns its copy of the id and a share in the engine, as it may run after this
      // request has returned. Failure to queue it is ignored, since the task itself is already
      // gone.
      runtime::blocking_pool().submit([engine, id = "task:" + task_id] { engine->remove_document(id); });
    } catch (const std::exception&) {
    }
  }
  return protocol::ok_response(fmt::format("Task {} deleted", task_id));
}

}  // namespace corvanta::daemon::handlers::tasks
