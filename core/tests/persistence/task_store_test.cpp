// The task store on a real orchestration database.

#include "corvanta/persistence/task_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "corvanta/persistence/session.h"
#include "test_support.h"

namespace corvanta::persistence::task_store {
namespace {

namespace tt = agent::task_tracker;
using namespace std::chrono;

tt::TaskTime at(std::int64_t ns) { return tt::TaskTime(nanoseconds(ns)); }

// Every member set to something other than its default.
Task full_task() {
  // The id comes from new_task; the other members are set by hand. A member added to Task needs a
  // value here as well, or the round trip cannot notice that it gets lost.
  Task t = new_task();
  t.title = "Full";
  t.description = "every member";
  t.phase = tt::TaskPhase::Testing;
  t.agent = tt::AgentRole::Reviewer;
  t.status = tt::TaskStatus::Review;
  // Above 127, so it would come back changed from a signed 8-bit number. The damaged rows further
  // down show that 300 is out of range.
  t.priority = 200;
  t.created_at = at(1'700'000'000'123'456'789);
  t.started_at = at(1'700'000'001'000'000'000);
  t.completed_at = at(1'700'000'002'500'000'000);
  t.metadata["source"] = json::Value("github");
  t.depends_on = {"a", "b"};
  t.blocks = {"c"};
  t.history.push_back({"h1", t.created_at, {.kind = tt::TaskEventType::Kind::Assigned, .text = "coder"}, "m", "me"});
  t.comments.push_back({"c1", t.created_at, "me", "looks good"});
  t.project_phase_id = "phase-1";
  t.parent_task_id = "parent";
  t.is_subtask = true;
  t.subtask_ids = {"s1"};
  t.is_blocked = true;
  t.blocked_by_count = 2;
  t.agent_prompt = "ap";
  t.task_prompt = "tp";
  t.files_to_work_on = {"src/a.cpp"};
  t.file_locations = {"src/b.cpp"};
  t.rules = {"no sleeps"};
  t.allowed_skills = {"skill"};
  t.allowed_tools = {"bash"};
  t.allowed_mcp_servers = {"mcp"};
  t.assigned_agent_id = "agent-1";
  t.model_override = "model";
  t.source_plan_id = "plan";
  t.source_plan_path = "plans/p.md";
  t.agent_execution_id = "exec";
  t.disposable_agent_config = tt::DisposableAgentConfig{"d", "scope", "role", "sp", {"k"}, {"t"}, "for", t.created_at};
  t.test_requirements = tt::TestRequirements{{"tests/x.cpp"}, {"ctest"}, {"green"}, 30};
  t.pass_criteria = {"p"};
  t.acceptance_criteria = {"a"};
  t.fail_criteria = {"f"};
  t.test_output = "out";
  t.context = "ctx";
  t.labels = {"l"};
  t.agent_notes = "notes";
  t.modified_files = {"src/c.cpp"};
  t.quality_assurance.qa_status = tt::QaStatus::Passed;
  t.quality_assurance.qa_notes = {"qa"};
  t.crash_recovery.enabled = true;
  t.crash_recovery.recovery_count = 1;
  t.execution_log.push_back({"e", t.created_at, {tt::ExecutionLogEntryType::Kind::Custom, "x"}, "a", "m", "c", {}});
  t.tags = {"tag"};
  t.attempt_count = 2;
  t.max_attempts = 5;
  t.last_error_feedback = "fb";
  t.handover_log.push_back(
      {"ho", t.created_at, 1, "coder", tt::HandoverType::Complete, "snap", {"f"}, "r", std::nullopt, 1500, "prov/model"});
  return t;
}

TEST(TaskStore, EveryMemberSurvivesSaveAndGet) {
  test::TestDb t;
  SqliteTaskStore store(t.db);
  const Task task = full_task();
  store.save_task(task, std::nullopt);
  // Comparing whole tasks covers the members with columns of their own and those that live only in
  // the JSON text.
  EXPECT_EQ(store.get_task(task.id), task);
  EXPECT_EQ(store.get_task("missing"), std::nullopt);
}

TEST(TaskStore, ChatSessionIdsAndOrchestrationSessionIds) {
  test::TestDb t;
  SqliteTaskStore store(t.db);
  Session s;
  s.id = "orch-1";
  s.config = fallback_session_config("/p");
  save_orch_session(t.db, s);

  // Both kinds of id go in through the same argument. Only orch-1 has a row in orch_sessions, so
  // it goes into session_id; chat-7 has none and goes into chat_session_id, leaving the other
  // column NULL.
  Task a = new_task();
  store.save_task(a, "chat-7");
  Task b = new_task();
  store.save_task(b, "orch-1");
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM orch_tasks WHERE id = '" + a.id +
                    "' AND session_id IS NULL AND chat_session_id = 'chat-7'"),
            1);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM orch_tasks WHERE id = '" + b.id +
                    "' AND session_id = 'orch-1' AND chat_session_id IS NULL"),
            1);
}

