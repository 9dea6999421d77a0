// The task tools on a real orchestration database made by the migrations,
// with a tracker and a changelog channel, and without them.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <SQLiteCpp/Database.h>

#include <algorithm>

#include "../agent/chat_orchestrator/tool_fixture.h"
#include "corvanta/agent/chat_orchestrator/task_tools.h"
#include "corvanta/agent/chat_orchestrator/changelog_sender.h"
#include "corvanta/agent/chat_orchestrator/tool_channels.h"
#include "corvanta/json/write.h"
#include "corvanta/persistence/changelog.h"
#include "corvanta/persistence/orchestration_db.h"
#include "corvanta/persistence/task_store.h"

namespace corvanta::agent::chat_orchestrator {
namespace {

using persistence::ChangelogRecord;
using persistence::SqliteTaskStore;
using task_tracker::Task;
using task_tracker::TaskStatus;
using Kind = persistence::ChangelogEventType::Kind;
using testing::make_call;

json::Value strings(std::initializer_list<const char*> items) {
  json::Array a;
  for (const char* s : items) a.emplace_back(s);
  return json::Value(std::move(a));
}

class TaskToolsTest : public testing::ToolTest {
 protected:
  TaskToolsTest() : db_(open_db()) {
    persistence::migrate_orchestration_db(db_);
    store_ = std::make_shared<SqliteTaskStore>(db_);
    auto [tx, rx] = runtime::make_unbounded_queue<ChangelogRecord>();
    changelog_rx_.emplace(std::move(rx));
    changelog_ = std::make_shared<ChangelogSender>(ChangelogSender{std::move(tx)});
    tracker_ = std::make_shared<SharedTaskTracker>();
  }

  persistence::OrchestrationDb open_db() {
    persistence::OrchestrationDbConfig config;
    config.db_path = tmp_.path() / "orchestration.db";
    config.connection_timeout_secs = 5;
    config.max_connections = 4;
    return persistence::open_orchestration_db(config);
  }

  void with_store() { state_.task_store = store_; }
  void with_tracker() { state_.task_tracker = tracker_; }
  void with_changelog() { state_.changelog_sender = changelog_; }

  std::vector<ChangelogRecord> drained() {
    std::vector<ChangelogRecord> out;
    while (auto r = changelog_rx_->try_recv()) out.push_back(std::move(*r.value));
    return out;
  }
  Task stored(const std::string& id) {
    auto t = store_->get_task(id);
    EXPECT_TRUE(t) << id;
    return t.value_or(Task{});
  }
  std::string ok(ToolCall call) {
    ToolExecutionResult r = result(call);
    EXPECT_TRUE(r.success) << call.name << ": " << r.error.value_or("");
    return r.output;
  }
  std::string refused(ToolCall call) {
    ToolExecutionResult r = result(call);
    EXPECT_FALSE(r.success) << call.name << ": " << r.output;
    return r.error.value_or("");
  }

