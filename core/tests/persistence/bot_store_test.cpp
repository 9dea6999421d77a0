// The sidekick bot store on a migrated orchestration database, with rows
// inserted as the bot handlers insert them.

#include "corvanta/persistence/bot_store.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "corvanta/json/parse.h"
#include "corvanta/persistence/row_values.h"
#include "test_support.h"

namespace corvanta::persistence {
namespace {

// Equal arguments give equal definitions, because the times are fixed and nothing reads the clock.
// The load test relies on this when it rebuilds the expected value with a second call. Engine,
// role, status and cage level keep their struct defaults.
bots::BotConfig make_bot(const std::string& id, const std::string& project) {
  bots::BotConfig c;
  c.id = id;
  c.project_id = project;
  c.name = "Bot " + id;
  c.network_policy = {bots::NetworkMode::DenyAll, {}, {}, false, 10};
  c.filesystem_policy = {bots::FilesystemMode::ReadOnly, {}, {}, {".env*"}, 10485760, 100};
  c.resource_limits = {512, 25, std::nullopt, 1000, 60};
  c.context_budget_tokens = 2000;
  c.created_at = c.updated_at = *text::parse_rfc3339("2026-01-02T03:04:05Z");
  return c;
}

// Writes the row with raw SQL, so the store's reads are checked without trusting its own insert. A
// given config_json replaces the serialized definition, which lets a test pair sound columns with
// a damaged definition. Status, role and cage_level are stored as JSON strings with their quotes,
// while engine_kind is a bare word. ?5 fills both time columns.
void insert_bot(test::TestDb& t, const bots::BotConfig& c, const std::string& created_at,
                std::optional<std::string> config_json = std::nullopt) {
  SQLite::Statement q(*get_connection(t.db),
                      "INSERT INTO sidekick_bots (id, project_id, name, engine_kind, role, status, cage_level, "
                      "config_json, created_at, updated_at) VALUES (?1, ?2, ?3, 'Sidekick', '\"storyteller\"', "
                      "'\"configured\"', '\"process\"', ?4, ?5, ?5)");
  q.bind(1, c.id);
  q.bind(2, c.project_id);
  q.bind(3, c.name);
  q.bind(4, config_json.value_or(bots::write_bot_config_json(c)));
  q.bind(5, created_at);
  q.exec();
}

// Gives the first column of the first row as text. A missing row and an SQL NULL come back as
// different markers, so a comparison fails with a readable reason instead of an exception. The
// named connection stays checked out until the statement is done.
std::string column(test::TestDb& t, const std::string& sql) {
  auto conn = get_connection(t.db);
  SQLite::Statement q(*conn, sql);
  if (!q.executeStep()) return "<no row>";
  return q.getColumn(0).isNull() ? "NULL" : q.getColumn(0).getString();
}

// Only OrchError is turned into text, in the form "[number] message". Another exception type
// passes through and fails the calling test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const OrchError& e) {
    return e.text();
  }
  return "no error";
}

TEST(BotStore, LoadsListsAndSkipsBrokenDefinitions) {
  test::TestDb t;
  EXPECT_TRUE(list_project_bots(t.db, "p").empty());
  EXPECT_FALSE(load_bot_config(t.db, "nobody").has_value());
  // The later bot goes in first, so a list in insertion order would fail the checks below.
  insert_bot(t, make_bot("later", "p"), "2026-01-03 00:00:00");
  insert_bot(t, make_bot("earlier", "p"), "2026-01-01 00:00:00");
  // Its time lies between the two good rows: the list must pass over it and still return the row
  // after it, not stop there.
  insert_bot(t, make_bot("broken", "p"), "2026-01-02 00:00:00", R"({"id":"broken"})");
  insert_bot(t, make_bot("elsewhere", "q"), "2026-01-02 00:00:00");
  auto list = list_project_bots(t.db, "p");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "earlier");
  EXPECT_EQ(list[1].id, "later");
  // The row's created_at is 2026-01-03 but make_bot says 2026-01-02T03:04:05Z. Equality therefore
  // shows that the loaded definition comes from config_json and is not patched from the columns.
  EXPECT_EQ(load_bot_config(t.db, "later"), make_bot("later", "p"));
  // The text {"id":"broken"} is 15 characters long, and the missing field is noticed at the
  // closing brace, hence column 15. Listing skips such a row, but loading it by id reports it.
  EXPECT_EQ(error_of([&] { load_bot_config(t.db, "broken"); }),
            "[5002] Database query failed: missing field `project_id` at line 1 column 15");
  // The same parse failure carries a different code here: 5002 when loading, 9001 with a "JSON
  // error" prefix when changing the status.
  EXPECT_EQ(error_of([&] { update_bot_status(t.db, "broken", bots::BotStatus::Running); }),
            "[9001] Internal error: JSON error: missing field `project_id` at line 1 column 15");
  // The status column could have been written without reading the definition; it must stay as it
  // was when the definition cannot be rewritten with it.
  EXPECT_EQ(column(t, "SELECT status FROM sidekick_bots WHERE id = 'broken'"), "\"configured\"");
}