TEST(TaskStore, ResavingKeepsAuditRowsAndUntouchedColumns) {
  test::TestDb t;
  SqliteTaskStore store(t.db);
  Task task = new_task();
  store.save_task(task, std::nullopt);
  store.insert_audit_entry({"a1", task.id, "task_created", std::nullopt, "pending", "me", 1000});
  // Set directly in the table, as a value that saving the task should not touch. Replacing the row
  // instead of updating it would reset the cost and endanger the audit entry.
  t.exec("UPDATE orch_tasks SET cost = 2.5 WHERE id = '" + task.id + "'");
  task.title = "renamed";
  store.save_task(task, std::nullopt);
  EXPECT_EQ(store.list_audit_entries(task.id),
            (std::vector<TaskAuditLogEntry>{{"a1", task.id, "task_created", std::nullopt, "pending", "me", 1000}}));
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM orch_tasks WHERE cost = 2.5 AND title = 'renamed'"), 1);
  // An audit entry needs an existing task, and the refusal reaches the caller as an OrchError.
  EXPECT_THROW(store.insert_audit_entry({"a2", "missing", "x", std::nullopt, std::nullopt, std::nullopt, 1}), OrchError);
}

TEST(TaskStore, StatusTextsAndTimes) {
  test::TestDb t;
  SqliteTaskStore store(t.db);
  for (auto status :
       {tt::TaskStatus::Pending, tt::TaskStatus::InProgress, tt::TaskStatus::Review, tt::TaskStatus::Completed,
        tt::TaskStatus::Failed, tt::TaskStatus::Skipped, tt::TaskStatus::Blocked}) {
    Task task = new_task();
    task.status = status;
    store.save_task(task, std::nullopt);
    EXPECT_EQ(store.get_task(task.id)->status, status);
  }
  // InProgress is written in lower case without an underscore. Reading accepts in_progress too, as
  // one of the damaged rows shows.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM orch_tasks WHERE status = 'inprogress'"), 1);

  Task task = new_task();
  store.save_task(task, std::nullopt);
  store.set_task_status(task.id, tt::TaskStatus::InProgress);
  // Remembered here because completing the task must keep the time at which it was started.
  const auto started = store.get_task(task.id)->started_at;
  ASSERT_TRUE(started);
  store.set_task_status(task.id, tt::TaskStatus::Completed);
  Task done = *store.get_task(task.id);
  EXPECT_EQ(done.status, tt::TaskStatus::Completed);
  EXPECT_EQ(done.started_at, started);
  EXPECT_TRUE(done.completed_at);
  store.set_task_status(task.id, tt::TaskStatus::Blocked);
  // Moving on from Completed does not clear the completion time.
  EXPECT_EQ(store.get_task(task.id)->completed_at, done.completed_at);
  try {
    store.set_task_status("missing", tt::TaskStatus::Failed);
    FAIL() << "changed a missing task";
  } catch (const OrchError& e) {
    EXPECT_STREQ(e.what(), "[3001] Task not found: missing");
  }
}

