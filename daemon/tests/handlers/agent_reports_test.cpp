// The agent-report callbacks on a real orchestration database: what each
// report does to the task and which audit and changelog rows it leaves.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "corvanta/persistence/changelog.h"
#include "corvanta/persistence/orchestration_db.h"
#include "corvanta/persistence/task_store.h"
#include "corvanta/testkit/temp.h"
#include "handlers/tasks/tasks.h"
#include "state/task_board.h"

namespace corvanta::daemon::handlers::tasks {
namespace {

using persistence::ChangelogEventType;

class AgentReports : public ::testing::Test {
 protected:
  AgentReports() {
    persistence::OrchestrationDbConfig config;
    config.db_path = dir_.path() / "orch.db";
    db_ = std::make_shared<persistence::OrchestrationDb>(persistence::open_orchestration_db(config));
    persistence::migrate_orchestration_db(*db_);
    records_.tasks = std::make_shared<SqliteTaskStore>(*db_);
    records_.changelog = std::make_shared<persistence::ChangelogStore>(*db_);
    records_.locks = std::make_shared<TaskLocks>();
  }

  std::string add_task(TaskStatus status = TaskStatus::Pending) {
    Task t = persistence::task_store::new_task();
    t.title = "task";
    t.status = status;
    t.modified_files = {"kept.txt"};
    records_.tasks->save_task(t, std::nullopt);
    return t.id;
  }
  Task task(const std::string& id) { return *records_.tasks->get_task(id); }
  std::vector<persistence::ChangelogRecord> changelog() { return records_.changelog->list(100); }

  testkit::TempDir dir_;
  std::shared_ptr<persistence::OrchestrationDb> db_;
  TaskRecords records_;
};

TEST(ProgressPct, RoundsAndHolds) {
  const std::pair<std::optional<float>, std::uint8_t> cases[] = {
      {42.5f, 43},       {-3.0f, 0},    {300.0f, 255}, {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::nullopt, 0}, {255.4f, 255}, {0.5f, 1},     {-0.5f, 0},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(progress_pct(in), want) << (in ? std::to_string(*in) : "none");
}

TEST_F(AgentReports, ProgressMovesThePendingTaskAndRecordsIt) {
  const std::string id = add_task();
  on_agent_progress(records_, id, "agent-1", "halfway", 42.5f);
  const Task t = task(id);
  EXPECT_EQ(t.status, TaskStatus::InProgress);
  EXPECT_EQ(t.assigned_agent_id, "agent-1");
  EXPECT_EQ(t.agent_notes, "halfway");
  const auto audit = records_.tasks->list_audit_entries(id);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].action, "agent_progress");
  EXPECT_EQ(audit[0].new_value, "halfway");
  EXPECT_EQ(audit[0].actor, "agent-1");
  const auto log = changelog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].event.kind, ChangelogEventType::Kind::TaskProgress);
  EXPECT_EQ(log[0].event.progress_pct, 43);
  EXPECT_EQ(log[0].agent_id, "agent-1");
}