TEST(BotStore, StatusChangeWritesColumnAndDefinitionAtOneMoment) {
  test::TestDb t;
  insert_bot(t, make_bot("b", "p"), "2026-01-01 00:00:00");
  update_bot_status(t.db, "b", bots::BotStatus::Running);
  EXPECT_EQ(column(t, "SELECT status FROM sidekick_bots WHERE id = 'b'"), "\"running\"");
  auto config = load_bot_config(t.db, "b");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->status, bots::BotStatus::Running);
  // The two times start apart, with the column at 2026-01-01 and the definition at
  // 2026-01-02T03:04:05Z. They can agree only if the status change wrote the column along with the
  // definition.
  EXPECT_EQ(format_utc_time(config->updated_at), column(t, "SELECT updated_at FROM sidekick_bots WHERE id = 'b'"));
  EXPECT_EQ(config->name, "Bot b");

  EXPECT_EQ(error_of([&] { update_bot_status(t.db, "ghost", bots::BotStatus::Paused); }), "[6001] Bot not found: ghost");
  // The unknown id must not have created a row.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM sidekick_bots"), 1);
}

// Status changes on 8 threads while others add costs the way the bot event
// consumer does (read config_json, add, write back, in a write transaction):
// no change is lost.
TEST(BotStore, ConcurrentStatusAndConfigurationWritesLoseNothing) {
  test::TestDb t;
  insert_bot(t, make_bot("b", "p"), "2026-01-01 00:00:00");
  // The cost writers add 4 * 25 = 100 tokens in all, while 8 * 10 = 80 status changes rewrite the
  // same config_json.
  constexpr int kCostWriters = 4, kCostsEach = 25, kStatusThreads = 8, kStatusEach = 10;
  std::vector<std::jthread> threads;
  for (int w = 0; w < kCostWriters; ++w)
    threads.emplace_back([&] {
      for (int i = 0; i < kCostsEach; ++i) {
        auto conn = get_connection(t.db);
        // The write lock has to be taken before the SELECT. Otherwise another writer could change
        // config_json between this read and the UPDATE, and writing back the old copy would undo
        // that change.
        sqlite::ImmediateTransaction tx(*conn);
        SQLite::Statement q(*conn, "SELECT config_json FROM sidekick_bots WHERE id = 'b'");
        // A failed ASSERT returns from the lambda only, so it ends this one thread; the shortfall
        // then shows in the final total as well.
        ASSERT_TRUE(q.executeStep());
        auto config = bots::parse_bot_config_json(q.getColumn(0).getString());
        ASSERT_TRUE(config.ok());
        config->total_tokens_used += 1;
        SQLite::Statement u(*conn, "UPDATE sidekick_bots SET config_json = ?1 WHERE id = 'b'");
        u.bind(1, bots::write_bot_config_json(*config));
        u.exec();
        tx.commit();
      }
    });
  // s is captured by value because the loop changes it while the threads run. Even threads write
  // Running and odd ones Paused.
  for (int s = 0; s < kStatusThreads; ++s)
    threads.emplace_back([&, s] {
      for (int i = 0; i < kStatusEach; ++i)
        update_bot_status(t.db, "b", s % 2 == 0 ? bots::BotStatus::Running : bots::BotStatus::Paused);
    });
  // Destroying a jthread joins it, so all writers have finished before the checks read the row.
  threads.clear();
  auto config = load_bot_config(t.db, "b");
  // One status write that put back a stale definition would leave this below 100.
  EXPECT_EQ(config->total_tokens_used, std::uint64_t{kCostWriters * kCostsEach});
  // Which thread writes last is not fixed, so no particular status is expected. The column must
  // only match the definition, whichever status won.
  std::string status_json;
  bots::write_bot_status(status_json, config->status);
  EXPECT_EQ(column(t, "SELECT status FROM sidekick_bots"), status_json);
}