  persistence::OrchestrationDb db_;
  std::shared_ptr<SqliteTaskStore> store_;
  std::optional<runtime::QueueReceiver<ChangelogRecord>> changelog_rx_;
  std::shared_ptr<ChangelogSender> changelog_;
  std::shared_ptr<SharedTaskTracker> tracker_;
};

TEST_F(TaskToolsTest, BoardScenarioOnStoreTrackerAndChangelog) {
  with_store();
  with_tracker();
  with_changelog();
  state_.session_id = "chat-1";

  // create, with what the store keeps read back
  EXPECT_EQ(ok(make_call("task_create", {{"task_id", "T-1"},
                                         {"title", "Build parser"},
                                         {"description", "Parse the config"},
                                         {"instructions", "abcd\xc3\xa9"},
                                         {"priority", 300u},
                                         {"labels", json::Value(json::Array{"ui", 1u, nullptr, "api"})},
                                         {"acceptance_criteria", strings({"parses", "fails cleanly"})}})),
            "Created task successfully:\n- ID: T-1\n- Title: Build parser\n- Column: todo\n- Type: feature\n- "
            "Priority: 44\n- Description: Parse the config\n- Instructions: 6 chars\n- Acceptance criteria: 2 items\n- "
            "Labels: ui, api\n\n[PERSISTED] Task saved to SQLite task store and task tracker.");
  Task t1 = stored("T-1");
  EXPECT_EQ(t1.priority, 44);
  EXPECT_EQ(t1.task_prompt, "abcd\xc3\xa9");
  EXPECT_EQ(t1.acceptance_criteria, (std::vector<std::string>{"parses", "fails cleanly"}));
  EXPECT_EQ(t1.tags, (std::vector<std::string>{"ui", "api"}));
  EXPECT_EQ(t1.phase, task_tracker::TaskPhase::Implementation);
  EXPECT_TRUE(tracker_->tracker.get_task("T-1"));
  auto audit = store_->list_audit_entries("T-1");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].action, "task_created");
  EXPECT_EQ(audit[0].new_value, "Build parser");
  EXPECT_EQ(audit[0].actor, "Orchestrator");
  auto created = drained();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].event.kind, Kind::TaskCreated);
  EXPECT_EQ(created[0].event.task_type, "feature");
  EXPECT_EQ(created[0].event.priority, 44);
  EXPECT_EQ(created[0].task_id, "T-1");
  EXPECT_EQ(created[0].session_id, "chat-1");
  EXPECT_EQ(json::to_string(created[0].metadata),
            R"({"column":"todo","description":"Parse the config","depends_on":[],"labels":["ui","api"]})");
  // the entry is one the changelog stores
  persistence::insert_changelog_entry(db_, created[0]);
  EXPECT_EQ(persistence::list_changelog_entries(db_, -1).size(), 1u);

  // a duplicate id is refused and overwrites nothing
  EXPECT_EQ(refused(make_call("task_create", {{"task_id", "T-1"}, {"title", "Other"}})), "Task 'T-1' already exists");
  EXPECT_EQ(stored("T-1").title, "Build parser");
  EXPECT_TRUE(drained().empty());

  ok(make_call("task_create", {{"id", "T-2"}, {"title", "Wire parser"}, {"depends_on", strings({"T-1"})}}));
  ok(make_call("task_create", {{"task_id", "T-3"}, {"title", "Docs"}, {"priority", 1u}, {"task_type", "research"}}));
  EXPECT_TRUE(stored("T-2").is_blocked);
  drained();

  // update: done with agent notes and modified files, read back
  EXPECT_EQ(ok(make_call("update_task", {{"task_id", "T-1"},
                                         {"column", "done"},
                                         {"agent_notes", "all good"},
                                         {"test_status", "passed"},
                                         {"modified_files", json::Value(json::Array{"a.rs", 3u, "b.rs"})}})),
            "Updated task T-1:\n  - column -> done\n  - test_status -> passed\n  - agent_notes -> 8 chars\n  - "
            "modified_files -> 3 files\n\n[PERSISTED] Changes saved to SQLite task store.");
  t1 = stored("T-1");
  EXPECT_EQ(t1.status, TaskStatus::Completed);
  EXPECT_EQ(t1.agent_notes, "all good");
  EXPECT_EQ(t1.modified_files, (std::vector<std::filesystem::path>{"a.rs", "b.rs"}));
  EXPECT_EQ(json::to_string(t1.metadata.at("test_status")), "\"passed\"");
  auto updated = drained();
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].event.kind, Kind::TaskCompleted);
  EXPECT_TRUE(updated[0].event.success);
  EXPECT_EQ(updated[0].event.summary, "all good");
  // the tracker's copy is not the place of record when a store is present
  EXPECT_EQ(tracker_->tracker.get_task("T-1")->status, TaskStatus::Pending);

  // listings: store order (priority, then age), markers, filters, progress
  EXPECT_EQ(ok(make_call("task_list")),
            "Task list (3 tasks found):\nFilters: none\n\n[x] T-1 - Build parser [P44]\n[ ] T-2 - Wire parser [P3] "
            "(depends on: T-1)\n[ ] T-3 - Docs [P1]\n\nProgress: 1/3 tasks completed");
  struct Filter {
    json::Object args;
    std::string expected_head;
    std::vector<std::string> ids;
  };
  const std::vector<Filter> filters = {
      {{{"column", "done"}}, "Task list (1 tasks found):\nFilters: column=done\n\n", {"T-1"}},
      {{{"column", "Doing"}}, "Task list (3 tasks found):\nFilters: column=Doing\n\n", {"T-1", "T-2", "T-3"}},
      {{{"column", "backlog"}}, "Task list (2 tasks found):\nFilters: column=backlog\n\n", {"T-2", "T-3"}},
      {{{"only_blocked", true}, {"only_ready", true}},
       "Task list (1 tasks found):\nFilters: only_blocked, only_ready\n\n",
       {"T-2"}},
      {{{"only_ready", true}}, "Task list (1 tasks found):\nFilters: only_ready\n\n", {"T-3"}},
      {{{"phase_id", "PLANNING"}}, "Task list (1 tasks found):\nFilters: phase=PLANNING\n\n", {"T-3"}},
      {{{"limit", 0u}}, "Task list (0 tasks found):\nFilters: none\n\nNo tasks found matching the criteria.\n", {}},
      {{{"limit", 1u}}, "Task list (1 tasks found):\nFilters: none\n\n", {"T-1"}},
  };
  for (const Filter& f : filters) {
    const std::string out = ok(make_call("task_list", f.args));
    EXPECT_TRUE(out.starts_with(f.expected_head)) << out;
    for (const char* id : {"T-1", "T-2", "T-3"}) {
      const bool listed = std::find(f.ids.begin(), f.ids.end(), id) != f.ids.end();
      EXPECT_EQ(out.find(std::string(" ") + id + " - ") != std::string::npos, listed) << f.expected_head << id;
    }
  }

  // dependencies through task_update: a self-dependency and an unknown id
  // become change lines, the rest is applied
  EXPECT_EQ(ok(make_call("task_update", {{"task_id", "T-3"},
                                         {"add_dependencies", strings({"T-3", "nope", "T-1"})},
                                         {"remove_dependencies", strings({"T-9"})}})),
            "Updated task T-3:\n  - dependency error: add T-3 -> T-3 ([3005] Task cannot depend on itself)\n  - "
            "dependency error: add T-3 -> nope ([3001] Task not found: nope)\n  - added 1 dependencies\n  - removed 1 "
            "dependencies\n\n[PERSISTED] Changes saved to SQLite task store.");
  EXPECT_EQ(stored("T-3").depends_on, (std::vector<std::string>{"T-1"}));
  EXPECT_EQ(drained().at(0).event.message,
            "Task updated: dependency error: add T-3 -> T-3 ([3005] Task cannot depend on itself), dependency error: "
            "add T-3 -> nope ([3001] Task not found: nope), added 1 dependencies, removed 1 dependencies");
  EXPECT_EQ(ok(make_call("task_remove_dependency", {{"task_id", "T-3"}, {"depends_on_id", "T-1"}})),
            "Removed dependency:\n- Task T-3 no longer depends on task T-1");
  EXPECT_EQ(ok(make_call("task_add_dependency", {{"task_id", "T-3"}, {"depends_on_id", "T-2"}})),
            "Added dependency:\n- Task T-3 now depends on task T-2\n- Task T-3 will be blocked until T-2 is complete");
  EXPECT_EQ(refused(make_call("task_add_dependency", {{"task_id", "T-3"}, {"depends_on_id", "ghost"}})),
            "Failed to add dependency: [3001] Task not found: ghost");
  EXPECT_EQ(stored("T-3").depends_on, (std::vector<std::string>{"T-2"}));
  EXPECT_EQ(refused(make_call("task_update", {{"task_id", "T-3"}})), "No updates provided");
  EXPECT_EQ(refused(make_call("task_update", {{"task_id", "ghost"}, {"title", "x"}})),
            "Task 'ghost' not found in task store");

  // a subtask, seen through task_get
  const std::string sub = ok(make_call("task_add_subtask", {{"parent_task_id", "T-1"}, {"title", "Lexer"}}));
  ASSERT_TRUE(sub.starts_with("Created subtask:\n- Subtask ID: ")) << sub;
  const std::string sub_id = sub.substr(31, 36);
  EXPECT_EQ(sub.substr(67), "\n- Parent task: T-1\n- Title: Lexer\n- Status: Pending");
  EXPECT_TRUE(stored(sub_id).is_subtask);
  EXPECT_EQ(refused(make_call("task_add_subtask", {{"parent_task_id", "ghost"}, {"title", "x"}})),
            "Failed to create subtask: [3001] Task not found: ghost");
  const std::string header =
      "Task: Build parser\n- ID: T-1\n- Status: Completed\n- Priority: 44\n- Phase: Implementation\n- Description: "
      "Parse the config\n";
  EXPECT_EQ(ok(make_call("task_get", {{"task_id", "T-1"}, {"include_subtasks", true}})),
            header + "\nSubtasks:\n  - " + sub_id + " (Pending): Lexer\n");
  EXPECT_EQ(ok(make_call("task_get", {{"task_id", "T-1"}, {"include_subtasks", "true"}})), header);
  EXPECT_EQ(refused(make_call("task_get", {{"task_id", "ghost"}})), "Task not found: ghost");

  // completion: the verdict's details are stored; an unknown id fails
  EXPECT_EQ(ok(make_call("task_complete", {{"task_id", "T-2"},
                                           {"test_status", "failed"},
                                           {"agent_notes", "flaky"},
                                           {"test_output", "1 failed"},
                                           {"modified_files", strings({"src/p.rs"})}})),
            "Completed task T-2:\n- Status: Failed\n- Test status: failed\n- Agent notes: 5 chars\n- Test output: 8 "
            "chars\n- Modified files: src/p.rs");
  Task t2 = stored("T-2");
  EXPECT_EQ(t2.status, TaskStatus::Failed);
  EXPECT_TRUE(t2.completed_at);
  EXPECT_EQ(t2.agent_notes, "flaky");
  EXPECT_EQ(t2.test_output, "1 failed");
  EXPECT_EQ(t2.modified_files, (std::vector<std::filesystem::path>{"src/p.rs"}));
  EXPECT_EQ(refused(make_call("task_complete", {{"task_id", "ghost"}})), "Task not found: ghost");
  EXPECT_FALSE(store_->get_task("ghost"));
  // only task_create and task_update write audit rows and changelog entries
  EXPECT_EQ(store_->list_audit_entries("T-1").size(), 1u);
  EXPECT_TRUE(drained().empty());
}

