// The session requests through the real daemon program over a real
// WebSocket: both databases made by the daemon's own migrations, chat rows
// written through StateDatabase, orchestration rows read back with SQL.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "corvanta/agent/harness/title_fallback.h"
#include "corvanta/database/state_database.h"
#include "corvanta/json/write.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/sessions.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/sqlite/sqlite.h"
#include "corvanta/testkit/daemon.h"
#include "sessions/sessions.h"

namespace {

namespace fs = std::filesystem;
namespace protocol = corvanta::protocol;
namespace sessions = corvanta::daemon::sessions;
using corvanta::database::ChatMessageRow;
using corvanta::database::StateDatabase;
using corvanta::testkit::Daemon;
using corvanta::testkit::TempDir;
using corvanta::testkit::WsClient;
using protocol::ResponseKind;
using ::testing::StartsWith;

// Binary mode keeps the bytes as they are on disk, so a golden file compares exactly, line ends
// included. A file that cannot be opened reads as an empty string rather than an error, and the
// mismatch then shows up in the comparison that uses it.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
std::string golden(const char* name) { return slurp(fs::path(CORVANTA_SESSIONS_GOLDEN_DIR) / name); }

// std::get throws when the message holds something other than a response, so an event taken for an
// answer fails the test at once instead of being misread.
protocol::WsResponse response(const protocol::WsMessage& m) { return std::get<protocol::WsResponse>(m.payload); }

// Flattens a response into one line so that a test can compare a whole outcome with a single
// string. An error becomes code and text, as in "404 Session nope not found", a plain message gets
// "Ok " in front, and anything else gives just its variant name, as in "SessionDeleted". The
// payload of those others is dropped, so tests that need it read the record with get_if.
std::string answer(const protocol::WsResponse& r) {
  if (const auto* e = r.get_if<protocol::ErrorData>()) return std::to_string(e->code) + " " + e->message;
  if (const auto* m = r.get_if<protocol::MessageData>()) return "Ok " + m->message;
  return std::string(protocol::response_variant_name(r.kind));
}

// The ImportChat request for `data`, the messages' JSON text.
std::string import_request(const std::string& data) {
  // The messages travel as JSON text inside a JSON string, so they must be quoted and escaped once
  // more: [{"content":"kept"}] goes out as "[{\"content\":\"kept\"}]".
  std::string out = R"({"project_id":"proj","format":"json","data":)";
  corvanta::json::write_string(out, data);
  return out + "}";
}

TEST(ForkCut, Table) {
  // The cut that keeps the whole chat, since no message number can exceed it.
  constexpr std::int64_t kAll = std::numeric_limits<std::int64_t>::max();
  // The text is a number, optionally behind the session's own id and a dash: "s1-3" and "3" both
  // cut at 3. Zero and negative numbers are taken as they are. Text that is not wholly a number,
  // has another session's prefix, as "s2-3", or does not fit 64 bits gives kAll, so the fork
  // copies everything. The last two rows mark the lower edge: the smallest value still parses, one
  // below it falls back to kAll.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"s1-3", 3},
      {"3", 3},
      {"+3", 3},
      {"abc", kAll},
      {"", kAll},
      {"0", 0},
      {"-1", -1},
      {"+", kAll},
      {"-", kAll},
      {"s1-", kAll},
      {"s1-x", kAll},
      {"3a", kAll},
      {"+-3", kAll},
      {"s2-3", kAll},
      {"99999999999999999999", kAll},
      {"9223372036854775807", kAll},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775809", kAll},
  };
  for (const auto& [text, cut] : cases) EXPECT_EQ(sessions::fork_cut("s1", text), cut) << text;
}

// Each test gets a fresh daemon on its own temporary folders. Requests go through call() and its
// wrappers, while db_, orchestration() and state() look at the same database files from the test's
// side. Members are destroyed in reverse order, so the database handle and the client go before
// the daemon, and the daemon before the folders it works in.
class SessionsDaemon : public ::testing::Test {
 protected:
  TempDir xdg_;
  TempDir project_;
  std::unique_ptr<Daemon> d_;
  std::unique_ptr<WsClient> ws_;
  // The test's own handle on the daemon's state.db. It is used to write chat rows without going
  // through the daemon and to read back what the daemon stored. It stays open when start()
  // replaces the daemon.
  std::shared_ptr<StateDatabase> db_;
  // Numbers the request ids r1, r2 and so on. The count is shared by all clients used through
  // call(), so no id comes twice within a test.
  int next_ = 0;

  // 4 MiB, or 4194304 bytes, handed to the daemon through its environment in start(). The large
  // import test stays below it with one request and goes just over it with another.
  static constexpr std::size_t kImportLimit = 4u << 20;

