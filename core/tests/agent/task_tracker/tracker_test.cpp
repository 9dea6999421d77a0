// The task board: creation and its history cap, dependency links without
// cycles, readiness and the listings.

#include "corvanta/agent/task_tracker/tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace corvanta::agent::task_tracker {
namespace {

// Exercises the task board through its public calls: creating tasks, linking and unlinking them,
// listing them by readiness or column, and calling from several threads. The tests build tasks
// with this helper, hand them to create_task and read the board back through get_task and the
// listings. A dependency is held on two sides, depends_on in the waiting task and blocks in the
// task it waits for, so tests look at both. Refusals arrive as exceptions, which the failure
// helper turns into text to compare.
Task task(std::string id, TaskStatus status = TaskStatus::Pending) {
  Task t = new_task();
  t.id = std::move(id);
  t.title = "title " + t.id;
  t.status = status;
  return t;
}

// Keeps the order of the listing, so comparing the ids also pins the order in which the board
// returns tasks.
std::vector<std::string> ids(const std::vector<Task>& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks) out.push_back(t.id);
  return out;
}

// Returns the message of the refusal. A call that wrongly succeeds gives "no error", which then
// shows up as a mismatch, while an exception not derived from std::runtime_error passes through
// and fails the test.
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

TEST(TaskTracker, CreateAddsHistoryAndRefusesAHeldId) {
  TaskTracker board;
  Task t = task("a");
  // Fills the history so that the entry added by creation goes over the cap: h0 to h99 plus the
  // new one make 101, the oldest is dropped, and h1 becomes the front.
  for (int i = 0; i < 100; ++i)
    t.history.push_back({"h" + std::to_string(i), t.created_at, {}, std::nullopt, std::nullopt});
  board.create_task(t, "Orchestrator");

  auto held = board.get_task("a");
  ASSERT_TRUE(held);
  ASSERT_EQ(held->history.size(), kMaxTaskHistory);
  EXPECT_EQ(held->history.front().id, "h1");
  const auto& created = held->history.back();
  EXPECT_EQ(created.event_type.kind, TaskEventType::Kind::Created);
  EXPECT_EQ(created.message, "Task 'title a' created");
  EXPECT_EQ(created.actor, "Orchestrator");
  EXPECT_EQ(created.id.size(), 36u);

  // Same id, different title: after the refusal the title, history, creation order and counter
  // must be as they were.
  Task again = task("a");
  again.title = "other";
  EXPECT_EQ(failure([&] { board.create_task(again, "Orchestrator"); }), "Task already exists: a");
  EXPECT_EQ(board.get_task("a")->title, "title a");
  EXPECT_EQ(board.get_task("a")->history.size(), kMaxTaskHistory);
  EXPECT_EQ(board.creation_order(), std::vector<std::string>{"a"});
  EXPECT_EQ(board.progress_stats().tasks_created, 1u);
}