TEST_F(TaskToolsTest, TrackerOnlyBoard) {
  with_tracker();
  with_changelog();
  EXPECT_TRUE(ok(make_call("task_create", {{"task_id", "A"}, {"title", "First"}}))
                  .ends_with("\n\n[PERSISTED] Task saved to task tracker."));
  EXPECT_EQ(refused(make_call("task_create", {{"task_id", "A"}, {"title", "Again"}})), "Task 'A' already exists");
  ok(make_call("task_create", {{"task_id", "B"}, {"title", "Second"}, {"project_phase_id", "alpha"}}));
  EXPECT_EQ(ok(make_call(
                "task_update",
                {{"task_id", "B"}, {"column", "doing"}, {"priority", 260u}, {"add_dependencies", strings({"B", "A"})}})),
            "Updated task B:\n  - column -> doing\n  - priority -> 260\n  - added 1 dependencies\n  - dependency "
            "errors: add B -> B: Task cannot depend on itself\n\n[PERSISTED] Changes saved to task tracker.");
  Task b = *tracker_->tracker.get_task("B");
  EXPECT_EQ(b.status, TaskStatus::InProgress);
  EXPECT_EQ(b.priority, 4);
  EXPECT_EQ(refused(make_call("task_update", {{"task_id", "Z"}, {"title", "x"}})), "Task 'Z' not found in TaskTracker");
  ok(make_call("task_update", {{"task_id", "A"}, {"column", "complete"}}));
  EXPECT_EQ(ok(make_call("task_list")),
            "Task list (2 tasks found):\nFilters: none\n\n[x] A - First [P3]\n[~] B - Second [P4] (depends on: "
            "A)\n\nProgress: 1/2 tasks completed (50%)");
  EXPECT_TRUE(ok(make_call("task_list", {{"phase_id", "alpha"}})).find("] B - Second") != std::string::npos);
  EXPECT_EQ(refused(make_call("task_get", {{"task_id", "A"}})),
            "Task store not configured. Use GUI to view task details.");
  EXPECT_EQ(drained().size(), 4u);

  state_.task_tracker = std::make_shared<SharedTaskTracker>();
  EXPECT_TRUE(ok(make_call("task_list")).ends_with("\nProgress: 0/0 tasks completed (0%)"));
}

