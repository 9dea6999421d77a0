// GetChangelog through the real daemon, over rows seeded in its
// orchestration database.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "corvanta/persistence/changelog.h"
#include "corvanta/persistence/orchestration_db.h"
#include "corvanta/persistence/session.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/projects.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/temp.h"

#include "daemon_fixture.h"

namespace {

namespace persistence = corvanta::persistence;
namespace protocol = corvanta::protocol;
using corvanta::daemon::handlers::testing::answer;
using corvanta::daemon::handlers::testing::DaemonTest;
using corvanta::testkit::Daemon;
using corvanta::testkit::TempDir;
using Kind = persistence::ChangelogEventType::Kind;

class ChangelogDaemon : public DaemonTest {
 protected:
  TempDir config_{"corvanta-config"};

  void SetUp() override {
    Daemon::Options options;
    options.env["XDG_CONFIG_HOME"] = config_.path().string();
    use(std::make_unique<Daemon>(options));
  }

  // The daemon's own database file, opened beside it.
  persistence::OrchestrationDb database() const {
    persistence::OrchestrationDbConfig config;
    config.db_path = config_.path() / "corvanta" / "orchestration.db";
    config.max_connections = 1;
    return persistence::open_orchestration_db(config);
  }

  std::vector<protocol::ChangelogEntry> entries(const std::string& data) {
    const auto r = call("GetChangelog", data);
    const auto* found = r.get_if<protocol::ChangelogEntriesData>();
    EXPECT_NE(found, nullptr) << answer(r);
    return found ? found->entries : std::vector<protocol::ChangelogEntry>{};
  }
};

TEST_F(ChangelogDaemon, RowsListNewestFirstWithTheirTextFormsAndSummariesInWords) {
  struct Case {
    persistence::ChangelogEventType event;
    std::string event_type;
    std::string summary;  // in words, never the text form
  };
  const Case cases[] = {
      {{.kind = Kind::AgentSpawned, .agent_type = "reviewer"},
       R"(AgentSpawned { agent_type: "reviewer" })",
       "Agent spawned: reviewer"},
      {{.kind = Kind::AgentCompleted, .success = false}, "AgentCompleted { success: false }", "Agent failed"},
      {{.kind = Kind::AgentCompleted, .success = true}, "AgentCompleted { success: true }", "Agent completed"},
      {{.kind = Kind::TaskCreated, .title = R"(Say "hi")", .task_type = "feature", .priority = 3},
       R"(TaskCreated { title: "Say \"hi\"", task_type: "feature", priority: 3 })",
       R"(Task created: Say "hi")"},
      {{.kind = Kind::TaskClaimed, .agent_id = "a1"}, R"(TaskClaimed { agent_id: "a1" })", "An agent took the task"},
      {{.kind = Kind::TaskProgress, .progress_pct = 40, .message = "half\tway"},
       R"(TaskProgress { progress_pct: 40, message: "half\tway" })",
       "Progress 40%: half\tway"},
      // a run's first report: its start, not its ids
      {{.kind = Kind::TaskProgress, .progress_pct = 0, .message = "Agent agent-1 starting on task t-1"},
       R"(TaskProgress { progress_pct: 0, message: "Agent agent-1 starting on task t-1" })",
       "Starting work"},
      // a report without a percent, stored as 0: no "Progress 0%", no Markdown
      {{.kind = Kind::TaskProgress, .progress_pct = 0, .message = "## Report\n\nAll pass."},
       R"(TaskProgress { progress_pct: 0, message: "## Report\n\nAll pass." })",
       "Report \u2026"},
      {{.kind = Kind::TaskCompleted, .success = true, .summary = "done"},
       R"(TaskCompleted { success: true, summary: "done" })",
       "Task done: done"},
      {{.kind = Kind::FileModified, .path = "a.rs", .change_type = persistence::FileChangeType::Deleted},
       R"(FileModified { path: "a.rs", change_type: Deleted, diff_preview: None })",
       "Deleted a.rs"},
      {{.kind = Kind::FileModified, .path = "b.rs", .diff_preview = "+x"},
       R"(FileModified { path: "b.rs", change_type: Modified, diff_preview: Some("+x") })",
       "Modified b.rs"},
      {{.kind = Kind::CheckpointCreated, .checkpoint_id = "cp"},
       R"(CheckpointCreated { checkpoint_id: "cp" })",
       "Checkpoint made"},
      {{.kind = Kind::SessionRecovered, .from_checkpoint = "cp"},
       R"(SessionRecovered { from_checkpoint: "cp" })",
       "Session recovered from a checkpoint"},
      {{.kind = Kind::BuildStarted, .project_path = "/p"},
       R"(BuildStarted { project_path: "/p" })",
       "Build started in /p"},
      {{.kind = Kind::BuildCompleted, .success = true, .duration_ms = 1500},
       "BuildCompleted { success: true, duration_ms: 1500 }",
       "Build succeeded after 1.5 s"},
      {{.kind = Kind::Error, .message = "bad", .code = 7}, R"(Error { code: 7, message: "bad" })", "Error 7: bad"},
      {{.kind = Kind::Custom, .name = "c"}, R"(Custom { name: "c" })", "c"},
  };
  const std::size_t kFiller = 50;
  const auto db = database();
  persistence::Session session;
  session.id = "orch-1";
  session.config = persistence::fallback_session_config("/p");
  persistence::save_orch_session(db, session);
  const auto newest = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < std::size(cases) + kFiller; ++i) {
    auto entry = persistence::new_changelog_entry(
        i < std::size(cases) ? cases[i].event : persistence::ChangelogEventType{.kind = Kind::Custom, .name = "filler"});
    if (i == 0) entry = persistence::changelog_entry_with_session_id(entry, session.id);
    entry.created_at = newest - std::chrono::seconds(i);
    persistence::insert_changelog_entry(db, entry);
    ids.push_back(entry.id);
  }

  const auto listed = entries("{}");
  ASSERT_EQ(listed.size(), 50u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].event_type);
    EXPECT_EQ(listed[i].id, ids[i]);
    EXPECT_EQ(listed[i].event_type, cases[i].event_type);
    EXPECT_EQ(listed[i].summary, cases[i].summary);
    EXPECT_EQ(listed[i].details, "null");
    EXPECT_EQ(listed[i].project_id, i == 0 ? std::optional<std::string>("orch-1") : std::nullopt);
  }
  EXPECT_EQ(listed[0].created_at, newest);

  // the request's project is no filter
  EXPECT_EQ(entries(R"({"project_id":"elsewhere"})"), listed);
  EXPECT_EQ(entries(R"({"limit":0})").size(), 0u);
  EXPECT_EQ(entries(R"({"limit":1000})").size(), std::size(cases) + kFiller);
  EXPECT_EQ(entries(R"({"limit":1})").at(0).id, ids[0]);
}

}  // namespace
