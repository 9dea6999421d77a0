// update_task on a real orchestration database: concurrent changes of one
// task all survive, the row keeps its session, and the scope request keeps
// what it is given.

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "corvanta/persistence/orchestration_db.h"
#include "corvanta/persistence/task_store.h"
#include "corvanta/protocol/core.h"
#include "corvanta/testkit/temp.h"
#include "handlers/tasks/tasks.h"
#include "state/daemon_state.h"
#include "state/task_board.h"

namespace corvanta::daemon::handlers::tasks {
namespace {

using Outcome = TaskUpdate::Outcome;

class UpdateTask : public ::testing::Test {
 protected:
  UpdateTask() {
    persistence::OrchestrationDbConfig config;
    config.db_path = dir_ / "orch.db";
    db_ = std::make_shared<persistence::OrchestrationDb>(persistence::open_orchestration_db(config));
    persistence::migrate_orchestration_db(*db_);
    state_->task_store = std::make_shared<SqliteTaskStore>(*db_);
  }

  const SqliteTaskStore& store() const { return *state_->task_store; }

  testkit::TempDir dir_;
  std::shared_ptr<persistence::OrchestrationDb> db_;
  std::shared_ptr<DaemonState> state_ = std::make_shared<DaemonState>();
};

TEST_F(UpdateTask, ConcurrentChangesOfOneTaskLoseNothing) {
  Task t = persistence::task_store::new_task();
  store().save_task(t, "chat-1");
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::atomic<int> saved{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j) {
        const TaskUpdate u = update_task(*state_, t.id, [&](Task& task) {
          task.labels.push_back(std::to_string(i) + "/" + std::to_string(j));
          ++task.attempt_count;
          return true;
        });
        if (u.outcome == Outcome::saved) ++saved;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(saved.load(), kThreads * kEach);
  const auto back = store().get_task(t.id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->labels.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(back->attempt_count, static_cast<std::uint32_t>(kThreads * kEach));
  EXPECT_EQ(store().get_task_session_id(t.id), std::optional<std::string>("chat-1"));
}

TEST_F(UpdateTask, OutcomesOfAChangeThatDoesNotSave) {
  int calls = 0;
  EXPECT_EQ(update_task(*state_, "missing", [&](Task&) { return ++calls, true; }).outcome, Outcome::not_found);
  EXPECT_EQ(calls, 0);

  Task t = persistence::task_store::new_task();
  t.title = "kept";
  store().save_task(t, std::nullopt);
  const TaskUpdate unchanged = update_task(*state_, t.id, [](Task& task) {
    task.title = "not saved";
    return false;
  });
  EXPECT_EQ(unchanged.outcome, Outcome::unchanged);
  EXPECT_EQ(store().get_task(t.id)->title, "kept");

  // a change that throws saves nothing and leaves the task's lock free
  EXPECT_THROW(update_task(*state_, t.id,
                           [](Task& task) -> bool {
                             task.title = "half";
                             throw std::runtime_error("boom");
                           }),
               std::runtime_error);
  EXPECT_EQ(store().get_task(t.id)->title, "kept");
  EXPECT_EQ(update_task(*state_, t.id, [](Task& task) { return task.title = "next", true; }).outcome, Outcome::saved);
  EXPECT_EQ(store().get_task(t.id)->title, "next");

  DaemonState bare;
  const TaskUpdate none = update_task(bare, t.id, [](Task&) { return true; });
  EXPECT_EQ(none.outcome, Outcome::load_failed);
  EXPECT_EQ(none.error, "Task store not available");
}

TEST_F(UpdateTask, ScopeGoesIntoTheTaskAndBlockedFlagsSurviveTheStore) {
  Task t = persistence::task_store::new_task();
  t.allowed_tools = {"old"};
  store().save_task(t, std::nullopt);
  const auto r = handle_update_task_scope(
      *state_,
      protocol::UpdateTaskScopeData{t.id, "Be brief", std::vector<std::string>{"src/a.cpp"}, std::nullopt, "m"});
  ASSERT_EQ(r.kind, protocol::ResponseKind::Ok);
  const auto back = store().get_task(t.id);
  EXPECT_EQ(back->agent_prompt, std::optional<std::string>("Be brief"));
  EXPECT_EQ(back->files_to_work_on, std::vector<std::filesystem::path>{"src/a.cpp"});
  EXPECT_EQ(back->allowed_tools, std::vector<std::string>{"old"});  // not given: kept
  EXPECT_EQ(back->model_override, std::optional<std::string>("m"));

  // a dependant flagged blocked keeps the flag through the store, so its
  // release is seen
  Task waiting = persistence::task_store::new_task();
  waiting.depends_on = {t.id};
  waiting.is_blocked = true;
  store().save_task(waiting, std::nullopt);
  auto_unblock_dependents(*state_, t.id, {waiting.id});
  EXPECT_TRUE(store().get_task(waiting.id)->is_blocked);  // t is not completed
  ASSERT_EQ(update_task(*state_, t.id, [](Task& task) { return task.status = TaskStatus::Completed, true; }).outcome,
            Outcome::saved);
  auto_unblock_dependents(*state_, t.id, {waiting.id, "unknown"});
  EXPECT_FALSE(store().get_task(waiting.id)->is_blocked);
}

TEST(ActiveTasksFile, PrettyObjectOfTheMap) {
  EXPECT_EQ(active_tasks_text({}), "{}");
  EXPECT_EQ(active_tasks_text({{"a\"b", "t\n1"}, {"c", "t2"}}), "{\n  \"a\\\"b\": \"t\\n1\",\n  \"c\": \"t2\"\n}");
  testkit::TempDir dir;
  const auto file = dir / "active_tasks.json";
  const struct {
    const char* text;
    std::size_t entries;
  } cases[] = {{R"({"s1":"t1","s2":"t2"})", 2}, {R"({"s1":"t1","s2":5})", 1}, {"[1]", 0}, {"{", 0}};
  for (const auto& c : cases) {
    testkit::write_file(file, c.text);
    ActiveTasks active;
    load_active_tasks(active, file);
    EXPECT_EQ(active.sessions.read()->size(), c.entries) << c.text;
    EXPECT_EQ(active.file, file);
  }
}

}  // namespace
}  // namespace corvanta::daemon::handlers::tasks