TEST_F(TaskToolsTest, WithoutStoreOrTracker) {
  with_changelog();
  EXPECT_EQ(refused(make_call("task_create", {{"title", "x"}})),
            "Task persistence is not available in this context. The orchestrator must create persisted tasks before "
            "delegating work.");
  EXPECT_TRUE(drained().empty());
  EXPECT_EQ(ok(make_call("task_update", {{"task_id", "X"},
                                         {"title", "New"},
                                         {"add_dependencies", json::Value(json::Array{"a", "b", 3u})},
                                         {"modified_files", strings({"f"})}})),
            "Updated task X:\n  - title -> 'New'\n  - add 3 dependencies\n  - modified_files -> 1 files\n\n[WARNING] "
            "TaskTracker not connected. Changes not persisted.");
  EXPECT_EQ(drained().size(), 1u);
  EXPECT_EQ(ok(make_call("task_list", {{"only_ready", true}, {"limit", 10.0}})),
            "Task list query:\n- Filters: only_ready\n- Limit: 50\n\n[WARNING] TaskTracker not connected. Use GUI to "
            "view tasks.");
  EXPECT_EQ(refused(make_call("task_complete", {{"task_id", "X"}})),
            "Task store not configured. Use GUI to complete tasks.");
  EXPECT_EQ(hard_error(make_call("task_complete")), "task_complete requires 'task_id' argument");
  EXPECT_EQ(hard_error(make_call("task_add_dependency", {{"task_id", "X"}, {"depends_on_id", 4u}})),
            "task_add_dependency requires 'depends_on_id' argument");

  // a closed changelog channel loses the entry, not the call
  changelog_rx_.reset();
  EXPECT_TRUE(result(make_call("task_update", {{"task_id", "X"}, {"title", "Y"}})).success);
}