TEST(TaskTracker, DependencyRefusalsInOrder) {
  TaskTracker board;
  // Neither task exists, and the dependent one is reported, so it is looked up first.
  EXPECT_EQ(failure([&] { board.add_dependency("x", "y"); }), "Task not found: x");
  for (const char* id : {"a", "b", "c"}) board.create_task(task(id), "t");
  // These two links form the chain c -> b -> a that the circular cases below try to close.
  board.add_dependency("b", "a");
  board.add_dependency("c", "b");
  const struct {
    const char* task;
    const char* dep;
    const char* error;
  } cases[] = {
      {"x", "x", "Task not found: x"},
      {"a", "x", "Dependency task not found: x"},
      {"a", "a", "Task cannot depend on itself"},
      {"a", "b", "Adding this dependency would create a circular dependency"},
      {"a", "c", "Adding this dependency would create a circular dependency"},
  };
  // The first matching check decides the error: x -> x names an unknown task before the self-link
  // is noticed. a -> b closes a loop directly, a -> c only through b, so the search has to follow
  // links further than one step.
  for (const auto& c : cases)
    EXPECT_EQ(failure([&] { board.add_dependency(c.task, c.dep); }), c.error) << c.task << " -> " << c.dep;
  // A refused link must leave neither side changed; a still blocks just b from the earlier link.
  EXPECT_TRUE(board.get_task("a")->depends_on.empty());
  EXPECT_EQ(board.get_task("a")->blocks, std::vector<std::string>{"b"});

  // A link made twice is held once on both sides; removing it clears both,
  // and removing a link that is not there succeeds.
  board.add_dependency("c", "a");
  board.add_dependency("c", "a");
  EXPECT_EQ(board.get_task("c")->depends_on, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(board.get_task("a")->blocks, (std::vector<std::string>{"b", "c"}));
  board.remove_dependency("c", "a");
  board.remove_dependency("c", "a");
  EXPECT_EQ(board.get_task("c")->depends_on, std::vector<std::string>{"b"});
  EXPECT_EQ(board.get_task("a")->blocks, std::vector<std::string>{"b"});
  // Unlike a link that is not there, an unknown task id is still an error on removal.
  EXPECT_EQ(failure([&] { board.remove_dependency("c", "zz"); }), "Dependency task not found: zz");
}

TEST(TaskTracker, ReadinessAndListings) {
  TaskTracker board;
  board.create_task(task("done", TaskStatus::Completed), "t");
  board.create_task(task("open"), "t");
  board.create_task(task("after-done"), "t");
  board.create_task(task("after-open"), "t");
  board.create_task(task("busy", TaskStatus::InProgress), "t");
  Task ghost = task("ghost-dep");
  // Creation accepts a dependency on an id the board does not hold; such a task then counts as
  // blocked.
  ghost.depends_on = {"missing"};
  board.create_task(ghost, "t");
  Task sub = task("sub");
  sub.is_subtask = true;
  sub.project_phase_id = "col";
  board.create_task(sub, "t");
  ASSERT_TRUE(board.update_task("open", [](Task& t) {
    t.project_phase_id = "col";
    // The change to the id must not stick: the task is still found and listed as "open" below,
    // while its new column is kept.
    t.id = "renamed";
  }));
  // An unknown id is reported by the return value, not by an exception.
  EXPECT_FALSE(board.update_task("nope", [](Task&) {}));
  board.add_dependency("after-done", "done");
  board.add_dependency("after-open", "open");
  board.add_dependency("busy", "open");

  EXPECT_TRUE(board.is_task_ready("after-done"));
  EXPECT_FALSE(board.is_task_ready("after-open"));
  EXPECT_FALSE(board.is_task_ready("missing"));
  // Ready means pending with every dependency completed, in creation order. "done" and "busy" are
  // left out by their status, and "sub" shows that subtasks are included.
  EXPECT_EQ(ids(board.ready_tasks()), (std::vector<std::string>{"open", "after-done", "sub"}));
  // "busy" also waits for "open" but is already in progress, so it is not listed as blocked.
  EXPECT_EQ(ids(board.blocked_tasks()), (std::vector<std::string>{"after-open", "ghost-dep"}));
  // Dependents are listed whatever their status, so "busy" does appear here.
  EXPECT_EQ(ids(board.dependent_tasks("open")), (std::vector<std::string>{"after-open", "busy"}));
  EXPECT_TRUE(board.dependent_tasks("missing").empty());
  // "sub" is in the same column, but the column listing leaves subtasks out.
  EXPECT_EQ(ids(board.tasks_in_column("col")), std::vector<std::string>{"open"});
  // Seven tasks were created, and one of them is a subtask.
  EXPECT_EQ(board.top_level_tasks().size(), 6u);

  const TaskProgress p = board.progress_stats();
  EXPECT_EQ(p.total_tasks, 7u);
  EXPECT_EQ(p.completed_tasks, 1u);
  EXPECT_FLOAT_EQ(p.percent_complete, 100.0f / 7.0f);
  // An empty board must give the default figures; a percentage worked out as 0 / 0 would be NaN,
  // which does not compare equal.
  EXPECT_EQ(TaskTracker().progress_stats(), TaskProgress{});
}

TEST(TaskTracker, ConcurrentCallersSeeOneBoard) {
  TaskTracker board;
  board.create_task(task("root"), "t");
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i) {
        // Worker and index together make each id unique, so no creation is refused. An exception
        // leaving a thread function would end the whole process.
        std::string id = "w" + std::to_string(w) + "-" + std::to_string(i);
        board.create_task(task(id), "t");
        board.add_dependency(id, "root");
        (void)board.ready_tasks();
      }
    });
  // The counts are read only after the workers have finished.
  for (auto& t : threads) t.join();
  // The root plus 4 workers times 50 tasks.
  EXPECT_EQ(board.size(), 201u);
  // The workers all append to this one list, so a lost update would show as fewer than 200
  // entries.
  EXPECT_EQ(board.get_task("root")->blocks.size(), 200u);
  // The root stays pending, so each task that depends on it is blocked.
  EXPECT_EQ(board.blocked_tasks().size(), 200u);
}

}  // namespace
}  // namespace corvanta::agent::task_tracker