TEST(TaskStore, Dependencies) {
  test::TestDb t;
  SqliteTaskStore store(t.db);
  Task task = new_task();
  store.save_task(task, std::nullopt);
  store.add_task_dependency(task.id, "x");
  // No save writes this text as a time, so finding it after the next call proves that the row was
  // left alone. Comparing real times could miss a write within the same instant.
  t.exec("UPDATE orch_tasks SET updated_at = 'marker' WHERE id = '" + task.id + "'");
  store.add_task_dependency(task.id, "x");  // already there: nothing written
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM orch_tasks WHERE updated_at = 'marker'"), 1);
  EXPECT_EQ(store.get_task(task.id)->depends_on, std::vector<std::string>{"x"});

  // Adding never makes a duplicate, so the list is set with SQL. Removing y takes out just its
  // first occurrence: y, x, y becomes x, y.
  t.exec("UPDATE orch_tasks SET depends_on_json = '[\"y\",\"x\",\"y\"]' WHERE id = '" + task.id + "'");
  store.remove_task_dependency(task.id, "y");
  EXPECT_EQ(store.get_task(task.id)->depends_on, (std::vector<std::string>{"x", "y"}));
  // Removing an id that is not in the list is accepted silently.
  store.remove_task_dependency(task.id, "absent");

  // The calls are stored and run in the loop below, each with its expected text. The task being
  // changed has to exist, but the one it depends on does not: x was added above without ever being
  // saved.
  const std::pair<std::function<void()>, std::string> refusals[] = {
      {[&] { store.add_task_dependency(task.id, task.id); }, "[3005] Task cannot depend on itself"},
      {[&] { store.add_task_dependency("missing", "x"); }, "[3001] Task not found: missing"},
      {[&] { store.remove_task_dependency("missing", "x"); }, "[3001] Task not found: missing"},
  };
  for (const auto& [call, text] : refusals) {
    try {
      call();
      FAIL() << text;
    } catch (const OrchError& e) {
      EXPECT_STREQ(e.what(), text.c_str());
    }
  }
}

TEST(TaskStore, SubtasksAndListOrder) {
  test::TestDb t;
  SqliteTaskStore store(t.db);
  Task parent = new_task();
  parent.priority = 1;
  parent.created_at = at(1'000'000'000'000'000'000);
  store.save_task(parent, std::nullopt);
  Task urgent = new_task();
  urgent.priority = 5;
  urgent.created_at = at(2'000'000'000'000'000'000);
  store.save_task(urgent, std::nullopt);
  Task sub = new_task();
  sub.created_at = at(1'500'000'000'000'000'000);
  store.add_subtask(parent.id, sub, std::nullopt);
  EXPECT_FALSE(sub.is_subtask);  // the caller's value is not changed

  std::vector<std::string> ids;
  for (const auto& task : store.list_tasks()) ids.push_back(task.id);
  // The newest task comes first because of its priority of 5. Sorting by age alone would give
  // parent, sub, urgent from the oldest or urgent, sub, parent from the newest, and neither is the
  // expected order.
  EXPECT_EQ(ids, (std::vector<std::string>{urgent.id, parent.id, sub.id}));
  auto subs = store.list_subtasks(parent.id);
  // Stops the test here if the list is empty, as the next lines read its first element.
  ASSERT_EQ(subs.size(), 1u);
  // The parent's id and the subtask mark were set by the store, since sub was passed without them.
  EXPECT_EQ(subs[0].parent_task_id, parent.id);
  EXPECT_TRUE(subs[0].is_subtask);
  try {
    store.add_subtask("missing", sub, std::nullopt);
    FAIL() << "added under a missing parent";
  } catch (const OrchError& e) {
    EXPECT_EQ(e.code, ErrorCode::TaskNotFound);
  }
}