// How the task tools read their arguments.
TEST_F(TaskToolsTest, ArgumentTable) {
  with_store();
  struct Case {
    const char* what;
    json::Object create;
    std::uint8_t priority;
    std::vector<std::string> labels;
  };
  const std::vector<Case> cases = {
      {"priority 300 keeps its low 8 bits", {{"priority", 300u}}, 44, {}},
      {"priority 7", {{"priority", 7u}}, 7, {}},
      {"priority 2.5 is the default", {{"priority", 2.5}}, 3, {}},
      {"priority -1 is the default", {{"priority", -1}}, 3, {}},
      {"priority \"5\" is the default", {{"priority", "5"}}, 3, {}},
      {"labels skip numbers and null", {{"labels", json::Value(json::Array{"ui", 1u, nullptr, "api"})}}, 3, {"ui", "api"}},
      {"labels as an object are none", {{"labels", json::Value(json::Object{})}}, 3, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "arg-" + std::to_string(n++);
    json::Object args = c.create;
    args.push_back({"task_id", json::Value(id), 0});
    args.push_back({"title", json::Value("t"), 0});
    ok(make_call("task_create", std::move(args)));
    Task t = stored(id);
    EXPECT_EQ(t.priority, c.priority) << c.what;
    EXPECT_EQ(t.labels, c.labels) << c.what;
  }
  EXPECT_EQ(hard_error(make_call("task_create", {{"title", 5u}})), "task_create requires 'title' argument");
  EXPECT_EQ(hard_error(make_call("task_create", {{"title", nullptr}})), "task_create requires 'title' argument");

  // a task_id that is not text gives a fresh id, whatever `id` says
  const std::string out = ok(make_call("task_create", {{"task_id", 9u}, {"id", "x"}, {"title", "t"}}));
  EXPECT_FALSE(store_->get_task("x"));
  EXPECT_EQ(out.find("- ID: x\n"), std::string::npos);

  EXPECT_EQ(ok(make_call("task_complete", {{"task_id", "arg-0"}, {"test_status", "FAILED"}})),
            "Completed task arg-0:\n- Status: Completed\n- Test status: FAILED");
  EXPECT_EQ(stored("arg-0").status, TaskStatus::Completed);
  EXPECT_TRUE(ok(make_call("task_list", {{"limit", 10.0}})).starts_with("Task list (8 tasks found)"));

  struct Column {
    const char* column;
    TaskStatus status;
  };
  for (const Column& c : {Column{"blocked", TaskStatus::Failed}, Column{"Done", TaskStatus::Pending},
                          Column{"review", TaskStatus::Pending}, Column{"in_progress", TaskStatus::InProgress}}) {
    EXPECT_EQ(task_tools::status_from_column(c.column), c.status) << c.column;
  }
  EXPECT_EQ(task_tools::phase_from_task_type("code-review"), task_tracker::TaskPhase::Review);
  EXPECT_EQ(task_tools::phase_from_task_type("bugfix"), task_tracker::TaskPhase::Implementation);
}

// The delegation tools on a real store, with a spawn channel the test reads.
class DelegationTest : public TaskToolsTest {
 protected:
  DelegationTest() {
    with_store();
    auto [tx, rx] = runtime::make_unbounded_queue<std::string>();
    spawn_rx_.emplace(std::move(rx));
    state_.set_spawn_sender(std::move(tx));
  }
  void add(const std::string& id, TaskStatus status, std::vector<std::string> deps = {}, std::uint8_t priority = 3) {
    Task t = task_tracker::new_task();
    t.id = id;
    t.title = "Task " + id;
    t.status = status;
    t.priority = priority;
    t.depends_on = std::move(deps);
    store_->save_task(t, std::nullopt);
  }
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    while (auto r = spawn_rx_->try_recv()) out.push_back(*r.value);
    return out;
  }
  std::optional<runtime::QueueReceiver<std::string>> spawn_rx_;
};

