// The documents that the rebuild makes of stored records.

#include <gtest/gtest.h>

#include "corvanta/database/state_database.h"
#include "corvanta/persistence/changelog.h"
#include "search/handlers.h"
#include "search/watcher.h"

namespace corvanta::daemon::search {
namespace {

TEST(RebuildDocuments, ChatMessages) {
  database::ChatSessionRow session;
  session.id = "s1";
  session.title = "Planning";
  database::ChatMessageRow m;
  m.message_id = 42;
  m.sender = "user";
  m.content = "hello";
  m.created_at = "2024-05-01 12:00:00";
  SearchDocument d = chat_document(session, m);
  EXPECT_EQ(d.id, "chat:s1:42");
  EXPECT_EQ(d.title, "Planning");
  EXPECT_EQ(d.project_id, std::nullopt);
  EXPECT_EQ(d.sub_id, "42");
  EXPECT_EQ(d.metadata_json, R"({"sender":"user"})");
  EXPECT_EQ(d.timestamp, 1714564800);
  session.project_path = "projects/p";
  m.created_at = "2024-05-01T12:00:00Z";
  d = chat_document(session, m);
  EXPECT_EQ(d.project_id, "projects/p");
  EXPECT_EQ(d.timestamp, std::nullopt);
}

TEST(RebuildDocuments, SqlTimes) {
  EXPECT_EQ(sql_time_seconds("1970-01-01 00:00:00"), 0);
  EXPECT_EQ(sql_time_seconds("2024-02-29 23:59:59"), 1709251199);
  for (const char* bad : {"2023-02-29 00:00:00", "2024-05-01 24:00:00", "2024-05-01 12:00", "2024-05-01T12:00:00", ""}) {
    EXPECT_EQ(sql_time_seconds(bad), std::nullopt) << bad;
  }
}

TEST(RebuildDocuments, ChangelogEntriesAndPlans) {
  persistence::ChangelogEventType created;
  created.kind = persistence::ChangelogEventType::Kind::TaskCreated;
  created.title = "Say \"hi\"";
  created.task_type = "feature";
  created.priority = 3;
  auto entry = persistence::new_changelog_entry(created);
  const SearchDocument d = changelog_document(entry);
  EXPECT_EQ(d.id, "changelog:" + entry.id);
  // a hit reads as words, never as the stored record
  EXPECT_EQ(d.title, R"(Task created: Say "hi")");
  EXPECT_EQ(d.body, R"(Say "hi")");
  persistence::ChangelogEventType progress;
  progress.kind = persistence::ChangelogEventType::Kind::TaskProgress;
  progress.message = "## Report\n\nThe **notes** are written.";
  const SearchDocument r = changelog_document(persistence::new_changelog_entry(progress));
  EXPECT_EQ(r.title, "Report \u2026");
  EXPECT_EQ(r.body, "Report\nThe notes are written.");
  persistence::ChangelogEventType checkpoint;
  checkpoint.kind = persistence::ChangelogEventType::Kind::CheckpointCreated;
  checkpoint.checkpoint_id = "cp-1";
  EXPECT_EQ(changelog_document(persistence::new_changelog_entry(checkpoint)).body, "Checkpoint made");
  EXPECT_EQ(d.metadata_json, "{}");
  ASSERT_TRUE(d.timestamp.has_value());

  persistence::ChangelogEventType file;
  file.kind = persistence::ChangelogEventType::Kind::FileModified;
  file.path = "a.rs";
  EXPECT_EQ(persistence::changelog_event_debug_text(file),
            R"(FileModified { path: "a.rs", change_type: Modified, diff_preview: None })");
  file.diff_preview = "+x";
  EXPECT_EQ(persistence::changelog_event_debug_text(file),
            R"(FileModified { path: "a.rs", change_type: Modified, diff_preview: Some("+x") })");

  const SearchDocument p = plan_document("projects/p", PlanEntry{"auth", "Auth", "# Auth", "Feature", "draft"});
  EXPECT_EQ(p.id, "plan:auth");
  EXPECT_EQ(p.project_id, "projects/p");
  EXPECT_EQ(p.metadata_json, R"({"plan_type":"Feature","status":"draft"})");
  EXPECT_EQ(p.timestamp, std::nullopt);
  EXPECT_EQ(p.screen, "plans");
}

}  // namespace
}  // namespace corvanta::daemon::search
