// Checkpoints, approvals, the autonomy mode, context status, compaction,
// cache statistics and key bindings through the real daemon program, over
// a real WebSocket connection, with rows seeded by raw SQL into the
// databases that the daemon's own migrations made.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "corvanta/persistence/session.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/sessions.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/sqlite/sqlite.h"
#include "corvanta/testkit/daemon.h"

namespace {

namespace fs = std::filesystem;
namespace protocol = corvanta::protocol;
using corvanta::testkit::Daemon;
using corvanta::testkit::WsClient;
using protocol::ResponseKind;
using ::testing::HasSubstr;

// std::get throws std::bad_variant_access when the message holds something other than a response,
// so a wrong kind of frame ends the test at this point instead of being read as an empty answer.
protocol::WsResponse response(const protocol::WsMessage& m) { return std::get<protocol::WsResponse>(m.payload); }

// "code message" of an Error, "Ok message", or the kind's name.
std::string answer(const protocol::WsResponse& r) {
  // The order decides the text: an error gives "404 Action a1 not found", a plain message "Ok
  // ...", and a reply with its own record is reduced to its kind name, such as "KeybindingSet".
  // Tests can therefore compare one string and still see the reason when a request fails.
  if (const auto* e = r.get_if<protocol::ErrorData>()) return std::to_string(e->code) + " " + e->message;
  if (const auto* m = r.get_if<protocol::MessageData>()) return "Ok " + m->message;
  return std::string(protocol::response_variant_name(r.kind));
}

// The daemon's databases under its temporary HOME: XDG_CONFIG_HOME that is
// not absolute falls back to ~/.config whatever the test's environment says.
Daemon::Options options() { return Daemon::Options{{}, {{"XDG_CONFIG_HOME", "relative"}}}; }

// GoogleTest builds a new fixture for each test, so every test has its own daemon, its own HOME
// and empty settings. The daemon member must stay above the client member: the client is made from
// it and, as members are destroyed in reverse, goes away first.
class CheckpointsContextDaemon : public ::testing::Test {
 protected:
  Daemon d_{options()};
  std::unique_ptr<WsClient> ws_ = d_.authenticated();
  int next_ = 0;