// Every mirrored column follows the changed definition; created_at stays;
// a change that throws writes nothing.
TEST(BotStore, ModifyRewritesTheMirroredColumnsInOneStep) {
  test::TestDb t;
  insert_bot(t, make_bot("b", "p"), "2026-01-01 00:00:00");
  const auto written = modify_bot_config(t.db, "b", [](bots::BotConfig& c) {
    c.project_id = "q";
    c.name = "Renamed";
    c.engine = {bots::BotEngineKind::Kind::Sidekick, std::string("1.2"), {}, {}};
    c.role = {bots::BotRole::Kind::Custom, "chief"};
    c.cage_level = bots::CageLevel::Wasm;
    c.total_cost_usd = 1.5;
    c.total_tokens_used = 42;
    c.last_active_at = *text::parse_rfc3339("2026-02-03T04:05:06.250Z");
  });
  EXPECT_EQ(written.name, "Renamed");
  // In SQLite, joining with || gives NULL as soon as one part is NULL, so this comparison also
  // proves that each listed column is set. created_at keeps the form insert_bot wrote, while
  // last_active_at is written with milliseconds and a +00:00 offset.
  EXPECT_EQ(
      column(t,
             "SELECT project_id || '|' || name || '|' || engine_kind || '|' || engine_version || '|' || role || "
             "'|' || cage_level || '|' || total_cost_usd || '|' || total_tokens_used || '|' || last_active_at || "
             "'|' || created_at FROM sidekick_bots"),
      R"(q|Renamed|Sidekick|1.2|{"custom":"chief"}|"wasm"|1.5|42|2026-02-03T04:05:06.250+00:00|2026-01-01 00:00:00)");
  // The returned definition is the stored one, not merely the caller's edited copy.
  EXPECT_EQ(load_bot_config(t.db, "b"), written);

  // Clearing optional values must reach the columns too; the old "1.2" and the old activity time
  // may not linger. quote() turns SQL NULL into the word NULL, which || would otherwise spread
  // over the whole result.
  modify_bot_config(t.db, "b", [](bots::BotConfig& c) {
    c.engine = {bots::BotEngineKind::Kind::Custom, std::nullopt, "/bin/x", "toml"};
    c.last_active_at.reset();
  });
  EXPECT_EQ(
      column(t, "SELECT engine_kind || '|' || quote(engine_version) || '|' || quote(last_active_at) FROM sidekick_bots"),
      "Custom|NULL|NULL");

  EXPECT_THROW(modify_bot_config(t.db, "b",
                                 [](bots::BotConfig& c) {
                                   // The name is changed before the throw, so there is an edit
                                   // that could leak into the row. The callback's exception
                                   // reaches the caller with its own type, not wrapped in an
                                   // OrchError.
                                   c.name = "lost";
                                   throw std::invalid_argument("refused");
                                 }),
               std::invalid_argument);
  EXPECT_EQ(column(t, "SELECT name FROM sidekick_bots"), "Renamed");
  EXPECT_EQ(error_of([&] { modify_bot_config(t.db, "ghost", [](bots::BotConfig&) {}); }), "[6001] Bot not found: ghost");
}