  void SetUp() override {
    start();
    // Comes after start(), so that the daemon has been started on these folders before the test
    // opens the file.
    db_ = StateDatabase::open(xdg_.path() / "corvanta" / "state.db");
  }
  // A daemon on the fixture's folders (a second start finds the first's files).
  void start() {
    // Registers the project folder under the id "proj". The doubled braces are fmt's escape for
    // literal ones; the single {} takes the path, which goes in unescaped and so must hold no
    // quote or backslash.
    const std::string registry = fmt::format(
        R"({{"version":"1.0.0","projects":{{"proj":{{"id":"proj","name":"P","path":"{}","created_at":"2026-01-01T00:00:00Z","last_opened":"2026-01-01T00:00:00Z"}}}}}})",
        project_.path().string());
    Daemon::Options options;
    options.env["XDG_CONFIG_HOME"] = xdg_.path().string();
    options.env["CORVANTA_IMPORT_MAX_BYTES"] = std::to_string(kImportLimit);
    // The client is dropped before its daemon, and the old daemon before the new one is made.
    // Without the explicit resets, the assignment below would build the second daemon while the
    // first still ran on the same databases.
    ws_.reset();
    d_.reset();
    d_ = Daemon::with_home_files({{".corvanta/project_registry.json", registry}}, options);
    ws_ = d_->authenticated();
  }

  // Sends one request with the next id and returns its response. `data` is the request's JSON
  // text, and a null `ws` means the fixture's own client.
  protocol::WsResponse call(const std::string& kind, const std::string& data, WsClient* ws = nullptr) {
    return response(d_->request(ws ? *ws : *ws_, "r" + std::to_string(++next_), kind, data));
  }
  std::string call_text(const std::string& kind, const std::string& data) { return answer(call(kind, data)); }

  // Opens a new connection for every call. Without the create flag a missing file throws instead
  // of turning into an empty database, and the busy timeout waits up to ten seconds for a lock the
  // daemon holds.
  SQLite::Database orchestration() const {
    SQLite::Database db((xdg_.path() / "corvanta" / "orchestration.db").string(), SQLite::OPEN_READWRITE);
    db.setBusyTimeout(10000);
    return db;
  }
  SQLite::Database state() const {
    SQLite::Database db((xdg_.path() / "corvanta" / "state.db").string(), SQLite::OPEN_READWRITE);
    db.setBusyTimeout(10000);
    return db;
  }
  // Takes the connection by value, so a temporary from orchestration() or state() is closed when
  // the count is done and holds no lock against the daemon afterwards.
  std::int64_t count(SQLite::Database db, const std::string& sql) { return db.execAndGet(sql).getInt64(); }

  // `config` is a JSON object put into the request as it stands. On failure the expectation
  // records the daemon's answer and an empty id is returned, so the test runs on and its later
  // checks fail too.
  std::string create(const std::string& config = "{}") {
    const auto r = call("CreateSession", R"({"project_id":"proj","config":)" + config + "}");
    const auto* s = r.get_if<protocol::SessionIdData>();
    EXPECT_NE(s, nullptr) << answer(r);
    return s ? s->session_id : "";
  }
  protocol::SessionInfo info(const std::string& id) {
    const auto r = call("GetSession", R"({"session_id":")" + id + R"("})");
    const auto* s = r.get_if<protocol::SessionData>();
    EXPECT_NE(s, nullptr) << answer(r);
    return s ? s->session : protocol::SessionInfo{};
  }
  // Writes a chat row straight to the database under a number the caller picks, so a test can
  // leave gaps between numbers. All rows carry the same time, so order between them can come from
  // the number but not from the time. The callers have the chat session's row made first.
  void message(const std::string& session, std::int64_t number, const std::string& sender, const std::string& content,
               std::optional<std::string> sender_name = std::nullopt) {
    ChatMessageRow row;
    row.session_id = session;
    row.message_id = number;
    row.sender = sender;
    row.sender_name = std::move(sender_name);
    row.content = content;
    row.created_at = "2026-01-02T03:04:05+00:00";
    db_->insert_chat_message(row);
  }
  // A failed ASSERT leaves just this helper, not the test that called it; the test goes on and
  // then misses its events.
  void subscribe(const std::string& session) {
    ASSERT_EQ(call("Subscribe", R"({"channels":[{"channel":"Session","id":")" + session + R"("}]})").kind,
              ResponseKind::Ok);
  }
  // Takes the next event off the fixture's client, so calls must follow the order of the requests
  // that caused the events. No event and an event of another kind both give a pair of empty
  // strings, which matches none of the expected pairs.
  std::pair<std::string, std::string> state_change() {
    auto e = d_->next_event(*ws_);
    if (!e) return {};
    const auto* c =
        protocol::record_of<protocol::EventKind::SessionStateChanged>(std::get<protocol::WsEvent>(e->payload));
    return c ? std::pair{c->old_state, c->new_state} : std::pair<std::string, std::string>{};
  }
  // Read with SQL from the orchestration row. A missing row and a NULL column both come back as
  // nullopt.
  std::optional<std::string> started_at(const std::string& id) {
    auto db = orchestration();
    SQLite::Statement q(db, "SELECT started_at FROM orch_sessions WHERE id = ?1");
    q.bind(1, id);
    if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
    return q.getColumn(0).getString();
  }
};