  // Sends one request and waits for its response, on the shared connection unless another is
  // given. The data argument is raw JSON text that goes out as written, so callers can send
  // malformed or odd shapes. The counter behind the request ids has no lock, so this is for the
  // test's main thread only.
  protocol::WsResponse call(const std::string& kind, const std::string& data = "", WsClient* ws = nullptr) {
    return response(d_.request(ws ? *ws : *ws_, "r" + std::to_string(++next_), kind, data));
  }
  fs::path data_dir() const { return d_.home().path() / ".config" / "corvanta"; }
  // Opened anew for each use and without the create flag: if the daemon has not made the file, the
  // constructor throws instead of leaving an empty database behind. The daemon has the same file
  // in use, so the busy timeout waits up to ten seconds for a lock before failing.
  SQLite::Database state_db() const {
    SQLite::Database db((data_dir() / "state.db").string(), SQLite::OPEN_READWRITE);
    db.setBusyTimeout(10000);
    return db;
  }
  SQLite::Database orchestration_db() const {
    SQLite::Database db((data_dir() / "orchestration.db").string(), SQLite::OPEN_READWRITE);
    db.setBusyTimeout(10000);
    return db;
  }
  // A missing row gives nullopt and a stored empty text gives "", which lets tests tell "nothing
  // was written" from "something empty was written".
  std::optional<std::string> setting(const std::string& key) const {
    auto db = state_db();
    SQLite::Statement q(db, "SELECT value FROM settings WHERE key = ?1");
    q.bind(1, key);
    if (!q.executeStep()) return std::nullopt;
    return q.getColumn(0).getString();
  }
  // Writes past the daemon's own request handling, which is how the tests plant values that a
  // request would not store, such as a misspelt mode or broken JSON.
  void put_setting(const std::string& key, const std::string& value) const {
    auto db = state_db();
    SQLite::Statement q(db, "INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)");
    q.bind(1, key);
    q.bind(2, value);
    q.exec();
  }
  void session(const std::string& id, std::int64_t tokens, std::int64_t messages, std::int64_t requests) const {
    auto db = state_db();
    SQLite::Statement q(db,
                        "INSERT INTO chat_sessions (id, title, total_tokens, total_messages, request_count) "
                        "VALUES (?1, 't', ?2, ?3, ?4)");
    q.bind(1, id);
    q.bind(2, tokens);
    q.bind(3, messages);
    q.bind(4, requests);
    q.exec();
  }
  // Message ids start at 1 on each call, so call it once per session. It adds no chat_sessions
  // row: a session seeded only here has messages but no stored totals. The transaction makes the
  // rows appear together, and an exception before the commit rolls all of them back.
  void messages(const std::string& session_id, const std::vector<std::pair<std::string, std::string>>& rows) const {
    auto db = state_db();
    SQLite::Transaction t(db);
    SQLite::Statement q(db,
                        "INSERT INTO chat_messages (session_id, message_id, sender, content) VALUES (?1, ?2, ?3, ?4)");
    std::int64_t n = 0;
    for (const auto& [sender, content] : rows) {
      // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset
      // has to come before the binds of the second and later rows.
      q.reset();
      q.bind(1, session_id);
      q.bind(2, ++n);
      q.bind(3, sender);
      q.bind(4, content);
      q.exec();
    }
    t.commit();
  }
  void usage(const std::string& session_id, const std::string& id, std::optional<int> window,
             const std::string& when) const {
    auto db = state_db();
    SQLite::Statement q(db,
                        "INSERT INTO token_usage_logs (id, session_id, request_id, context_window_size, timestamp) "
                        "VALUES (?1, ?2, 'q', ?3, ?4)");
    q.bind(1, id);
    q.bind(2, session_id);
    // Binding without a value stores NULL. A NULL window and a window of 0 are different cases for
    // the context status, so an absent value must not be written as 0.
    if (window)
      q.bind(3, *window);
    else
      q.bind(3);
    q.bind(4, when);
    q.exec();
  }
  // The temporary database lives until the end of the full expression, so the number is read out
  // before the connection closes. The SQL is run as given, which suits only text built from the
  // tests' own constants.
  std::int64_t count(const std::string& sql) const { return state_db().execAndGet(sql).getInt64(); }
};

// --- checkpoints and approvals ---

std::string snapshot(const std::string& id) {
  using namespace corvanta::persistence;
  // The config part comes from the persistence library's own writer, so it follows that format
  // when it changes; the other fields are written by hand and must be kept in step with it. The id
  // is spliced in unescaped and must need no JSON escaping.
  return R"({"id":")" + id + R"(","config":)" + write_session_config_json(fallback_session_config("/p")) +
         R"(,"state":"running","current_iteration":0,"total_cost":0.0,"total_tokens":0,"completed_tasks":[],)"
         R"("failed_tasks":[],"created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T03:04:05Z",)"
         R"("recovery_count":0})";
}

TEST_F(CheckpointsContextDaemon, ListsCheckpointsNewestFirstWithTheirMetadataMapped) {
  {
    // The braces end the statement and then the connection before the daemon is asked for the
    // list, so the seeding holds no lock while the daemon reads.
    auto db = orchestration_db();
    db.exec("INSERT INTO orch_sessions (id, project_path, config_json) VALUES ('s1', '/p', '{}')");
    SQLite::Statement q(db,
                        "INSERT INTO orch_checkpoints (id, session_id, session_snapshot_json, metadata_json, created_at) "
                        "VALUES (?1, 's1', ?2, ?3, ?4)");
    struct Row {
      const char *id, *metadata, *created_at;
    };
    // Rows go in oldest first, so a list in insertion order would fail. Each one tests a fallback:
    // an unknown metadata key is ignored, a numeric agent_id becomes "unknown", a files_changed
    // that is a string becomes an empty list, and one non-string entry empties the whole list
    // instead of being skipped. The times carry 0, 3, 6 and 9 fraction digits, and each must come
    // back with as many.
    const Row rows[] = {
        {"full",
         R"({"agent_id":"coder","description":"before tests","files_changed":["a.rs","b.rs"],"git_commit_hash":"abc123","extra":1})",
         "2026-01-02T10:00:00Z"},
        {"numeric-agent", R"({"agent_id":7,"files_changed":"a.rs"})", "2026-01-02T11:00:00.123Z"},
        {"mixed-files", R"({"files_changed":["a.rs",3]})", "2026-01-02T12:00:00.123456Z"},
        {"offset", R"({})", "2026-01-02T15:00:00.123456789+02:00"},
    };
    for (const Row& r : rows) {
      q.reset();
      q.bind(1, r.id);
      q.bind(2, snapshot("s1"));
      q.bind(3, r.metadata);
      q.bind(4, r.created_at);
      q.exec();
    }
  }
  const auto r = call("ListCheckpoints", R"({"session_id":"s1"})");
  const auto* list = protocol::record_of<ResponseKind::CheckpointList>(r);
  ASSERT_NE(list, nullptr) << answer(r);
  // The record is written back to wire text so that one comparison covers the order of rows and
  // fields, the explicit null for a missing commit hash and the exact time format.
  auto text = protocol::write_ws_message(protocol::WsMessage{"x", r, std::nullopt});
  ASSERT_TRUE(text.ok());
  // newest first by the stored text; the +02:00 time is 13:00 UTC
  EXPECT_THAT(
      *text,
      HasSubstr(
          R"({"checkpoints":[)"
          R"({"id":"offset","session_id":"s1","timestamp":"2026-01-02T13:00:00.123456789Z","agent_id":"unknown","description":"","files_changed":[],"git_commit_hash":null},)"
          R"({"id":"mixed-files","session_id":"s1","timestamp":"2026-01-02T12:00:00.123456Z","agent_id":"unknown","description":"","files_changed":[],"git_commit_hash":null},)"
          R"({"id":"numeric-agent","session_id":"s1","timestamp":"2026-01-02T11:00:00.123Z","agent_id":"unknown","description":"","files_changed":[],"git_commit_hash":null},)"
          R"({"id":"full","session_id":"s1","timestamp":"2026-01-02T10:00:00Z","agent_id":"coder","description":"before tests","files_changed":["a.rs","b.rs"],"git_commit_hash":"abc123"}]})"));

  // A session nobody has heard of gives an empty list, not an error.
  const auto none = call("ListCheckpoints", R"({"session_id":"nobody"})");
  ASSERT_NE(protocol::record_of<ResponseKind::CheckpointList>(none), nullptr) << answer(none);
  EXPECT_TRUE(protocol::record_of<ResponseKind::CheckpointList>(none)->checkpoints.empty());

  // a checkpoint whose metadata names no file snapshots can neither be
  // diffed nor reverted; an unknown one is not found
  EXPECT_EQ(answer(call("DiffCheckpoint", R"({"checkpoint_id":"full"})")),
            "409 Checkpoint full holds no file snapshots to restore");
  EXPECT_EQ(answer(call("DiffCheckpoint", R"({"checkpoint_id":"gone"})")), "404 Checkpoint gone not found");
  EXPECT_EQ(answer(call("RevertCheckpoint", R"({"checkpoint_id":"full"})")),
            "409 Checkpoint full holds no file snapshots to restore");
  EXPECT_EQ(answer(call("RevertCheckpoint", R"({"checkpoint_id":"gone"})")), "404 Checkpoint gone not found");
  // The refused reverts must leave the table as it was: all four seeded rows are still there.
  EXPECT_EQ(orchestration_db().execAndGet("SELECT COUNT(*) FROM orch_checkpoints").getInt(), 4);
  // no tool call waits under that id
  EXPECT_EQ(answer(call("ApproveAction", R"({"action_id":"a1"})")), "404 Action a1 not found");
  EXPECT_EQ(answer(call("DenyAction", R"({"action_id":"a1"})")), "404 Action a1 not found");
}

// --- autonomy mode ---

TEST_F(CheckpointsContextDaemon, TheAutonomyModeIsKeptPerProjectAndGlobally) {
  // Gives "mode source", where the source says which scope supplied the value, or the error text
  // if the request failed.
  auto mode = [&](const std::string& data) {
    const auto r = call("GetAutonomyMode", data);
    const auto* m = protocol::record_of<ResponseKind::AutonomyModeResult>(r);
    return m ? std::string(protocol::to_string(m->mode)) + " " + m->source : answer(r);
  };
  // With nothing stored the answer is SemiAuto, and its source is "global" even when a project was
  // named.
  EXPECT_EQ(mode(R"({"project_id":"p1"})"), "SemiAuto global");
  EXPECT_EQ(mode("{}"), "SemiAuto global");

  auto set = [&](const std::string& data) {
    const auto r = call("SetAutonomyMode", data);
    const auto* m = protocol::record_of<ResponseKind::AutonomyModeResult>(r);
    return m ? std::string(protocol::to_string(m->mode)) + " " + m->source : answer(r);
  };
  EXPECT_EQ(set(R"({"project_id":"p1","mode":"FullAuto"})"), "FullAuto project");
  EXPECT_EQ(setting("autonomy_mode:p1"), "FullAuto");
  EXPECT_EQ(mode(R"({"project_id":"p1"})"), "FullAuto project");
  EXPECT_EQ(mode(R"({"project_id":"p2"})"), "SemiAuto global");

  // The mode is accepted both as a plain string and as an object with the mode as its key and null
  // as its value. Changing the global mode shows at once for p2, which has no value of its own,
  // while p1 keeps FullAuto.
  EXPECT_EQ(set(R"({"mode":{"Supervised":null}})"), "Supervised global");
  EXPECT_EQ(setting("autonomy_mode"), "Supervised");
  EXPECT_EQ(mode(R"({"project_id":"p2"})"), "Supervised global");
  EXPECT_EQ(mode(R"({"project_id":"p1"})"), "FullAuto project");
  // an empty project id is a project too
  EXPECT_EQ(set(R"({"project_id":"","mode":"SemiAuto"})"), "SemiAuto project");
  // The key still ends in the colon, so the empty project id does not overwrite the global
  // "autonomy_mode" row.
  EXPECT_EQ(setting("autonomy_mode:"), "SemiAuto");

  // a stored value that names no mode falls through to the next scope
  put_setting("autonomy_mode:p3", "semiauto");
  // Mode names are matched with their case. The global mode is Supervised by now, so a lenient
  // reading of "semiauto" would give a different answer and be noticed.
  EXPECT_EQ(mode(R"({"project_id":"p3"})"), "Supervised global");

  // a mode the reader refuses reaches no handler and stores nothing
  const auto refused = call("SetAutonomyMode", R"({"project_id":"p4","mode":1})");
  EXPECT_EQ(refused.kind, ResponseKind::Error) << answer(refused);
  EXPECT_EQ(setting("autonomy_mode:p4"), std::nullopt);
}

// --- key bindings ---

std::map<std::string, std::pair<std::string, bool>> bindings(const protocol::WsResponse& r) {
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; hence the
  // separate null check. The size is checked on the list itself, since the map would hide a
  // repeated action, and it must stay 12 however many extra actions are stored.
  std::map<std::string, std::pair<std::string, bool>> out;
  const auto* l = protocol::record_of<ResponseKind::KeybindingList>(r);
  EXPECT_NE(l, nullptr) << answer(r);
  if (l) {
    EXPECT_EQ(l->bindings.size(), 12u);
    for (const auto& b : l->bindings) out[b.action] = {b.keys, b.is_custom};
  }
  return out;
}

TEST_F(CheckpointsContextDaemon, KeyBindingsConflictOnlyOnTheExactKeysInForce) {
  auto all = bindings(call("GetKeybindings"));
  EXPECT_EQ(all["newChat"], std::make_pair(std::string("Ctrl+N"), false));
  EXPECT_EQ(all["copyLastResponse"], std::make_pair(std::string("Ctrl+Shift+C"), false));

  // Folds the two successful reply kinds and the error into one string. A conflict is a normal
  // reply, not an error: it names the requested action, then the one that holds the keys.
  auto set = [&](const std::string& action, const std::string& keys) {
    const auto r = call("SetKeybinding", R"({"action":")" + action + R"(","keys":")" + keys + R"("})");
    if (const auto* c = protocol::record_of<ResponseKind::KeybindingConflict>(r))
      return "conflict " + c->action + " " + c->conflicting_action + " " + c->keys;
    if (const auto* s = protocol::record_of<ResponseKind::KeybindingSet>(r)) return "set " + s->action + " " + s->keys;
    return answer(r);
  };
  EXPECT_EQ(set("newChat", "Ctrl+K"), "conflict newChat commandPalette Ctrl+K");
  // A refused change writes nothing, not even an empty setting row.
  EXPECT_EQ(setting("custom_keybindings"), std::nullopt);
  // Keys are compared as exact text, so "ctrl+k" does not collide with the "Ctrl+K" of
  // commandPalette and is stored with the case it was sent in.
  EXPECT_EQ(set("newChat", "ctrl+k"), "set newChat ctrl+k");
  EXPECT_EQ(set("newChat", "Ctrl+N"), "set newChat Ctrl+N");
  // Setting an action to its own default still counts as custom, because a stored entry exists;
  // only a reset clears the flag.
  EXPECT_EQ(bindings(call("GetKeybindings"))["newChat"], std::make_pair(std::string("Ctrl+N"), true));
  // Conflicts look at the keys in force, not at the defaults. Once commandPalette has moved to
  // Ctrl+J, the Ctrl+K that was refused above is free for newChat.
  EXPECT_EQ(set("commandPalette", "Ctrl+J"), "set commandPalette Ctrl+J");
  EXPECT_EQ(set("newChat", "Ctrl+K"), "set newChat Ctrl+K");
  // the first row in table order is named: sendMessage before the rest
  EXPECT_EQ(set("focusChat", "Enter"), "conflict focusChat sendMessage Enter");
  // an action of no row is stored, never listed, and takes part in no conflict
  EXPECT_EQ(set("myMacro", "Ctrl+Q"), "set myMacro Ctrl+Q");
  EXPECT_EQ(set("newLine", "Ctrl+Q"), "set newLine Ctrl+Q");
  EXPECT_EQ(bindings(call("GetKeybindings")).count("myMacro"), 0u);
  // One row holds all custom keys as a JSON object, here with its names sorted. focusChat is
  // absent because its change was refused, and newChat has only its last value.
  EXPECT_EQ(setting("custom_keybindings"),
            R"({"commandPalette":"Ctrl+J","myMacro":"Ctrl+Q","newChat":"Ctrl+K","newLine":"Ctrl+Q"})");

  const auto reset = call("ResetKeybinding", R"({"action":"newChat"})");
  ASSERT_NE(protocol::record_of<ResponseKind::KeybindingReset>(reset), nullptr) << answer(reset);
  EXPECT_EQ(bindings(call("GetKeybindings"))["newChat"], std::make_pair(std::string("Ctrl+N"), false));
  // Resetting an action that has no stored entry succeeds and echoes the name.
  const auto again = call("ResetKeybinding", R"({"action":"neverSet"})");
  EXPECT_EQ(protocol::record_of<ResponseKind::KeybindingReset>(again)->action, "neverSet");

  EXPECT_EQ(call("ResetAllKeybindings").kind, ResponseKind::KeybindingsResetAll);
  // The row stays and holds an empty object, unlike the state before the first change, when there
  // is no row.
  EXPECT_EQ(setting("custom_keybindings"), "{}");
  for (const auto& [action, b] : bindings(call("GetKeybindings"))) EXPECT_FALSE(b.second) << action;
}

TEST_F(CheckpointsContextDaemon, ADamagedKeyBindingSettingIsKeptByteForByte) {
  // Three kinds of damage: text that is not JSON, JSON that is not an object, and an object with a
  // value that is not a string. The daemon must treat all three the same way.
  const std::string damaged[] = {"not json {", R"(["Ctrl+K"])", R"({"newChat":["Ctrl","K"]})"};
  for (const std::string& text : damaged) {
    SCOPED_TRACE(text);
    put_setting("custom_keybindings", text);
    // listed as the defaults, and no change overwrites it
    for (const auto& [action, b] : bindings(call("GetKeybindings"))) EXPECT_FALSE(b.second) << action;
    EXPECT_THAT(answer(call("SetKeybinding", R"({"action":"newChat","keys":"Ctrl+Y"})")),
                ::testing::StartsWith("500 Stored key bindings cannot be read: "));
    EXPECT_THAT(answer(call("ResetKeybinding", R"({"action":"newChat"})")),
                ::testing::StartsWith("500 Stored key bindings cannot be read: "));
    EXPECT_EQ(setting("custom_keybindings"), text);
  }
  ASSERT_TRUE(d_.program().wait_for_line("Stored key bindings cannot be read, listing the defaults", Daemon::kWait));
  // resetting all is how the user replaces it
  EXPECT_EQ(call("ResetAllKeybindings").kind, ResponseKind::KeybindingsResetAll);
  EXPECT_EQ(setting("custom_keybindings"), "{}");
}

TEST_F(CheckpointsContextDaemon, ConcurrentKeyBindingChangesAreAllStored) {
  // Every change rewrites the single row that holds all bindings, so two overlapping changes could
  // each save a copy without the other's entry. Separate connections let the requests overlap, and
  // a lost entry shows up in the final check.
  constexpr int kClients = 20;
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(d_.authenticated());
  // Sized before the threads start: each thread writes its own element, the vector never
  // reallocates, and no lock is needed.
  std::vector<std::string> answers(kClients);
  {
    // std::jthread joins in its destructor, so leaving this block waits for every client before
    // the answers are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kClients; ++i)
      threads.emplace_back([&, i] {
        // Goes to the daemon directly because the fixture's call helper would share its counter
        // between threads. Client 0 stores custom0 as F1 and client 19 stores custom19 as F20.
        // These actions are in no row of the table, so none can conflict.
        answers[i] = answer(response(d_.request(
            *clients[i], "k" + std::to_string(i), "SetKeybinding",
            R"({"action":"custom)" + std::to_string(i) + R"(","keys":"F)" + std::to_string(i + 1) + R"("})")));
      });
  }
  for (const auto& a : answers) EXPECT_EQ(a, "KeybindingSet");
  const auto stored = setting("custom_keybindings");
  ASSERT_TRUE(stored);
  for (int i = 0; i < kClients; ++i)
    EXPECT_THAT(*stored, HasSubstr(R"("custom)" + std::to_string(i) + R"(":"F)" + std::to_string(i + 1) + "\""));
}