// A new row takes every mirrored column from the definition, totals and
// last activity included; a taken id is refused and changes nothing.
TEST(BotStore, InsertWritesTheColumnsModifyWrites) {
  test::TestDb t;
  bots::BotConfig c = make_bot("b", "p");
  c.engine = {bots::BotEngineKind::Kind::Sidekick, std::string("1.2"), {}, {}};
  c.cage_level = bots::CageLevel::Wasm;
  c.status = bots::BotStatus::Paused;
  c.total_cost_usd = 1.5;
  c.total_tokens_used = 42;
  c.last_active_at = *text::parse_rfc3339("2026-02-03T04:05:06.250Z");
  insert_bot_config(t.db, c);
  const std::string kRow =
      "SELECT project_id || '|' || name || '|' || engine_kind || '|' || engine_version || '|' || role || '|' || "
      "status || '|' || cage_level || '|' || total_cost_usd || '|' || total_tokens_used || '|' || last_active_at || "
      "'|' || created_at || '|' || updated_at FROM sidekick_bots";
  const std::string inserted = column(t, kRow);
  // Unlike the rows from insert_bot, the time columns come from the definition itself: 03:04:05Z
  // is stored as 03:04:05+00:00.
  EXPECT_EQ(inserted, R"(p|Bot b|Sidekick|1.2|"storyteller"|"paused"|"wasm"|1.5|42|2026-02-03T04:05:06.250+00:00|)"
                      "2026-01-02T03:04:05+00:00|2026-01-02T03:04:05+00:00");
  EXPECT_EQ(load_bot_config(t.db, "b"), c);
  // A change that does nothing must reproduce the row exactly, updated_at included. This ties the
  // two writers together: a column formatted differently by one of them would show up here.
  modify_bot_config(t.db, "b", [](bots::BotConfig&) {});
  EXPECT_EQ(column(t, kRow), inserted);

  c.name = "Other";
  // Only the six characters of the code are compared, since the rest of the message is the
  // database's wording. The name differs from the stored one so that an overwrite would be visible
  // below.
  EXPECT_EQ(error_of([&] { insert_bot_config(t.db, c); }).substr(0, 6), "[5002]");
  EXPECT_EQ(column(t, "SELECT name FROM sidekick_bots"), "Bot b");
}

TEST(BotStore, ContentReviewsAndToolCallsSayWhetherARowChanged) {
  test::TestDb t;
  insert_bot(t, make_bot("b", "p"), "2026-01-01 00:00:00");
  t.exec("INSERT INTO sidekick_content (id, bot_id, project_id, platform, body) VALUES (7, 'b', 'p', 'x', 'hello')");
  t.exec(
      "INSERT INTO sidekick_tool_calls (bot_id, call_id, tool_name, result_json) VALUES ('b', 'c1', 'shell', '{\"old\":1}')");

  // An unknown id is reported as false, not thrown, unlike the bot functions that raise 6001.
  EXPECT_FALSE(review_bot_content(t.db, 99, bots::ContentStatus::Approved));
  EXPECT_TRUE(review_bot_content(t.db, 7, bots::ContentStatus::Approved));
  EXPECT_EQ(column(t, "SELECT status || ' ' || reviewed_by FROM sidekick_content WHERE id = 7"), "\"approved\" user");
  EXPECT_TRUE(read_stored_time(column(t, "SELECT reviewed_at FROM sidekick_content WHERE id = 7")).has_value());
  EXPECT_TRUE(review_bot_content(t.db, 7, bots::ContentStatus::Rejected));  // reviewed again
  EXPECT_EQ(column(t, "SELECT status FROM sidekick_content WHERE id = 7"), "\"rejected\"");

  EXPECT_FALSE(update_bot_tool_call(t.db, "nope", "approved", std::nullopt));
  // The tool-call status is stored as the plain word passed in, whereas a content status is stored
  // as a quoted JSON string. Pending replaces the result but leaves completed_at NULL; denied,
  // further down, fills it.
  EXPECT_TRUE(update_bot_tool_call(t.db, "c1", "pending", *json::parse(R"({"ok":true})")));
  EXPECT_EQ(column(t, "SELECT status || ' ' || result_json || ' ' || approved_by FROM sidekick_tool_calls"),
            "pending {\"ok\":true} user");
  EXPECT_EQ(column(t, "SELECT completed_at FROM sidekick_tool_calls"), "NULL");
  // Passing no result clears the stored one instead of keeping {"ok":true}.
  EXPECT_TRUE(update_bot_tool_call(t.db, "c1", "denied", std::nullopt));
  EXPECT_EQ(column(t, "SELECT result_json FROM sidekick_tool_calls"), "NULL");
  EXPECT_EQ(column(t, "SELECT approved_by FROM sidekick_tool_calls"), "user");
  EXPECT_TRUE(read_stored_time(column(t, "SELECT completed_at FROM sidekick_tool_calls")).has_value());
}