TEST_F(DelegationTest, SpawnAgentTable) {
  add("T-1", TaskStatus::Pending);
  EXPECT_EQ(refused(make_call("spawn_agent", {{"task_id", 1u}})), "spawn_agent requires 'task_id'");
  EXPECT_EQ(refused(make_call("spawn_agent", {{"task_id", "ghost"}})),
            "spawn_agent requires a persisted task. Task 'ghost' was not found.");

  EXPECT_EQ(ok(make_call("spawn_agent", {{"task_id", "T-1"},
                                         {"instructions", "Use the lexer"},
                                         {"context", "Why"},
                                         {"files_to_touch", strings({"src/a.rs"})}})),
            "Agent spawned for task 'T-1'. It is now running asynchronously. You can check progress via list_tasks.");
  EXPECT_EQ(queued(), (std::vector<std::string>{"T-1"}));
  Task t = stored("T-1");
  EXPECT_EQ(t.agent_prompt, "Use the lexer");
  EXPECT_EQ(t.description, "Why");
  EXPECT_EQ(t.files_to_work_on, (std::vector<std::filesystem::path>{"src/a.rs"}));

  // files of numbers change nothing; a description is never replaced
  ok(make_call("spawn_agent",
               {{"task_id", "T-1"}, {"context", "Other"}, {"files_to_touch", json::Value(json::Array{1u, 2u})}}));
  t = stored("T-1");
  EXPECT_EQ(t.description, "Why");
  EXPECT_EQ(t.files_to_work_on, (std::vector<std::filesystem::path>{"src/a.rs"}));

  // agent_<name>: the name is the agent id, the context the instructions
  EXPECT_TRUE(
      ok(make_call("agent_reviewer", {{"task_id", "T-1"}, {"context", "Check the errors"}})).starts_with("Agent spawned"));
  t = stored("T-1");
  EXPECT_EQ(t.assigned_agent_id, "reviewer");
  EXPECT_EQ(t.agent_prompt, "Check the errors");
  EXPECT_EQ(queued(), (std::vector<std::string>{"T-1", "T-1"}));
  EXPECT_EQ(refused(make_call("agent_coder", {{"task", "Write it"}})),
            "agent_coder requires the 'task_id' of a stored task; create one with task_create first");
  EXPECT_EQ(refused(make_call("agent_")),
            "agent_ requires the 'task_id' of a stored task; create one with task_create first");

  // the same arguments again are no change and write nothing: a whole-row
  // save would put a stale row back over what the spawn consumer wrote in
  // the meantime (the agent, InProgress), and a second agent would start
  const auto writes = [&](bool allowed) {
    auto conn = persistence::get_connection(db_);
    conn->exec(allowed
                   ? "DROP TRIGGER frozen"
                   : "CREATE TRIGGER frozen BEFORE UPDATE ON orch_tasks BEGIN SELECT RAISE(ABORT, 'row written'); END");
  };
  writes(false);
  EXPECT_TRUE(
      ok(make_call("agent_reviewer", {{"task_id", "T-1"}, {"context", "Check the errors"}})).starts_with("Agent spawned"));
  EXPECT_TRUE(
      ok(make_call("spawn_agent", {{"task_id", "T-1"}, {"context", "Why"}, {"files_to_touch", strings({"src/a.rs"})}}))
          .starts_with("Agent spawned"));
  writes(true);
  EXPECT_EQ(queued(), (std::vector<std::string>{"T-1", "T-1"}));

  // a closed receiver is a hard error, after the task was prepared
  spawn_rx_.reset();
  EXPECT_EQ(hard_error(make_call("spawn_agent", {{"task_id", "T-1"}, {"agent_id", "a2"}})),
            "spawn channel closed: channel closed");
  EXPECT_EQ(stored("T-1").assigned_agent_id, "a2");

  // without a channel the agent id is still saved
  state_.spawn_sender.reset();
  EXPECT_EQ(refused(make_call("spawn_agent", {{"task_id", "T-1"}, {"agent_id", "coder-7"}})),
            "Agent spawning is not available in this context. Ensure the daemon wires the spawn channel to the "
            "orchestrator.");
  EXPECT_EQ(stored("T-1").assigned_agent_id, "coder-7");

  state_.task_store.reset();
  EXPECT_EQ(refused(make_call("spawn_agent", {{"task_id", "T-1"}})),
            "spawn_agent requires canonical task storage. The orchestrator must create and persist a task before "
            "spawning work.");
}