// --- context status, compaction, cache statistics ---

TEST_F(CheckpointsContextDaemon, ContextStatusFromTotalsMessagesAndTheUsageLog) {
  // The stored total of 1000 is used as it stands. The limit is the newest logged window that is
  // not NULL: u3 is skipped and u2 beats the older u1, giving 1000 of 100000, or 1 percent.
  session("totals", 1000, 12, 0);
  usage("totals", "u1", 50000, "2026-01-01 10:00:00");
  usage("totals", "u2", 100000, "2026-01-01 11:00:00");
  usage("totals", "u3", std::nullopt, "2026-01-01 12:00:00");
  // With no stored totals, tokens are estimated from the text. The expected 103 fits four
  // characters to a token, rounded down: 1 + 2 + 100. Rounding each message up would give 104. No
  // window is logged, so the limit is the default of 200000.
  messages("estimated",
           {{"user", std::string(7, 'a')}, {"assistant", std::string(8, 'b')}, {"user", std::string(400, 'c')}});
  // A logged window of 0 is taken as the limit and not replaced by the default, so the percentage
  // must come out as 0 without a division by zero.
  session("zero-window", 0, 0, 0);
  usage("zero-window", "z1", 0, "2026-01-01 10:00:00");

  struct Case {
    const char* session;
    std::uint64_t tokens, limit;
    double percentage;
    std::uint32_t messages;
  };
  const Case cases[] = {
      {"totals", 1000, 100000, 1.0, 12},
      {"estimated", 103, 200000, 103.0 / 200000.0 * 100.0, 3},
      {"zero-window", 0, 0, 0.0, 0},
      {"nobody", 0, 200000, 0.0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    const auto r = call("GetContextStatus", std::string(R"({"session_id":")") + c.session + R"("})");
    const auto* s = protocol::record_of<ResponseKind::ContextStatusResult>(r);
    ASSERT_NE(s, nullptr) << answer(r);
    EXPECT_EQ(s->status.session_id, c.session);
    EXPECT_EQ(s->status.tokens_used, c.tokens);
    EXPECT_EQ(s->status.token_limit, c.limit);
    EXPECT_DOUBLE_EQ(s->status.percentage, c.percentage);
    EXPECT_EQ(s->status.messages_total, c.messages);
    EXPECT_EQ(s->status.last_compaction_at, std::nullopt);
  }
}

TEST_F(CheckpointsContextDaemon, CompactionReportsWhatHappenedAndLogsItsPlan) {
  struct Case {
    int messages;
    int planned;
  };
  // The planned counts fit a rule that keeps the newest quarter, rounded down but at least two
  // messages: 3 keeps 2 and plans 1, 11 keeps 2 and plans 9, 12 keeps 3 and plans 9, 100 keeps 25
  // and plans 75. With 2 messages there is nothing left to plan.
  const Case cases[] = {{2, 0}, {3, 1}, {11, 9}, {12, 9}, {100, 75}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.messages);
    const std::string id = "c" + std::to_string(c.messages);
    std::vector<std::pair<std::string, std::string>> rows;
    for (int i = 0; i < c.messages; ++i) rows.push_back({i % 3 == 2 ? "tool" : "user", "message " + std::to_string(i)});
    messages(id, rows);
    // The subscription must come before the trigger, or the two events would be published with
    // this connection not listening for the session.
    ASSERT_EQ(call("Subscribe", R"({"channels":[{"channel":"Session","id":")" + id + R"("}]})").kind, ResponseKind::Ok);
    const auto r = call("TriggerCompaction", R"({"session_id":")" + id + R"("})");
    EXPECT_EQ(answer(r), "Ok Compacted 0 messages, freed ~0 tokens");
    // both events were published before the answer
    auto triggered = d_.next_event(*ws_);
    ASSERT_TRUE(triggered);
    const auto* t =
        protocol::record_of<protocol::EventKind::CompactionTriggered>(std::get<protocol::WsEvent>(triggered->payload));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->session_id, id);
    EXPECT_EQ(t->reason, "auto_threshold");
    EXPECT_EQ(t->token_limit, 200000u);
    // Events are read in the order they were published, and both are taken in every round, so the
    // next case does not start with a leftover from this one.
    auto completed = d_.next_event(*ws_);
    ASSERT_TRUE(completed);
    const auto* done =
        protocol::record_of<protocol::EventKind::CompactionCompleted>(std::get<protocol::WsEvent>(completed->payload));
    ASSERT_NE(done, nullptr);
    // The plan is only logged, not carried out, so the event must report no compacted messages and
    // an unchanged token count, equal to the one in the first event.
    EXPECT_EQ(done->messages_compacted, 0u);
    EXPECT_EQ(done->tokens_after, done->tokens_before);
    EXPECT_EQ(done->tokens_before, t->tokens_used);
    if (c.planned > 0) {
      EXPECT_TRUE(d_.program().wait_for_line(
          "Compaction of session " + id + " not applied: " + std::to_string(c.planned) + " messages", Daemon::kWait))
          << d_.program().output();
    }
    // Every seeded message must still be in the table, whatever the plan said.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_messages WHERE session_id = '" + id + "'"), c.messages);
  }
}

