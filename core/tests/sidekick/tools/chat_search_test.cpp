/*
 * Runs the chat history search and the loading of tool settings on a state database created in the
 * test's temporary folder. The search test first collects the errors that need no database, then
 * attaches one to the tool context and fills it through the same handle. The settings test applies
 * stored values and an environment variable to a ToolContext and checks defaults, trimming and
 * refused values.
 */
#include "corvanta/database/state_database.h"
#include "tool_fixture.h"

namespace corvanta::sidekick::tools::test {
namespace {

TEST_F(ToolTest, SearchChatHistoryOnARealStateDatabase) {
  // These checks must come before ctx.database is set. They also show the order inside the tool: a
  // blank or missing query is reported even though there is no database either.
  EXPECT_EQ(call("search_chat_history", R"({"query":"deploy"})"),
            "ERROR: Database not available for cross-session search");
  EXPECT_EQ(call("search_chat_history", R"({"query":"   "})"), "ERROR: Query must not be empty");
  EXPECT_EQ(call("search_chat_history", "{}"), "ERROR: Missing 'query' argument");

  auto db = database::StateDatabase::open(tmp / "state.db");
  ctx.database = db;
  auto session = [&](std::string id, std::string project, std::string title, bool archived) {
    database::ChatSessionRow row;
    row.id = id;
    row.project_path = project;
    row.title = title;
    row.model = "m";
    row.is_archived = archived;
    row.created_at = row.updated_at = "2026-12-01T10:00:00+00:00";
    db->insert_chat_session(row);
  };
  auto message = [&](std::string session_id, std::string content) {
    database::ChatMessageRow row;
    row.session_id = session_id;
    row.sender = "user";
    row.content = content;
    row.created_at = "2026-12-01T10:05:00+00:00";
    db->append_chat_message(row);
  };
  // All three messages contain "deploy", but only s1 may be found: s2 is archived and s3 belongs
  // to another project folder.
  session("s1", project().string(), "Release", false);
  session("s2", project().string(), "Old", true);
  session("s3", (tmp / "other").string(), "Elsewhere", false);
  message("s1", "we deploy on \"friday\" evenings");
  message("s2", "deploy from the archive");
  message("s3", "deploy somewhere else");

  const std::string found = call("search_chat_history", R"({"query":"deploy"})");
  // The time shown is the message's 10:05, not the session's 10:00.
  EXPECT_TRUE(found.starts_with(
      "Found 1 results for 'deploy':\n\n--- Session: Release | user | 2026-12-01T10:05:00+00:00 ---\n"))
      << found;
  EXPECT_TRUE(found.ends_with("\n\n"));
  // Double quotes in the query must not upset the search. The first 20 characters end just before
  // the echoed query.
  EXPECT_EQ(call("search_chat_history", R"({"query":"\"friday\""})").substr(0, 20), "Found 1 results for ");
  EXPECT_EQ(call("search_chat_history", R"({"query":"tuesday"})"), "No results found for: tuesday");
}

}  // namespace
}  // namespace corvanta::sidekick::tools::test

namespace corvanta::sidekick::tools::test {
namespace {

TEST_F(ToolTest, SettingsComeFromTheStateDatabase) {
  auto db = database::StateDatabase::open(tmp / "state.db");
  ToolContext fresh;
  // Nothing is stored yet, so this call yields the defaults.
  apply_tool_settings(fresh, *db);
  EXPECT_EQ(fresh.commit_email, "sidekick@corvanta.local");
  EXPECT_EQ(fresh.search_time_limit, std::chrono::seconds(120));
  db->set_setting("sidekick_commit_email", " bots@example.org ");
  db->set_setting("git_time_limit_secs", "30");
  testkit::ScopedEnv style("CORVANTA_DESIGNER_STYLE_URL", "https://styles.example/t.js");
  // Applying again to the same context overwrites the earlier values; the blanks around the stored
  // email are dropped.
  apply_tool_settings(fresh, *db);
  EXPECT_EQ(fresh.commit_email, "bots@example.org");
  EXPECT_EQ(fresh.search_time_limit, std::chrono::seconds(30));
  EXPECT_EQ(fresh.designer_style_url, "https://styles.example/t.js");
  db->set_setting("git_time_limit_secs", "-4");
  // A new context is needed to see the default, since the old one already holds 30 from the call
  // before. A negative limit counts as not set.
  ToolContext other;
  apply_tool_settings(other, *db);
  EXPECT_EQ(other.search_time_limit, std::chrono::seconds(120));
}

}  // namespace
}  // namespace corvanta::sidekick::tools::test