TEST_F(AgentReports, EachReportKind) {
  struct Case {
    const char* name;
    TaskStatus before;
    std::function<void(TaskRecords&, const std::string&)> report;
    TaskStatus after;
    const char* action;
    const char* audit_value;
    ChangelogEventType::Kind event;
    std::optional<bool> success;
    const char* text;  // the changelog's summary or message
  };
  const Case cases[] = {
      {"blocked is progress, not a failed completion", TaskStatus::InProgress,
       [](TaskRecords& r, const std::string& id) { on_agent_blocked(r, id, "a", "needs a key"); }, TaskStatus::Blocked,
       "agent_blocked", "needs a key", ChangelogEventType::Kind::TaskProgress, std::nullopt, "Blocked: needs a key"},
      {"completed", TaskStatus::InProgress,
       [](TaskRecords& r, const std::string& id) {
         on_agent_completed(r, id, "a", "done", {"a.txt", "b.txt"});
       },
       TaskStatus::Completed, "agent_completed", "done", ChangelogEventType::Kind::TaskCompleted, true, "done"},
      {"a failed run's task ends Failed", TaskStatus::InProgress,
       [](TaskRecords& r, const std::string& id) { on_agent_completed(r, id, "a", "CLI error: boom", {}, true); },
       TaskStatus::Failed, "agent_completed", "CLI error: boom", ChangelogEventType::Kind::TaskCompleted, false,
       "CLI error: boom"},
      {"a completed task stays completed", TaskStatus::Completed,
       [](TaskRecords& r, const std::string& id) { on_agent_progress(r, id, "a", "late", 10.0f); },
       TaskStatus::Completed, "agent_progress", "late", ChangelogEventType::Kind::TaskProgress, std::nullopt, "late"},
      {"a failed task stays failed", TaskStatus::Failed,
       [](TaskRecords& r, const std::string& id) { on_agent_completed(r, id, "a", "ok now", {}); }, TaskStatus::Failed,
       "agent_completed", "ok now", ChangelogEventType::Kind::TaskCompleted, true, "ok now"},
      {"a skipped task stays skipped", TaskStatus::Skipped,
       [](TaskRecords& r, const std::string& id) { on_agent_blocked(r, id, "a", "x"); }, TaskStatus::Skipped,
       "agent_blocked", "x", ChangelogEventType::Kind::TaskProgress, std::nullopt, "Blocked: x"},
      {"an approval request leaves the task as it is", TaskStatus::Pending,
       [](TaskRecords& r, const std::string& id) { on_agent_request_approval(r, id, "a", "A", "D"); },
       TaskStatus::Pending, "agent_request_approval", "A: D", ChangelogEventType::Kind::TaskProgress, std::nullopt,
       "Approval requested for A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = add_task(c.before);
    const std::size_t before = changelog().size();
    c.report(records_, id);
    const Task t = task(id);
    EXPECT_EQ(t.status, c.after);
    const auto audit = records_.tasks->list_audit_entries(id);
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].action, c.action);
    EXPECT_EQ(audit[0].old_value, std::nullopt);
    EXPECT_EQ(audit[0].new_value, c.audit_value);
    EXPECT_EQ(audit[0].actor, "a");
    const auto log = changelog();
    ASSERT_EQ(log.size(), before + 1);
    const auto& e = log.front().task_id == id ? log.front() : log.back();
    EXPECT_EQ(e.task_id, id);
    EXPECT_EQ(e.event.kind, c.event);
    if (c.success) {
      EXPECT_EQ(e.event.success, *c.success);
      EXPECT_EQ(e.event.summary, c.text);
    } else {
      EXPECT_EQ(e.event.message, c.text);
    }
  }
}

TEST_F(AgentReports, ArtifactsReplaceModifiedFilesOnlyWhenThereAreAny) {
  const std::string kept = add_task(TaskStatus::InProgress);
  on_agent_completed(records_, kept, "a", "done", {});
  EXPECT_EQ(task(kept).modified_files, std::vector<agent::task_tracker::TaskPath>{"kept.txt"});
  const std::string replaced = add_task(TaskStatus::InProgress);
  on_agent_completed(records_, replaced, "a", "done", {"new.txt"});
  EXPECT_EQ(task(replaced).modified_files, std::vector<agent::task_tracker::TaskPath>{"new.txt"});
}

TEST_F(AgentReports, ReportsOfAnUnknownTaskWriteNothing) {
  on_agent_progress(records_, "missing", "a", "x", 1.0f);
  on_agent_blocked(records_, "missing", "a", "x");
  on_agent_completed(records_, "missing", "a", "x", {});
  on_agent_request_approval(records_, "missing", "a", "A", "D");
  EXPECT_TRUE(records_.tasks->list_audit_entries("missing").empty());
  EXPECT_TRUE(changelog().empty());
  EXPECT_EQ(records_.tasks->get_task("missing"), std::nullopt);
}

}  // namespace
}  // namespace corvanta::daemon::handlers::tasks