TEST_F(CheckpointsContextDaemon, CacheStatisticsCountTheSessionsRequests) {
  // One session has a stored request count and no log rows, the other a count of 0 and two log
  // rows. The second must report 2, so a zero counter gives way to the number of logged requests.
  session("counted", 0, 0, 5);
  session("logged", 0, 0, 0);
  usage("logged", "l1", std::nullopt, "2026-01-01 10:00:00");
  usage("logged", "l2", std::nullopt, "2026-01-01 11:00:00");
  struct Case {
    const char* data;
    std::uint64_t requests;
  };
  // A missing session_id and an explicit null both give 0, not a sum over the seeded sessions,
  // which would be 7.
  const Case cases[] = {{"{}", 0},
                        {R"({"session_id":null})", 0},
                        {R"({"session_id":"counted"})", 5},
                        {R"({"session_id":"logged"})", 2},
                        {R"({"session_id":"nobody"})", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    const auto r = call("GetCacheStats", c.data);
    const auto* s = protocol::record_of<ResponseKind::CacheStatsResult>(r);
    ASSERT_NE(s, nullptr) << answer(r);
    EXPECT_EQ(s->stats.total_requests, c.requests);
    EXPECT_EQ(s->stats.cache_misses, c.requests);
    EXPECT_EQ(s->stats.cache_hits, 0u);
    // The rate must be a real 0 even when there were no requests; a NaN from 0 / 0 would fail this
    // comparison.
    EXPECT_EQ(s->stats.hit_rate, 0.0);
  }
}

}  // namespace
