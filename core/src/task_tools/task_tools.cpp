// task_create and task_update: the model's way to put work on the board and
// change it. The run's task store is the place of record; the tracker is the
// in-memory board of runs without a store.

#include "corvanta/agent/chat_orchestrator/task_tools.h"

#include <chrono>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "task_tools/task_args.h"
#include "agent/chat_orchestrator/tool_arms.h"
#include "corvanta/agent/chat_orchestrator/changelog_sender.h"
#include "corvanta/agent/chat_orchestrator/tool_channels.h"
#include "corvanta/crypto/crypto.h"
#include "corvanta/persistence/changelog.h"

namespace corvanta::agent::chat_orchestrator {

namespace asio = boost::asio;
using persistence::SqliteTaskStore;
using task_tracker::Task;
using task_tracker::TaskPhase;
using task_tracker::TaskStatus;

namespace task_tools {

namespace {

// Compares bytes exactly, so case and surrounding blanks matter: "Done" does not match "done".
bool one_of(std::string_view s, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (s == n) return true;
  }
  return false;
}

// Wall-clock milliseconds since the Unix epoch, used as the time of the audit entry.
std::int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The first `count` characters of UTF-8 text (whole characters).
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  // Each round takes one lead byte and then the continuation bytes (10xxxxxx) after it, so the cut
  // falls between characters. For "né" (6E C3 A9) a count of 1 ends at byte 1 and a count of 2 at
  // byte 3. A count beyond the text gives back the whole text.
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

// An empty list becomes an empty JSON array, so the changelog metadata keeps the key even when
// there is nothing under it.
json::Value string_array(const std::vector<std::string>& items) {
  json::Array a;
  for (const std::string& s : items) a.emplace_back(s);
  return json::Value(std::move(a));
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  return fmt::format("{}", fmt::join(items, sep));
}

}  // namespace

TaskStatus status_from_column(std::string_view column) {
  if (one_of(column, {"done", "complete", "completed"})) return TaskStatus::Completed;
  if (one_of(column, {"doing", "inprogress", "in_progress"})) return TaskStatus::InProgress;
  if (one_of(column, {"failed", "blocked"})) return TaskStatus::Failed;
  return TaskStatus::Pending;
}

// A lenient mapping like status_from_column: the default type "feature" and other unlisted words
// fall through to Implementation.
TaskPhase phase_from_task_type(std::string_view task_type) {
  if (one_of(task_type, {"plan", "planning", "research"})) return TaskPhase::Planning;
  if (one_of(task_type, {"test", "testing", "qa"})) return TaskPhase::Testing;
  if (one_of(task_type, {"review", "code-review"})) return TaskPhase::Review;
  if (one_of(task_type, {"done", "complete"})) return TaskPhase::Complete;
  return TaskPhase::Implementation;
}

asio::awaitable<ToolExecutionResult> task_create_tool(const RunState& state, const ToolArguments& args) {
  using namespace task_args;
  std::string id;
  // The presence of "task_id" decides which key is read. If it is there but yields no text, a
  // fresh UUID is used and "id" is not consulted.
  if (args.contains("task_id")) {
    id = text(args, "task_id").value_or(crypto::new_uuid());
  } else {
    id = text(args, "id").value_or(crypto::new_uuid());
  }
  const std::optional<std::string> title = text(args, "title");
  // The title is the one argument without a fallback, and a missing one is thrown rather than
  // returned as a refusal. This happens before anything is written.
  if (!title) throw std::runtime_error("task_create requires 'title' argument");
  const std::string description = text(args, "description").value_or("");
  const std::string instructions = text(args, "instructions").value_or("");
  const std::string column = text(args, "column").value_or("todo");
  const std::string task_type = text(args, "task_type").value_or("feature");
  // Keeps the low eight bits so the value fits the uint8_t field: 3 stays 3, and 256 becomes 0.
  // The mask works on the wider integer before the cast.
  const auto priority = static_cast<std::uint8_t>(integer(args, "priority").value_or(3) & 0xFF);
  const std::optional<std::string> parent = text(args, "parent_task_id");
  const std::optional<std::string> project_phase = text(args, "project_phase_id");
  const std::vector<std::string> criteria = list(args, "acceptance_criteria");
  const std::vector<std::string> depends_on = list(args, "depends_on");
  const std::vector<std::string> labels = list(args, "labels");

  Task task = task_tracker::new_task();
  task.id = id;
  task.title = *title;
  task.description = description;
  task.task_prompt = instructions;
  task.phase = phase_from_task_type(task_type);
  task.agent = task_tracker::AgentRole::Coder;
  task.status = status_from_column(column);
  task.priority = priority;
  task.created_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  task.depends_on = depends_on;
  // Blocking is derived from the dependency list alone, without looking up the state of those
  // tasks. Two ids give is_blocked = true and a count of 2; an empty list gives false and 0.
  task.is_blocked = !depends_on.empty();
  task.blocked_by_count = depends_on.size();
  task.parent_task_id = parent;
  task.is_subtask = parent.has_value();
  task.project_phase_id = project_phase;
  task.acceptance_criteria = criteria;
  task.labels = labels;
  // The same labels go into both fields, so a reader of either one sees them.
  task.tags = labels;
  // Comes after the fields are set and before the task is copied into the store operation or
  // handed to the tracker.
  file_under_project(state, task);

  // The reply is composed before any write, but it is returned only once a write has succeeded;
  // the refusals below discard it.
  std::string out =
      fmt::format("Created task successfully:\n- ID: {}\n- Title: {}\n- Column: {}\n- Type: {}\n- Priority: {}", id,
                  *title, column, task_type, priority);
  // Cut by characters, not bytes, so a long description in a non-Latin script still gives valid
  // UTF-8 in the reply.
  if (!description.empty()) out += fmt::format("\n- Description: {}", first_chars(description, 100));
  if (!instructions.empty()) out += fmt::format("\n- Instructions: {} chars", instructions.size());
  if (parent) out += fmt::format("\n- Parent task: {}", *parent);
  if (project_phase) out += fmt::format("\n- Phase: {}", *project_phase);
  if (!criteria.empty()) out += fmt::format("\n- Acceptance criteria: {} items", criteria.size());
  if (!depends_on.empty()) out += fmt::format("\n- Dependencies: {}", join(depends_on, ", "));
  if (!labels.empty()) out += fmt::format("\n- Labels: {}", join(labels, ", "));

  // With neither a store nor a tracker the call is refused, so the model is not told that a task
  // exists which nobody holds.
  if (!state.task_store && !state.task_tracker) {
    co_return arms::refused(
        "Task persistence is not available in this context. The orchestrator must create persisted tasks before "
        "delegating work.");
  }
  // An id already on the board is refused: saving would replace the stored
  // row and the tracker's record, so a model could overwrite any task.
  const std::string exists = fmt::format("Task '{}' already exists", id);
  // An early check against the tracker. The store is asked inside its own operation below, and
  // create_task may still reject an id that was taken after this point.
  if (state.task_tracker && state.task_tracker->tracker.get_task(id)) co_return arms::refused(exists);

  // Collects the names of the places that really took the task. It feeds the final message and
  // also tells the tracker branch whether the store already holds the task.
  std::vector<std::string> places;
  if (state.task_store) {
    // The lambda owns copies of the task and the session id, so it does not lean on this
    // coroutine's locals, and `task` stays intact for the tracker step.
    auto save = on_store(state.task_store, [task, session = state.session_id](const SqliteTaskStore& store) {
      // The lookup sits directly before the save within the same store operation. Returning false
      // means "id taken" and leaves the stored row untouched.
      if (store.get_task(task.id)) return false;
      store.save_task(task, session);
      // The task row is already saved here. Letting an audit failure escape would report a failed
      // creation for a task that exists, so it is logged and the operation still returns true.
      try {
        store.insert_audit_entry({crypto::new_uuid(), task.id, "task_created", std::nullopt, task.title,
                                  std::string("Orchestrator"), now_millis()});
      } catch (const std::exception& e) {
        task_log().warn("Audit entry for task {} not written: {}", task.id, e.what());
      }
      return true;
    });
    // Leaves before the tracker is touched, so an id refused by the store does not appear on the
    // in-memory board either.
    if (!co_await std::move(save)) co_return arms::refused(exists);
    task_log().info("Task {} created and persisted to SqliteTaskStore", id);
    places.emplace_back("SQLite task store");
  }
  if (state.task_tracker) {
    SharedTaskTracker& shared = *state.task_tracker;
    auto lock = shared.lock.lock();
    auto guard = co_await std::move(lock);
    // Carries the outcome out of the handler, so the guard can be released before deciding what to
    // answer.
    bool added = true;
    try {
      shared.tracker.create_task(task, "Orchestrator");
    } catch (const std::exception& e) {
      // another call took the id in between
      task_log().warn("Task {} not added to TaskTracker: {}", id, e.what());
      added = false;
    }
    // The lock covers just the insertion; building the reply and sending the changelog entry need
    // no access to the tracker.
    guard.release();
    // A tracker rejection is a refusal only when no store took the task. If the store saved it,
    // the call still succeeds and the reply names the store alone.
    if (!added && places.empty()) co_return arms::refused(exists);
    if (added) {
      places.emplace_back("task tracker");
      task_log().info("Task {} created and persisted to TaskTracker", id);
    }
  }
  // With both places the line ends in "SQLite task store and task tracker"; with one, just that
  // name appears.
  out += fmt::format("\n\n[PERSISTED] Task saved to {}.", join(places, " and "));

  // Reached only after at least one place accepted the task, so a refused creation leaves no
  // changelog entry.
  persistence::ChangelogEventType event;
  event.kind = persistence::ChangelogEventType::Kind::TaskCreated;
  event.title = *title;
  event.task_type = task_type;
  event.priority = priority;
  // The event type carries title, type and priority; the remaining details travel as metadata on
  // the entry.
  json::Object data;
  data.push_back({"column", json::Value(column), 0});
  data.push_back({"description", json::Value(description), 0});
  data.push_back({"depends_on", string_array(depends_on), 0});
  data.push_back({"labels", string_array(labels), 0});
  auto entry = persistence::changelog_entry_with_task_id(persistence::new_changelog_entry(std::move(event)), id);
  entry = persistence::changelog_entry_with_metadata(std::move(entry), json::Value(std::move(data)));
  tool_executor::emit_changelog_entry(state, std::move(entry));
  co_return arms::succeeded(std::move(out));
}

namespace {

// The field changes of task_update, applied to one record in order; each
// accepted change adds its line.
void apply_update_fields(Task& task, const ToolArguments& args, std::vector<std::string>& lines) {
  using namespace task_args;
  // An argument that yields no value leaves its field alone, so a partial update does not reset
  // the rest of the task.
  if (auto title = text(args, "title")) {
    task.title = *title;
    lines.push_back(fmt::format("title -> '{}'", *title));
  }
  if (auto column = text(args, "column")) {
    // The status goes through the lenient mapping, while the reported line repeats the model's own
    // word: "qa" is stored as Pending and shown as "column -> qa".
    task.status = status_from_column(*column);
    lines.push_back(fmt::format("column -> {}", *column));
  }
  if (auto test_status = text(args, "test_status")) {
    // Kept in the metadata map under its own key; a repeated update replaces the earlier value.
    task.metadata.insert_or_assign("test_status", json::Value(*test_status));
    lines.push_back(fmt::format("test_status -> {}", *test_status));
  }
  if (auto test_output = text(args, "test_output")) {
    // The size is read before the string is moved into the task, because a moved-from string no
    // longer has a dependable length. The notes below follow the same order.
    lines.push_back(fmt::format("test_output -> {} chars", test_output->size()));
    task.test_output = std::move(*test_output);
  }
  if (auto notes = text(args, "agent_notes")) {
    lines.push_back(fmt::format("agent_notes -> {} chars", notes->size()));
    task.agent_notes = std::move(*notes);
  }
  if (auto priority = integer(args, "priority")) {
    task.priority = static_cast<std::uint8_t>(*priority & 0xFF);
    lines.push_back(fmt::format("priority -> {}", *priority));
  }
  // The given files replace the recorded ones instead of being added to them. A count of zero
  // skips the block, so an empty array does not clear the record.
  if (const std::size_t n = array_size(args, "modified_files"); n > 0) {
    task.modified_files.clear();
    for (std::string& f : list(args, "modified_files")) task.modified_files.emplace_back(std::move(f));
    lines.push_back(fmt::format("modified_files -> {} files", n));
  }
}

// Picks the changelog event from the column word, not from the stored record. A failed or blocked
// task is also a TaskCompleted event, told apart by success = false.
persistence::ChangelogRecord update_entry(const ToolArguments& args, const std::string& id,
                                          const std::vector<std::string>& lines) {
  using Kind = persistence::ChangelogEventType::Kind;
  const std::optional<std::string> column = task_args::text(args, "column");
  const std::optional<std::string> notes = task_args::text(args, "agent_notes");
  persistence::ChangelogEventType event;
  // A view into `column`, valid as long as that local lives. The branches test `column` as well,
  // so a missing column goes to the last one.
  const std::string_view c = column ? std::string_view(*column) : std::string_view();
  if (column && one_of(c, {"done", "complete", "completed"})) {
    event.kind = Kind::TaskCompleted;
    event.success = true;
    // The agent's notes, when given, serve as the summary in place of the fixed sentence; the two
    // branches below do likewise.
    event.summary = notes.value_or("Task completed");
  } else if (column && one_of(c, {"failed", "blocked"})) {
    event.kind = Kind::TaskCompleted;
    event.success = false;
    event.summary = notes.value_or("Task failed or blocked");
  } else if (column && one_of(c, {"doing", "inprogress", "in_progress"})) {
    event.kind = Kind::TaskProgress;
    event.progress_pct = 50;
    event.message = notes.value_or("Task in progress");
  } else {
    event.kind = Kind::TaskProgress;
    event.progress_pct = 0;
    event.message = fmt::format("Task updated: {}", join(lines, ", "));
  }
  json::Object data;
  data.push_back({"updates", string_array(lines), 0});
  auto entry = persistence::changelog_entry_with_task_id(persistence::new_changelog_entry(std::move(event)), id);
  return persistence::changelog_entry_with_metadata(std::move(entry), json::Value(std::move(data)));
}

// What the store path of task_update gives back.
struct StoreUpdate {
  // Tells an unknown id apart from a known one whose update produced no lines; both would
  // otherwise come back as an empty list.
  bool found = false;
  std::vector<std::string> lines;
};

}  // namespace

asio::awaitable<ToolExecutionResult> task_update_tool(const RunState& state, const ToolArguments& args) {
  using namespace task_args;
  const std::optional<std::string> id = text(args, "task_id");
  if (!id) throw std::runtime_error("task_update requires 'task_id' argument");
  const std::vector<std::string> add = list(args, "add_dependencies");
  const std::vector<std::string> remove = list(args, "remove_dependencies");

  std::vector<std::string> lines;
  // Stays empty when neither a store nor a tracker took the change; the closing message tests this
  // to choose between the warning and the persisted note.
  std::string place;
  // The store has precedence: when there is one, the tracker branch is not entered. Creation
  // differs, as it writes to both.
  if (state.task_store) {
    // Arguments and lists are captured by value, so the operation works on its own copies rather
    // than on references into the coroutine.
    auto run = on_store(
        state.task_store, [session = state.session_id, id = *id, args, add, remove](const SqliteTaskStore& store) {
          StoreUpdate r;
          {
            // Held over read, change and write, so two updates that take the same lock cannot
            // overwrite each other's fields. The inner braces drop it before the dependency calls
            // below.
            const auto held = store.locks()->lock(id);
            std::optional<Task> task = store.get_task(id);
            // Returns with found still false, which the caller turns into a refusal; nothing has
            // been saved by then.
            if (!task) return r;
            r.found = true;
            apply_update_fields(*task, args, r.lines);
            store.save_task(*task, filing_session(store, session, id));
          }
          std::size_t added = 0;
          for (const std::string& dep : add) {
            try {
              // a dependency must name a task on the board: one that never
              // completes would hold this task back for good
              if (dep != id && !store.get_task(dep)) throw persistence::error_task_not_found(dep);
              store.add_task_dependency(id, dep);
              ++added;
            } catch (const std::exception& e) {
              // One bad dependency becomes a line in the reply and the loop goes on with the next,
              // so field changes and good dependencies are kept.
              r.lines.push_back(fmt::format("dependency error: add {} -> {} ({})", id, dep, e.what()));
            }
          }
          if (added > 0) r.lines.push_back(fmt::format("added {} dependencies", added));
          std::size_t removed = 0;
          for (const std::string& dep : remove) {
            try {
              store.remove_task_dependency(id, dep);
              ++removed;
            } catch (const std::exception& e) {
              r.lines.push_back(fmt::format("dependency error: remove {} -> {} ({})", id, dep, e.what()));
            }
          }
          if (removed > 0) r.lines.push_back(fmt::format("removed {} dependencies", removed));
          return r;
        });
    StoreUpdate r = co_await std::move(run);
    // Checked before the lines are used and before the changelog is written, so an unknown id
    // leaves no entry.
    if (!r.found) co_return arms::refused(fmt::format("Task '{}' not found in task store", *id));
    lines = std::move(r.lines);
    place = "SQLite task store";
    task_log().info("Task {} updated in SqliteTaskStore", *id);
  } else if (state.task_tracker) {
    SharedTaskTracker& shared = *state.task_tracker;
    {
      // The scope ends this guard's life before the same lock is requested again for the
      // dependencies.
      auto lock = shared.lock.lock();
      auto guard = co_await std::move(lock);
      // The callback captures by reference and fills `lines` directly, so it must run before
      // update_task returns.
      const bool found = shared.tracker.update_task(*id, [&](Task& task) { apply_update_fields(task, args, lines); });
      if (!found) co_return arms::refused(fmt::format("Task '{}' not found in TaskTracker", *id));
    }
    task_log().info("Task {} updated in TaskTracker", *id);
    auto lock = shared.lock.lock();
    auto guard = co_await std::move(lock);
    // Failures are gathered here and joined into a single "dependency errors" line after the
    // counts, whereas the store path reports one line per failure.
    std::vector<std::string> errors;
    std::size_t added = 0;
    for (const std::string& dep : add) {
      try {
        shared.tracker.add_dependency(*id, dep);
        ++added;
      } catch (const std::exception& e) {
        task_log().warn("Failed to add dependency {} -> {}: {}", *id, dep, e.what());
        errors.push_back(fmt::format("add {} -> {}: {}", *id, dep, e.what()));
      }
    }
    if (added > 0) lines.push_back(fmt::format("added {} dependencies", added));
    std::size_t removed = 0;
    for (const std::string& dep : remove) {
      try {
        shared.tracker.remove_dependency(*id, dep);
        ++removed;
      } catch (const std::exception& e) {
        task_log().warn("Failed to remove dependency {} -> {}: {}", *id, dep, e.what());
        errors.push_back(fmt::format("remove {} -> {}: {}", *id, dep, e.what()));
      }
    }
    if (removed > 0) lines.push_back(fmt::format("removed {} dependencies", removed));
    if (!errors.empty()) lines.push_back(fmt::format("dependency errors: {}", join(errors, ", ")));
    place = "task tracker";
  } else {
    // A throwaway task lets the same function produce the change lines although there is no record
    // to change.
    Task scratch;
    std::vector<std::string> field_lines;
    apply_update_fields(scratch, args, field_lines);
    // the same lines, with the file list last as the description of what
    // would have changed
    for (std::string& l : field_lines) {
      if (!l.starts_with("modified_files")) lines.push_back(std::move(l));
    }
    // Counts what was asked for; no dependency is looked up or changed in this branch.
    if (array_size(args, "add_dependencies") > 0) {
      lines.push_back(fmt::format("add {} dependencies", array_size(args, "add_dependencies")));
    }
    if (array_size(args, "remove_dependencies") > 0) {
      lines.push_back(fmt::format("remove {} dependencies", array_size(args, "remove_dependencies")));
    }
    if (const std::size_t n = array_size(args, "modified_files"); n > 0) {
      lines.push_back(fmt::format("modified_files -> {} files", n));
    }
  }

  // An update that produced no line is refused instead of being reported as an empty success, and
  // no changelog entry is sent.
  if (lines.empty()) co_return arms::refused("No updates provided");
  std::vector<std::string> rendered;
  rendered.reserve(lines.size());
  for (const std::string& l : lines) rendered.push_back("  - " + l);
  std::string out = fmt::format("Updated task {}:\n{}", *id, join(rendered, "\n"));
  if (place.empty()) {
    out += "\n\n[WARNING] TaskTracker not connected. Changes not persisted.";
  } else {
    out += fmt::format("\n\n[PERSISTED] Changes saved to {}.", place);
  }
  // Sent for unpersisted updates too. It takes the plain lines, not the indented ones rendered for
  // the reply.
  tool_executor::emit_changelog_entry(state, update_entry(args, *id, lines));
  co_return arms::succeeded(std::move(out));
}

}  // namespace task_tools

namespace tool_executor {

// The changelog is best effort: without a sender the entry is dropped silently, and a failed send
// is only logged, so the tool's own result does not depend on it.
void emit_changelog_entry(const RunState& state, persistence::ChangelogRecord entry) {
  if (!state.changelog_sender) return;
  // Entries of runs without a session go out without a session id.
  if (state.session_id) entry = persistence::changelog_entry_with_session_id(std::move(entry), *state.session_id);
  if (!state.changelog_sender->sender.send(std::move(entry))) {
    task_args::executor_log().warn("Failed to emit changelog entry: {}", "channel closed");
  }
}

}  // namespace tool_executor
}  // namespace corvanta::agent::chat_orchestrator