TEST_F(SessionsDaemon, CreatesListsAndReadsSessions) {
  const std::string a = create(R"({"model":"m1","temperature":0.5,"max_tokens":10,"ephemeral":true})");
  const auto got = info(a);
  EXPECT_EQ(got.id, a);
  EXPECT_EQ(got.project_id, "proj");
  EXPECT_EQ(got.state, "idle");
  EXPECT_EQ(got.model, "m1");
  EXPECT_EQ(got.message_count, 0u);
  EXPECT_FALSE(got.title);
  // The config asked for ephemeral, yet the session's info reports false.
  EXPECT_FALSE(got.ephemeral);
  EXPECT_FALSE(got.folder_id);
  // messages give the count and the title of the first user message
  db_->ensure_chat_session(a);
  const std::string long_text =
      "Please refactor the parser module so that it streams tokens and never buffers whole files";
  // The assistant speaks first and the user twice, so the title can match only if it is taken from
  // the first user message, not from the first or the last row.
  message(a, 1, "assistant", "hi");
  message(a, 2, "user", long_text);
  message(a, 3, "user", "second");
  const auto titled = info(a);
  EXPECT_EQ(titled.message_count, 3u);
  // The expected title comes from the same fallback function, so the test does not depend on how
  // that function shortens a long text.
  EXPECT_EQ(titled.title, corvanta::utils::title_generator::fallback_title(long_text));

  const std::string b = create();
  // a session of an unregistered absolute folder shows that folder as its project
  TempDir other;
  const auto c = call("CreateSession", R"({"project_id":")" + other.path().string() + R"(","config":{}})");
  ASSERT_TRUE(c.get_if<protocol::SessionIdData>()) << answer(c);
  // Each listed session becomes "id@project", so one comparison checks which sessions are listed,
  // their order and the project each is shown under.
  auto ids = [&](const std::string& data) {
    std::vector<std::string> out;
    const auto r = call("ListSessions", data);
    for (const auto& s : r.get_if<protocol::SessionListData>()->sessions) out.push_back(s.id + "@" + s.project_id);
    return out;
  };
  const std::string other_id = c.get_if<protocol::SessionIdData>()->session_id;
  // The sessions were made in the order a, b, other, and the list runs newest first. The folder is
  // expected in its canonical form, which matters where the temporary folder is reached through a
  // symbolic link.
  EXPECT_EQ(ids("{}"),
            (std::vector<std::string>{other_id + "@" + fs::canonical(other.path()).string(), b + "@proj", a + "@proj"}));
  EXPECT_EQ(ids(R"({"project_id":"proj"})"), (std::vector<std::string>{b + "@proj", a + "@proj"}));
  // The project's path selects the same sessions as its id. A folder without sessions gives an
  // empty list below, not an error.
  EXPECT_EQ(ids(R"({"project_id":")" + project_.path().string() + R"("})"),
            (std::vector<std::string>{b + "@proj", a + "@proj"}));
  EXPECT_TRUE(ids(R"({"project_id":"/nowhere"})").empty());
  EXPECT_EQ(call_text("GetSession", R"({"session_id":"nope"})"), "404 Session nope not found");
  EXPECT_EQ(call_text("CreateSession", R"({"project_id":"nope","config":{}})"),
            "404 Project not found: nope. Please re-open the project.");

  // the tree lists the project's sessions, newest first, without parents
  const auto tree = call("GetSessionTree", R"({"project_id":"proj"})");
  const auto* data = tree.get_if<protocol::DataData>();
  ASSERT_NE(data, nullptr) << answer(tree);
  const auto& nodes = data->data.find("nodes")->as_array();
  // Three sessions exist by now; the one in the unregistered folder is left out.
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].find("session_id")->as_string(), b);
  // The key has to be present with a null value, since find's result is used directly.
  EXPECT_TRUE(nodes[0].find("parent_session_id")->is_null());
  EXPECT_THAT(nodes[0].find("created_at")->as_string(), ::testing::EndsWith("+00:00"));
  EXPECT_TRUE(call("GetSessionTree", R"({"project_id":"/nowhere"})")
                  .get_if<protocol::DataData>()
                  ->data.find("nodes")
                  ->as_array()
                  .empty());
}

TEST_F(SessionsDaemon, ASessionCountsTheUsersQuestionsApartFromTheRowsTheirTurnsLeft) {
  const std::string a = create();
  db_->ensure_chat_session(a);
  // one question whose turn failed: its reply's placeholder and the error row
  message(a, 1, "user", "what is in the notes?");
  // An empty reply is still a row. After these three rows message_count is 3 and question_count 1,
  // because just the user's row counts as a question.
  message(a, 2, "assistant", "");
  message(a, 3, "system", "Error: Claude CLI not found");
  const auto failed = info(a);
  EXPECT_EQ(failed.message_count, 3u);
  EXPECT_EQ(failed.question_count, 1u);
  message(a, 4, "user", "and now?");
  message(a, 5, "assistant", "Ship on Friday.");
  const auto r = call("ListSessions", R"({"project_id":"proj"})");
  ASSERT_NE(r.get_if<protocol::SessionListData>(), nullptr) << answer(r);
  const auto& listed = r.get_if<protocol::SessionListData>()->sessions;
  ASSERT_EQ(listed.size(), 1u);
  // The list must agree with GetSession's way of counting: five rows, of which numbers 1 and 4 are
  // from the user.
  EXPECT_EQ(listed[0].message_count, 5u);
  EXPECT_EQ(listed[0].question_count, 2u);
}