// Without a free connection every operation fails before it reads or writes.
TEST(BotStore, NoConnectionIsDbConnectionFailed) {
  testkit::TempDir dir;
  OrchestrationDbConfig config;
  config.db_path = dir / "orchestration.db";
  config.connection_timeout_secs = 1;
  config.max_connections = 1;
  OrchestrationDb db = open_orchestration_db(config);
  migrate_orchestration_db(db);
  // With max_connections at 1, holding this until the test ends leaves the pool empty for the
  // calls below.
  PooledConnection held = get_connection(db);
  // No bots, content or tool calls were inserted, so a call that got as far as the database would
  // give no error or another code, and the test would notice.
  const std::function<void()> calls[] = {
      [&] { load_bot_config(db, "b"); },
      [&] { list_project_bots(db, "p"); },
      [&] { update_bot_status(db, "b", bots::BotStatus::Stopped); },
      [&] { review_bot_content(db, 1, bots::ContentStatus::Published); },
      [&] { update_bot_tool_call(db, "c", "approved", std::nullopt); },
  };
  // all at once: each waits out the pool's limit for the one connection held
  std::vector<std::future<std::string>> answers;
  for (const auto& call : calls) {
    // A thread per call lets the one-second waits overlap instead of adding up to five. The lambda
    // refers to an element of calls, which outlives the futures because it is declared before
    // them.
    answers.push_back(std::async(std::launch::async, [&call]() -> std::string {
      try {
        call();
        return "no error";
      } catch (const OrchError& e) {
        // An empty answer means the expected code; other outcomes return a text that names what
        // happened.
        return e.code == ErrorCode::DbConnectionFailed ? "" : "another error: " + e.text();
      }
    }));
  }
  for (auto& answer : answers) EXPECT_EQ(answer.get(), "");
}

// Both stored forms of a time, and a year the clock cannot count in
// nanoseconds refused rather than wrapped round.
TEST(StoredTimes, BothFormsWithinTheClocksRange) {
  // nullptr marks an input that must be refused. A signed 64-bit count of nanoseconds from 1970
  // ends about 9223372036.85 seconds either way, so 23:47:16 in 2262 fits and 23:47:17 does not;
  // at the lower end 00:12:44 fits and 00:12:43 does not. The year 4050 shows the same limit on
  // the RFC 3339 form.
  const std::pair<const char*, const char*> cases[] = {
      {"2024-01-02 03:04:05", "2024-01-02T03:04:05Z"},
      {"2262-04-11 23:47:16", "2262-04-11T23:47:16Z"},
      {"2262-04-11 23:47:17", nullptr},
      {"9999-12-31 23:59:59", nullptr},
      {"1677-09-21 00:12:44", "1677-09-21T00:12:44Z"},
      {"1677-09-21 00:12:43", nullptr},
      {"4050-02-23T00:00:00Z", nullptr},
  };
  for (const auto& [in, out] : cases) {
    const auto t = read_stored_time(in);
    if (out == nullptr) {
      EXPECT_FALSE(t) << in;
    } else {
      ASSERT_TRUE(t) << in;
      EXPECT_EQ(text::format_rfc3339(*t), out) << in;
    }
  }
}

}  // namespace
}  // namespace corvanta::persistence
