// The changelog's event texts and store on a real database.

#include "corvanta/persistence/changelog.h"

#include <gtest/gtest.h>

#include "corvanta/json/parse.h"
#include "corvanta/persistence/session.h"
#include "corvanta/persistence/task_store.h"
#include "test_support.h"

namespace corvanta::persistence {
namespace {

using Kind = ChangelogEventType::Kind;

// Fields not named here keep their defaults, which matters because events are compared whole. The
// percentage is a u8, so an out-of-range value such as 300 can only be tried through JSON text.
ChangelogEventType progress(std::uint8_t pct, std::string message) {
  return {.kind = Kind::TaskProgress, .progress_pct = pct, .message = std::move(message)};
}

// Each text is compared exactly, so member order and the choice of members are part of the format.
// Only the fields that belong to the kind are written, and an absent diff_preview is written as
// null. The error case writes code before message although the struct declares message first: the
// order belongs to the kind, not to the struct.
TEST(ChangelogEvents, WrittenInternallyTaggedAndReadBack) {
  const std::pair<ChangelogEventType, std::string> cases[] = {
      {progress(50, "half \"way\""), R"({"type":"task_progress","progress_pct":50,"message":"half \"way\""})"},
      {{.kind = Kind::FileModified, .path = "a.cpp", .change_type = FileChangeType::Renamed},
       R"({"type":"file_modified","path":"a.cpp","change_type":"renamed","diff_preview":null})"},
      {{.kind = Kind::BuildCompleted, .success = true, .duration_ms = 1500},
       R"({"type":"build_completed","success":true,"duration_ms":1500})"},
      {{.kind = Kind::Error, .message = "boom", .code = 5002}, R"({"type":"error","code":5002,"message":"boom"})"},
      {{.kind = Kind::TaskCreated, .title = "T", .task_type = "feature", .priority = 3},
       R"({"type":"task_created","title":"T","task_type":"feature","priority":3})"},
  };
  for (const auto& [event, text] : cases) {
    EXPECT_EQ(write_changelog_event_json(event), text);
    auto back = read_changelog_event_type(text);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, event) << text;
  }
  // The array form holds the tag first and then the kind's fields by position, so "agent-1" lands
  // in agent_id.
  auto array_form = read_changelog_event_type(R"(["task_claimed","agent-1"])");
  ASSERT_TRUE(array_form.ok());
  EXPECT_EQ(array_form->agent_id, "agent-1");
}

TEST(ChangelogEvents, ReadingErrors) {
  // The texts are matched in full. 300 fails because a u8 ends at 255, and "Created" fails because
  // variant names are case-sensitive. In the array form the tag is not counted, so
  // ["task_progress",1] has length 1 of the 2 elements needed.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"progress_pct":1})", "missing field `type`"},
      {R"({"type":"task_progress","progress_pct":1})", "missing field `message`"},
      {R"({"type":"task_progress","progress_pct":300,"message":"m"})", "invalid value: integer `300`, expected u8"},
      {R"({"type":"custom","name":"a","name":"b"})", "duplicate field `name`"},
      {R"({"type":"file_modified","path":"p","change_type":"Created"})",
       "unknown variant `Created`, expected one of `created`, `modified`, `deleted`, `renamed`"},
      {R"("custom")", "invalid type: string \"custom\", expected internally tagged enum ChangelogEventType"},
      {R"(["task_progress",1])",
       "invalid length 1, expected struct variant ChangelogEventType::TaskProgress with 2 elements"},
  };
  for (const auto& [text, error] : cases) {
    auto r = read_changelog_event_type(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().to_string(), error) << text;
  }
  auto unknown = read_changelog_event_type(R"({"type":"nope"})");
  ASSERT_FALSE(unknown.ok());
  // rfind with position 0 can match only at the start, so this tests a prefix and leaves the long
  // list of variant names unchecked.
  EXPECT_EQ(unknown.error().to_string().rfind("unknown variant `nope`, expected one of `agent_spawned`, ", 0), 0u);
}

TEST(ChangelogEvents, ArrayFormAndTagErrors) {
  // With the tag alone, no elements are left, hence length 0. An empty array has no tag at all and
  // gives the same error as an object without one.
  const std::pair<std::string, std::string> cases[] = {
      {R"(["task_claimed"])", "invalid length 0, expected struct variant ChangelogEventType::TaskClaimed with 1 element"},
      {R"([])", "missing field `type`"},
      {R"({"type":7})", "invalid type: integer `7`, expected variant identifier"},
      {R"({"type":"custom","type":"custom","name":"n"})", "duplicate field `type`"},
  };
  for (const auto& [text, error] : cases) {
    auto r = read_changelog_event_type(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().to_string(), error) << text;
  }
  // The closing null fills diff_preview, so the result equals an event in which that field was
  // never set.
  auto file = read_changelog_event_type(R"(["file_modified","a","deleted",null])");
  ASSERT_TRUE(file.ok()) << file.error().to_string();
  EXPECT_EQ(*file,
            (ChangelogEventType{.kind = Kind::FileModified, .path = "a", .change_type = FileChangeType::Deleted}));
  EXPECT_EQ(changelog_event_tag(Kind::SessionRecovered), "session_recovered");
  // The default kind is also the one that stands in for unreadable events in the damaged-row test.
  EXPECT_EQ(ChangelogEventType{}.kind, Kind::Custom);
}