TEST_F(SessionsDaemon, RunStateRequestsRecordAndAnnounceTheState) {
  const std::string id = create();
  // Must come before the first state request, or the announcement of that change would be missed.
  subscribe(id);
  EXPECT_EQ(call_text("PauseSession", R"({"session_id":")" + id + R"("})"), "Ok Session " + id + " state set to paused");
  EXPECT_EQ(state_change(), (std::pair<std::string, std::string>{"idle", "paused"}));
  // Pausing a session that has not run yet sets no start time.
  EXPECT_FALSE(started_at(id));
  EXPECT_EQ(call_text("StartSession", R"({"session_id":")" + id + R"("})"),
            "Ok Session " + id + " state set to running");
  EXPECT_EQ(state_change(), (std::pair<std::string, std::string>{"paused", "running"}));
  const auto first_start = started_at(id);
  ASSERT_TRUE(first_start);
  // Resuming a running session is still answered and announced, as running to running, but the
  // start time recorded by StartSession is kept.
  EXPECT_EQ(call_text("ResumeSession", R"({"session_id":")" + id + R"("})"),
            "Ok Session " + id + " state set to running");
  EXPECT_EQ(state_change(), (std::pair<std::string, std::string>{"running", "running"}));
  EXPECT_EQ(started_at(id), first_start);
  EXPECT_EQ(call_text("StopSession", R"({"session_id":")" + id + R"("})"), "Ok Session " + id + " state set to stopped");
  EXPECT_EQ(state_change(), (std::pair<std::string, std::string>{"running", "stopped"}));
  EXPECT_EQ(info(id).state, "stopped");
  EXPECT_EQ(call_text("StopSession", R"({"session_id":"nope"})"), "404 Session nope not found");

  // deleting removes both rows and announces it; an unknown id is answered alike
  db_->ensure_chat_session(id);
  EXPECT_EQ(call_text("DeleteSession", R"({"session_id":")" + id + R"("})"), "SessionDeleted");
  // A deletion is announced with "any" as the old state, whatever the session's state was; here it
  // was stopped.
  EXPECT_EQ(state_change(), (std::pair<std::string, std::string>{"any", "deleted"}));
  EXPECT_EQ(count(orchestration(), "SELECT COUNT(*) FROM orch_sessions"), 0);
  EXPECT_FALSE(db_->get_chat_session(id));
  // The channel of an id without a session can be subscribed to, which lets the test see that
  // deleting it is announced as well.
  subscribe("ghost");
  EXPECT_EQ(call_text("DeleteSession", R"({"session_id":"ghost"})"), "SessionDeleted");
  EXPECT_EQ(state_change(), (std::pair<std::string, std::string>{"any", "deleted"}));
}

TEST_F(SessionsDaemon, NewAndForkedSessionsAreAnnouncedOnTheirProjectsChannel) {
  // what another client (a window with the project open) is told
  auto window = d_->authenticated();
  TempDir other;
  const std::string other_folder = fs::canonical(other.path()).string();
  ASSERT_EQ(
      call("Subscribe",
           R"({"channels":[{"channel":"Project","id":"proj"},{"channel":"Project","id":")" + other_folder + R"("}]})",
           window.get())
          .kind,
      ResponseKind::Ok);
  // The requesting client gets a subscription too, but to an unrelated project. Its silence at the
  // end then shows that events are sorted by project, not that it had no subscription.
  ASSERT_EQ(call("Subscribe", R"({"channels":[{"channel":"Project","id":"elsewhere"}]})").kind, ResponseKind::Ok);
  // Every outcome becomes text, so a failed comparison says whether nothing came, another event
  // came, or the wrong session was named.
  auto announced = [&]() -> std::string {
    auto e = d_->next_event(*window);
    if (!e) return "nothing";
    const auto* made = protocol::record_of<protocol::EventKind::SessionCreated>(std::get<protocol::WsEvent>(e->payload));
    return made ? made->project_id + " " + made->session_id : "another event";
  };

  const std::string id = create();
  EXPECT_EQ(announced(), "proj " + id);
  db_->ensure_chat_session(id);
  message(id, 1, "user", "hello");
  // An empty message id sets no cut, so the whole chat is forked.
  const auto fork = call("ForkSession", R"({"session_id":")" + id + R"(","from_message_id":""})");
  ASSERT_NE(fork.get_if<protocol::SessionForkedData>(), nullptr) << answer(fork);
  EXPECT_EQ(announced(), "proj " + fork.get_if<protocol::SessionForkedData>()->new_session_id);
  // a session of a folder no project names goes out under the folder
  const auto loose = call("CreateSession", R"({"project_id":")" + other.path().string() + R"(","config":{}})");
  ASSERT_NE(loose.get_if<protocol::SessionIdData>(), nullptr) << answer(loose);
  EXPECT_EQ(announced(), other_folder + " " + loose.get_if<protocol::SessionIdData>()->session_id);
  // neither refusals nor failed forks announce anything, nor does another project's channel hear of these
  EXPECT_EQ(call_text("CreateSession", R"({"project_id":"nope","config":{}})"),
            "404 Project not found: nope. Please re-open the project.");
  // The chat's one message has number 1, so a cut at 0 leaves nothing to copy and no session is
  // made.
  EXPECT_EQ(call_text("ForkSession", R"({"session_id":")" + id + R"(","from_message_id":"0"})"),
            "400 No messages found up to the specified message");
  // Silence can be checked only for a limited time. The earlier events were each taken off by
  // announced(), so anything that arrives here would be an extra one.
  EXPECT_FALSE(d_->next_event(*window, std::chrono::milliseconds(300)));
  EXPECT_FALSE(d_->next_event(*ws_, std::chrono::milliseconds(300)));
}