TEST_F(DelegationTest, AToolWaitsForTheTasksLockAndKeepsWhatWasSavedMeanwhile) {
  add("T-1", TaskStatus::Pending);
  std::future<ToolExecutionResult> call;
  {
    const auto held = store_->locks()->lock("T-1");
    call = std::async(std::launch::async, [this] {
      return result(make_call("spawn_agent", {{"task_id", "T-1"}, {"instructions", "Use the lexer"}}));
    });
    // the tool cannot read the row while another change of it runs
    EXPECT_EQ(call.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // meanwhile the spawn consumer gives the task its agent
    Task t = stored("T-1");
    t.assigned_agent_id = "agent-1";
    t.status = TaskStatus::InProgress;
    store_->save_task(t, std::nullopt);
  }
  EXPECT_TRUE(call.get().success);
  const Task t = stored("T-1");
  EXPECT_EQ(t.assigned_agent_id, "agent-1");
  EXPECT_EQ(t.status, TaskStatus::InProgress);
  EXPECT_EQ(t.agent_prompt, "Use the lexer");
}

TEST_F(DelegationTest, BootstrapQueuesPendingTasksWhoseDependenciesAreDone) {
  EXPECT_EQ(ok(make_call("bootstrap_agent_team")),
            "No pending non-blocked tasks found. Create tasks first with create_task.");
  add("A-000000001", TaskStatus::Pending, {}, 5);
  add("B-000000002", TaskStatus::Pending, {"A-000000001"}, 4);
  add("C-000000003", TaskStatus::InProgress);
  add("E-000000005", TaskStatus::Pending, {"not-held"}, 1);
  const std::string expected =
      "Bootstrap complete. Spawned 2 agent(s) for pending tasks:\n• Task A-000000001 (A-000000)\n• Task E-000000005 "
      "(E-000000)";
  EXPECT_EQ(ok(make_call("bootstrap_agent_team", {{"objective", "ship"}})), expected);
  EXPECT_EQ(queued(), (std::vector<std::string>{"A-000000001", "E-000000005"}));
  // the tool queues what is pending; the channel's owner keeps one agent per task
  EXPECT_EQ(ok(make_call("bootstrap_agent_team")), expected);
  EXPECT_EQ(queued().size(), 2u);

  // a dependency that cannot be read holds its task back
  add("D-000000004", TaskStatus::Completed);
  add("F-000000006", TaskStatus::Pending, {"D-000000004"}, 2);
  get_connection(db_)->exec("UPDATE orch_tasks SET priority = 999 WHERE id = 'D-000000004'");
  ok(make_call("bootstrap_agent_team"));
  EXPECT_EQ(queued(), (std::vector<std::string>{"A-000000001", "E-000000005"}));

  spawn_rx_.reset();
  EXPECT_EQ(ok(make_call("bootstrap_agent_team")),
            "Bootstrap complete. Spawned 0 agent(s) for pending tasks:\n\n\nFailed to queue 2 task(s) — spawn channel "
            "may be closing.");
  state_.task_store.reset();
  EXPECT_EQ(refused(make_call("bootstrap_agent_team")), "No task store available — cannot list pending tasks.");
  state_.spawn_sender.reset();
  EXPECT_EQ(refused(make_call("bootstrap_agent_team")),
            "Agent spawning is not available in this context. Ensure the daemon wires the spawn channel.");
}

}  // namespace
}  // namespace corvanta::agent::chat_orchestrator