// Rows seeded with raw SQL: which are skipped and which read with fallbacks.
TEST(TaskStore, DamagedRows) {
  test::TestDb t;
  SqliteTaskStore store(t.db);
  const std::string insert =
      "INSERT INTO orch_tasks (id, title, description, phase, agent_type, status, priority, depends_on_json, "
      "created_at, started_at, task_json) VALUES ";
  struct Case {
    std::string id;
    std::string values;
    bool readable;
  };
  // Texts that do not parse have fallbacks; a value of the wrong kind or range makes the row
  // unreadable. SQLite keeps 'high' as text even in an integer column, because it converts only
  // what looks like a number.
  const std::vector<Case> cases = {
      {"fallbacks", "'T', 'd', 'planning', 'Coder', 'Pending', 1, 'not json', 'garbage', 'also garbage', '{'", true},
      {"default-times", "'T', 'd', 'Review', 'Tester', 'in_progress', 0, '[\"a\"]', '2026-01-02 03:04:05', NULL, NULL",
       true},
      {"priority-300", "'T', 'd', 'Review', 'Tester', 'pending', 300, '[]', '', NULL, NULL", false},
      {"null-description", "'T', NULL, 'Review', 'Tester', 'pending', 1, '[]', '', NULL, NULL", false},
      {"text-priority", "'T', 'd', 'Review', 'Tester', 'pending', 'high', '[]', '', NULL, NULL", false},
  };
  for (const auto& c : cases) t.exec(insert + "('" + c.id + "', " + c.values + ")");
  auto listed = store.list_tasks();
  // The three unreadable rows are passed over without making the whole list fail.
  EXPECT_EQ(listed.size(), 2u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    if (c.readable) {
      EXPECT_TRUE(store.get_task(c.id));
    } else {
      try {
        store.get_task(c.id);
        FAIL() << "read";
      } catch (const OrchError& e) {
        EXPECT_EQ(e.code, ErrorCode::DbQueryFailed);
      }
    }
  }
  Task fallbacks = *store.get_task("fallbacks");
  // The row says planning in lower case, which is not taken for the phase Planning, so the phase
  // falls back to Implementation.
  EXPECT_EQ(fallbacks.phase, tt::TaskPhase::Implementation);
  EXPECT_EQ(fallbacks.status, tt::TaskStatus::Pending);
  EXPECT_TRUE(fallbacks.depends_on.empty());
  // A start time that does not parse reads as not started.
  EXPECT_EQ(fallbacks.started_at, std::nullopt);
  // The task_json of this row is a lone brace, so members kept only there take their defaults.
  EXPECT_EQ(fallbacks.max_attempts, 3u);
  Task defaults = *store.get_task("default-times");
  EXPECT_EQ(defaults.status, tt::TaskStatus::InProgress);
  EXPECT_EQ(defaults.agent, tt::AgentRole::Tester);
  // This is the form of SQLite's own date functions, with a space and no zone, and it is read as
  // UTC.
  EXPECT_EQ(format_utc_time(defaults.created_at), "2026-01-02T03:04:05+00:00");
}

TEST(TaskStore, ConcurrentDependenciesFromThreadsAndASecondHandle) {
  test::TestDb t;
  SqliteTaskStore store(t.db);
  Task task = new_task();
  store.save_task(task, std::nullopt);

  // a second handle on the same file writes its own tasks meanwhile, as
  // another process would
  OrchestrationDb other = test::TestDb::open(t.dir);
  SqliteTaskStore other_store(other);
  std::atomic<bool> done{false};
  std::atomic<int> other_saves{0};
  std::thread writer([&] {
    // Keeps writing until the other threads are through, so that their changes compete with a
    // writer outside their pool.
    while (!done) {
      other_store.save_task(new_task(), std::nullopt);
      ++other_saves;
    }
  });
  // Adding a dependency reads the list, extends it and writes it back. If two threads did this
  // from the same old list, the later write would drop the other's entry, so the final count shows
  // whether the steps hold together.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // i is captured by value because the loop goes on changing it while the thread runs. It
      // makes the names unique across threads, so no add is skipped as a duplicate.
      for (int j = 0; j < 50; ++j) store.add_task_dependency(task.id, fmt::format("dep-{}-{}", i, j));
    });
  for (auto& th : threads) th.join();
  // Set only after the eight threads have been joined. The writer is joined in turn before the
  // checks, so its counter no longer moves.
  done = true;
  writer.join();
  // 8 threads with 50 different dependencies each make 400; a lost update would leave fewer.
  EXPECT_EQ(store.get_task(task.id)->depends_on.size(), 400u);
  // The 1 is the shared task, and each save through the second handle added a new one.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM orch_tasks"), 1 + other_saves.load());
}

}  // namespace
}  // namespace corvanta::persistence::task_store