TEST(ChangelogStore, InsertAndListWithSessionsTasksAndMetadata) {
  test::TestDb t;
  Session s;
  s.id = "orch-1";
  s.config = fallback_session_config("/p");
  // The session and the task must be stored first. An entry whose session id is known goes into
  // session_id, and one naming a missing task is refused.
  save_orch_session(t.db, s);
  task_store::SqliteTaskStore tasks(t.db);
  auto task = task_store::new_task();
  tasks.save_task(task, std::nullopt);

  ChangelogRecord a = new_changelog_entry(progress(10, "start"));
  ChangelogRecord b = new_changelog_entry(progress(20, "next"));
  EXPECT_NE(a.id, b.id);
  // A version 4 UUID has 36 characters with its hyphens, and index 14 holds the version digit: 8 +
  // 1 + 4 + 1 characters come before it.
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_EQ(a.id[14], '4');
  a = changelog_entry_with_task_id(changelog_entry_with_session_id(std::move(a), "orch-1"), task.id);
  // No session "chat-9" is saved, so its id must end up in chat_session_id and leave session_id
  // NULL.
  b = changelog_entry_with_metadata(changelog_entry_with_session_id(std::move(b), "chat-9"),
                                    *json::parse(R"({"tool":"create_task","n":2})"));
  b = changelog_entry_with_agent_id(std::move(b), "agent-1");
  // 1500 ns is not a whole number of microseconds, so the equality below fails if stored times are
  // cut to microseconds.
  b.created_at = a.created_at + std::chrono::nanoseconds(1500);
  insert_changelog_entry(t.db, a);
  insert_changelog_entry(t.db, b);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM orch_changelog WHERE session_id = 'orch-1' AND chat_session_id IS NULL"), 1);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM orch_changelog WHERE session_id IS NULL AND chat_session_id = 'chat-9'"), 1);
  // Newest first, although a was inserted before b. The whole-record comparison also shows that
  // the session id comes back from whichever column holds it.
  EXPECT_EQ(list_changelog_entries(t.db, 50), (std::vector<ChangelogRecord>{b, a}));
  EXPECT_EQ(list_changelog_entries(t.db, 1), (std::vector<ChangelogRecord>{b}));
  EXPECT_TRUE(list_changelog_entries(t.db, 0).empty());
  // A negative limit returns all rows, as LIMIT does in SQLite, whereas 0 returns none.
  EXPECT_EQ(list_changelog_entries(t.db, -1).size(), 2u);

  // a duplicate id and a task that does not exist are refused, nothing written
  for (const ChangelogRecord& bad : {a, changelog_entry_with_task_id(new_changelog_entry(progress(1, "x")), "none")}) {
    // a already has its id in the table; the second entry has a fresh id but names a task that was
    // never saved.
    try {
      insert_changelog_entry(t.db, bad);
      FAIL() << "inserted";
    } catch (const OrchError& e) {
      EXPECT_EQ(e.code, ErrorCode::DbQueryFailed);
    }
  }
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM orch_changelog"), 2);
}

TEST(ChangelogStore, DamagedRows) {
  test::TestDb t;
  const std::string insert = "INSERT INTO orch_changelog (id, event_type, event_data_json, created_at) VALUES ";
  // The first two rows have readable columns and unusable event data; such rows stay in the list.
  // Their event_type says task_progress, but the event is built from event_data_json alone, so it
  // falls back to a custom event named "unknown".
  t.exec(insert + "('bad-json', 'task_progress', 'not json', '2026-01-02T03:00:00+00:00')");
  t.exec(insert + "('no-type', 'task_progress', '{\"progress_pct\":1}', '2026-01-02T02:00:00+00:00')");
  t.exec(insert + "('default-time', 'custom', '{\"type\":\"custom\",\"name\":\"n\"}', '2026-01-02 01:00:00')");
  // the columns are NOT NULL: a value of another type stands for the damage
  t.exec(insert + "('blob-type', x'00', '{}', '2026-01-02T00:00:00Z')");
  // A blob stays a blob even in a text column, so the type or the time cannot be read as text.
  // These two rows are dropped, which leaves 3 of the 5.
  t.exec(insert + "('blob-time', 'custom', '{}', x'00')");
  auto list = list_changelog_entries(t.db, 50);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "bad-json");
  EXPECT_EQ(list[0].event, (ChangelogEventType{.kind = Kind::Custom, .name = "unknown"}));
  EXPECT_EQ(list[1].event.name, "unknown");
  EXPECT_EQ(list[2].event.name, "n");
  // The time without a zone is taken as UTC.
  EXPECT_EQ(format_utc_time(list[2].created_at), "2026-01-02T01:00:00+00:00");
  EXPECT_TRUE(list[0].metadata.is_null());
}

}  // namespace
}  // namespace corvanta::persistence