TEST_F(SessionsDaemon, ForkCopiesTheMessagesUpToTheCut) {
  const std::string id = create(R"({"model":"m1","system_prompt":"be brief"})");
  db_->ensure_chat_session(id);
  // The numbers leave gaps so that a cut by message number can be told from a cut by position: "3"
  // must copy just "two", although the chat has three messages.
  message(id, 2, "user", "two");
  message(id, 5, "assistant", "five", "Claude");
  message(id, 9, "user", "nine");
  struct Case {
    std::string from;
    std::string outcome;  // the copied contents, or the error
  };
  // The cut is inclusive, as "5" copies messages 2 and 5. Text that is no usable number copies the
  // whole chat, while "1", "0" and "-1" lie before the first message and are refused.
  const Case cases[] = {
      {id + "-3", "two"},
      {"3", "two"},
      {"+3", "two"},
      {"5", "two five"},
      {"abc", "two five nine"},
      {"", "two five nine"},
      {"99999999999999999999", "two five nine"},
      {"1", "400 No messages found up to the specified message"},
      {"0", "400 No messages found up to the specified message"},
      {"-1", "400 No messages found up to the specified message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    // Counted afresh in each round, because every successful fork adds a session; a refused one
    // must leave the count as it was.
    const auto before = count(orchestration(), "SELECT COUNT(*) FROM orch_sessions");
    const auto r = call("ForkSession", R"({"session_id":")" + id + R"(","from_message_id":")" + c.from + R"("})");
    const auto* forked = r.get_if<protocol::SessionForkedData>();
    if (forked == nullptr) {
      EXPECT_EQ(answer(r), c.outcome);
      EXPECT_EQ(count(orchestration(), "SELECT COUNT(*) FROM orch_sessions"), before);
      continue;
    }
    EXPECT_EQ(forked->original_session_id, id);
    std::string contents;
    std::int64_t expected_number = 0;
    for (const auto& m : db_->list_chat_messages(forked->new_session_id)) {
      contents += (contents.empty() ? "" : " ") + m.content;
      // Copies are numbered from 1 without gaps, whatever the originals were: a fork at "5" turns
      // 2 and 5 into 1 and 2. After the loop expected_number is also the number of copies.
      EXPECT_EQ(m.message_id, ++expected_number);
    }
    EXPECT_EQ(contents, c.outcome);
    EXPECT_EQ(forked->message_count, static_cast<std::uint32_t>(expected_number));
    const auto row = db_->get_chat_session(forked->new_session_id);
    ASSERT_TRUE(row);
    // The title carries the first eight characters of the original's id.
    EXPECT_EQ(row->title, "Fork of " + id.substr(0, 8));
    EXPECT_EQ(row->total_messages, expected_number);
    EXPECT_EQ(row->model, "m1");
    EXPECT_EQ(row->system_prompt, "be brief");
    // Asked through the daemon, which shows that the fork is a full session with a state and a
    // project, not just chat rows.
    const auto fork_info = info(forked->new_session_id);
    EXPECT_EQ(fork_info.state, "idle");
    EXPECT_EQ(fork_info.project_id, "proj");
    EXPECT_EQ(fork_info.message_count, static_cast<std::uint32_t>(expected_number));
  }
  EXPECT_EQ(call_text("ForkSession", R"({"session_id":"nope","from_message_id":"1"})"), "404 Session nope not found");
}

TEST_F(SessionsDaemon, AForkOrImportWhoseMessageInsertFailsLeavesNoTrace) {
  const std::string id = create();
  db_->ensure_chat_session(id);
  message(id, 1, "user", "fine");
  message(id, 2, "user", "boom");
  // copies and imports of this message are refused by the database
  state().exec(
      "CREATE TRIGGER refuse_boom BEFORE INSERT ON chat_messages WHEN NEW.content = 'boom' AND NEW.session_id != '" +
      id + "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The original chat is the one session at this point. The trigger spares its rows by session id,
  // while copies and imports are written under new ids and are caught.
  const auto sessions_before = count(state(), "SELECT COUNT(*) FROM chat_sessions");
  // Only the start of the text is compared, since the rest carries the cause of the failure.
  EXPECT_THAT(call_text("ForkSession", R"({"session_id":")" + id + R"(","from_message_id":"2"})"),
              StartsWith("500 Failed to create forked session: "));
  // The one row is the original session, so the failed fork has not left its orchestration row
  // behind.
  EXPECT_EQ(count(orchestration(), "SELECT COUNT(*) FROM orch_sessions"), 1);
  EXPECT_THAT(call_text("ImportChat", R"({"project_id":"proj","format":"json","data":"[{\"content\":\"boom\"}]"})"),
              StartsWith("500 Failed to create chat session: "));
  // nor when the refused message comes in a later batch than the first
  std::string many = "[";
  // The refused message is number 2001, so many rows have been accepted before the failure and
  // have to be removed again.
  for (int i = 0; i < 2000; ++i) many += R"({"content":"fine"},)";
  many += R"({"content":"boom"}])";
  EXPECT_THAT(call_text("ImportChat", import_request(many)), StartsWith("500 Failed to create chat session: "));
  // The mark that an import is under way must go along with the session and its messages.
  EXPECT_EQ(count(state(), "SELECT COUNT(*) FROM settings WHERE key LIKE 'chat_import_incomplete:%'"), 0);
  EXPECT_EQ(count(state(), "SELECT COUNT(*) FROM chat_sessions"), sessions_before);
  // The two are the original chat's own messages, 1 and 2.
  EXPECT_EQ(count(state(), "SELECT COUNT(*) FROM chat_messages"), 2);
  // the first message alone still forks
  EXPECT_EQ(call_text("ForkSession", R"({"session_id":")" + id + R"(","from_message_id":"1"})"), "SessionForked");
}

TEST_F(SessionsDaemon, ExportsMatchTheGoldenFiles) {
  // Makes a chat row without an orchestration session; the export works from the chat alone.
  db_->ensure_chat_session("exp-1");
  ChatMessageRow first;
  first.session_id = "exp-1";
  first.message_id = 1;
  first.sender = "user";
  // A character outside ASCII here, and a line break and quotes in the second message, show how
  // both formats write text that needs care. The fixed times keep the output the same on every
  // run.
  first.content = "Hello — world";
  first.created_at = "2026-01-02T03:04:05+00:00";
  db_->insert_chat_message(first);
  ChatMessageRow second = first;
  second.message_id = 2;
  second.sender = "assistant";
  second.sender_name = "Claude";
  second.content = "Line one\nLine \"two\"";
  second.thinking = "hmm";
  second.tokens_used = 12;
  second.tool_calls_json = R"([{"name":"x"}])";
  second.created_at = "2026-01-02T03:04:06+00:00";
  db_->insert_chat_message(second);
  // Gives the exported text and the format named in the answer. On an error the first part is the
  // error text and the second is empty.
  auto exported = [&](const std::string& format) -> std::pair<std::string, std::string> {
    const auto r = call("ExportChat", R"({"session_id":"exp-1","format":")" + format + R"("})");
    const auto* e = r.get_if<protocol::ChatExportedData>();
    if (e == nullptr) return {answer(r), ""};
    EXPECT_EQ(e->session_id, "exp-1");
    return {e->data, e->format};
  };
  EXPECT_EQ(exported("markdown"), (std::pair{golden("export.md"), std::string("markdown")}));
  // "md" gives the same text as "markdown", and the answer repeats the name that was asked for.
  EXPECT_EQ(exported("md"), (std::pair{golden("export.md"), std::string("md")}));
  EXPECT_EQ(exported("json"), (std::pair{golden("export.json"), std::string("json")}));
  // Format names are matched by case.
  EXPECT_EQ(exported("MARKDOWN").first, "400 Unsupported export format: MARKDOWN. Use 'json' or 'markdown'.");
  // an id nobody made is not found, never an empty chat
  EXPECT_EQ(answer(call("ExportChat", R"({"session_id":"nobody","format":"json"})")), "404 Session nobody not found");
}

TEST_F(SessionsDaemon, ImportsAListOfMessages) {
  const auto r = call(
      "ImportChat",
      R"({"project_id":"proj","format":"json","data":"[{\"content\":\"hi\",\"sender\":\"bot\",\"sender_name\":7},42]"})");
  const auto* imported = r.get_if<protocol::ChatImportedData>();
  ASSERT_NE(imported, nullptr) << answer(r);
  // Odd entries are kept, not refused. The number 7 is no usable sender name, so that field stays
  // empty, and the bare 42 becomes a message of its own with sender "user" and no content.
  EXPECT_EQ(imported->message_count, 2u);
  const auto row = db_->get_chat_session(imported->session_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->title, "Imported chat (2 messages)");
  EXPECT_EQ(row->project_path, project_.path().string());
  EXPECT_EQ(row->total_messages, 2);
  const auto messages = db_->list_chat_messages(imported->session_id);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].sender, "bot");
  EXPECT_FALSE(messages[0].sender_name);
  EXPECT_EQ(messages[0].content, "hi");
  EXPECT_EQ(messages[1].sender, "user");
  EXPECT_EQ(messages[1].content, "");
  // Imported messages are numbered by their place in the list, starting at 1.
  EXPECT_EQ(messages[1].message_id, 2);
  // an import makes no orchestration session
  EXPECT_EQ(count(orchestration(), "SELECT COUNT(*) FROM orch_sessions"), 0);
  // The first row's list is empty as well, yet the answer is about the format, so the format is
  // checked before the messages. Each text is matched as a prefix, which leaves the parser's
  // wording for the unfinished "[1," open.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"project_id":"proj","format":"JSON","data":"[]"})", "400 Unsupported import format: JSON. Use 'json'."},
      {R"({"project_id":"proj","format":"json","data":"[]"})", "400 No messages to import"},
      {R"({"project_id":"proj","format":"json","data":"{}"})",
       "400 Invalid JSON: invalid type: map, expected a sequence"},
      {R"({"project_id":"proj","format":"json","data":"[1,"})", "400 Invalid JSON: "},
  };
  for (const auto& [data, text] : refused) EXPECT_THAT(call_text("ImportChat", data), StartsWith(text)) << data;
}

// A large import goes in in batches: a request made once the first batch is
// in is answered while later batches are still to come, and the import
// still ends whole. Over the size limit it is refused before anything is
// stored.
TEST_F(SessionsDaemon, ALargeImportLetsOtherRequestsThroughAndHasALimit) {
  constexpr int kMessages = 40'000;
  std::string data = "[";
  for (int i = 0; i < kMessages; ++i)
    data += fmt::format(R"({}{{"content":"message {} of a long chat","sender":"user"}})", i ? "," : "", i);
  data += "]";
  // The 40,000 entries come to about 2.3 MB, so a refusal for size cannot be what this part of the
  // test sees.
  ASSERT_LT(data.size(), kImportLimit);
  const std::string title = fmt::format("Imported chat ({} messages)", kMessages);
  // Counts the imported messages by their session's title, because the session's id is not known
  // until the import is answered. A new connection each time sees the rows committed so far.
  auto stored = [&] {
    auto db = state();
    SQLite::Statement q(db,
                        "SELECT COUNT(*) FROM chat_messages m JOIN chat_sessions s ON s.id = m.session_id "
                        "WHERE s.title = ?1");
    q.bind(1, title);
    q.executeStep();
    return q.getColumn(0).getInt64();
  };
  auto other = d_->authenticated();
  // Sent without waiting for the answer, so that the test can act while the import runs. The pin
  // goes over a second client and its answer does not mix with the import's.
  ws_->send_text(corvanta::testkit::ws_request("import", "ImportChat", import_request(data)));
  const auto deadline = std::chrono::steady_clock::now() + Daemon::kWait;
  // Polls every millisecond to catch the import soon after its first batch, while most of it is
  // still to come. The deadline keeps an import that stores nothing from hanging the test.
  while (stored() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(stored(), 0);
  // the session stays out of the lists until it is complete
  const auto listed = db_->list_chat_sessions();
  EXPECT_EQ(answer(call("PinMessage", R"({"session_id":"s","message_id":"during"})", other.get())), "MessagePinned");
  // A count still below the total after the pin's answer proves that the import was running when
  // the pin was served, and so also when the session list was read before it. The list is checked
  // after this count, so the check takes no time from the race.
  EXPECT_LT(stored(), kMessages) << "the pin waited for the whole import";
  for (const auto& l : listed) EXPECT_NE(l.title, title);
  std::optional<protocol::WsMessage> reply;
  // Frames with another id are skipped until the import's own answer arrives; a wait that ends
  // without a frame fails the test.
  while (!reply) {
    const auto frame = ws_->receive(Daemon::kWait);
    ASSERT_TRUE(frame);
    auto m = corvanta::testkit::read_ws_frame(frame);
    if (m.id == "import") reply = std::move(m);
  }
  const auto r = response(*reply);
  const auto* imported = r.get_if<protocol::ChatImportedData>();
  ASSERT_NE(imported, nullptr) << answer(r);
  EXPECT_EQ(imported->message_count, static_cast<std::uint32_t>(kMessages));
  EXPECT_EQ(stored(), kMessages);
  const auto row = db_->get_chat_session(imported->session_id);
  ASSERT_TRUE(row);
  // A completed import is not archived, carries the full total and has lost its incomplete mark.
  EXPECT_FALSE(row->is_archived);
  EXPECT_EQ(row->total_messages, kMessages);
  EXPECT_FALSE(db_->get_setting("chat_import_incomplete:" + imported->session_id));

  const auto sessions_before = count(state(), "SELECT COUNT(*) FROM chat_sessions");
  // The content alone fills the limit and the JSON around it adds 16 bytes, giving 4194320 against
  // 4194304. The size in the answer is that of the messages' text before it is escaped into the
  // request.
  std::string over = R"([{"content":")" + std::string(kImportLimit, 'x') + R"("}])";
  EXPECT_EQ(call_text("ImportChat", import_request(over)),
            fmt::format("400 Import too large: {} bytes, more than the limit of {} bytes (CORVANTA_IMPORT_MAX_BYTES)",
                        over.size(), kImportLimit));
  EXPECT_EQ(count(state(), "SELECT COUNT(*) FROM chat_sessions"), sessions_before);
}

// What a daemon killed in the middle of an import leaves is gone after the
// next start; finished sessions stay.
TEST_F(SessionsDaemon, AnImportCutShortIsRemovedAtTheNextStart) {
  // A completed import, which must survive the restart; it is the one session counted at the end.
  const auto imported = call("ImportChat", import_request(R"([{"content":"kept"}])"));
  ASSERT_NE(imported.get_if<protocol::ChatImportedData>(), nullptr) << answer(imported);
  // Builds by hand what an interrupted import leaves: a session whose title promises three
  // messages, just one of them stored, and the incomplete mark in the settings.
  db_->insert_chat_session({"cut", std::nullopt, "Imported chat (3 messages)", "", std::nullopt, 0, 0, true,
                            "2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z"});
  message("cut", 1, "user", "one");
  db_->set_setting("chat_import_incomplete:cut", "1");
  // Replaces the daemon on the same folders, so the new one finds the unfinished import when it
  // starts.
  start();
  EXPECT_FALSE(db_->get_chat_session("cut"));
  EXPECT_EQ(count(state(), "SELECT COUNT(*) FROM chat_messages WHERE session_id = 'cut'"), 0);
  EXPECT_FALSE(db_->get_setting("chat_import_incomplete:cut"));
  EXPECT_EQ(count(state(), "SELECT COUNT(*) FROM chat_sessions"), 1);
}

TEST_F(SessionsDaemon, TwentyConcurrentPinsAllLand) {
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 20; ++i) clients.push_back(d_->authenticated());
  // All requests are sent before any answer is read, so they can overlap in the daemon. They
  // change one stored list, where a pin based on an outdated copy would wipe out another's.
  for (int i = 0; i < 20; ++i)
    clients[i]->send_text(corvanta::testkit::ws_request("pin" + std::to_string(i), "PinMessage",
                                                        fmt::format(R"({{"session_id":"s","message_id":"m{}"}})", i)));
  for (int i = 0; i < 20; ++i) {
    bool answered = false;
    while (!answered) {
      const auto frame = clients[i]->receive(Daemon::kWait);
      ASSERT_TRUE(frame);
      const auto m = corvanta::testkit::read_ws_frame(frame);
      // Frames with other ids are passed over until this client's own answer comes.
      answered = m.id == "pin" + std::to_string(i);
      if (answered) {
        EXPECT_EQ(answer(response(m)), "MessagePinned");
      }
    }
  }
  const auto pins = db_->get_setting("pinned_messages:s");
  ASSERT_TRUE(pins);
  // Checks for presence only, since the order in which concurrent pins land is open.
  for (int i = 0; i < 20; ++i) EXPECT_NE(pins->find(fmt::format(R"("m{}")", i)), std::string::npos) << *pins;

  // pinning twice keeps one entry; unpinning what is not pinned writes nothing
  const std::string m3 = R"({"session_id":"t","message_id":"m3"})";
  EXPECT_EQ(call_text("PinMessage", m3), "MessagePinned");
  EXPECT_EQ(call_text("PinMessage", m3), "MessagePinned");
  EXPECT_EQ(db_->get_setting("pinned_messages:t"), R"(["m3"])");
  EXPECT_EQ(call_text("UnpinMessage", R"({"session_id":"t","message_id":"m4"})"), "MessageUnpinned");
  EXPECT_EQ(db_->get_setting("pinned_messages:t"), R"(["m3"])");
  EXPECT_EQ(call_text("UnpinMessage", m3), "MessageUnpinned");
  // Removing the last pin leaves an empty list stored, not a missing setting.
  EXPECT_EQ(db_->get_setting("pinned_messages:t"), "[]");
  // a value that is not a list of strings reads as none
  db_->set_setting("pinned_messages:u", R"(["a"] x)");
  // The text after the list makes the whole value unreadable, so "a" is dropped and the new list
  // starts with "b".
  EXPECT_EQ(call_text("PinMessage", R"({"session_id":"u","message_id":"b"})"), "MessagePinned");
  EXPECT_EQ(db_->get_setting("pinned_messages:u"), R"(["b"])");
  // a pin list the database refuses to store is an error, not a success
  state().exec(
      "CREATE TRIGGER refuse_pins BEFORE INSERT ON settings WHEN NEW.key = 'pinned_messages:v' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The trigger's own text, "refused", reaches the client at the end of the error.
  EXPECT_EQ(call_text("PinMessage", R"({"session_id":"v","message_id":"b"})"),
            "500 Failed to save pinned messages: refused");
  EXPECT_FALSE(db_->get_setting("pinned_messages:v"));
}

}  // namespace
