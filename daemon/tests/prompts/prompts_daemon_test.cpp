// The prompt library, the plugin registry, chat folders and cowork through
// the real daemon program over a real WebSocket, with a real state.db.

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <filesystem>
#include <atomic>
#include <map>
#include <thread>

#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/prompts.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/temp.h"

#include "../handlers/daemon_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace protocol = corvanta::protocol;
namespace json = corvanta::json;
using corvanta::daemon::handlers::testing::answer;
using corvanta::daemon::handlers::testing::DaemonTest;
using corvanta::testkit::Daemon;
using corvanta::testkit::read_file;
using corvanta::testkit::TempDir;
using protocol::ResponseKind;

// Each test sends JSON requests to a running daemon and compares the answers, then often looks at
// what lies behind them: the prompt file in the daemon's home, or the settings rows in state.db.
// The fixture starts the daemon with its own configuration folder and can restart it, which
// separates what is stored from what is only in memory. Its helpers open state.db beside the
// daemon to read settings, plant broken ones or make a write fail. Names and ids pass through q()
// before they go into a request, so quotes and backslashes in them stay valid JSON.
std::string q(const std::string& s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

// The connection ws_ and the daemon d_ come from the base fixture, and the helpers below work on
// whichever daemon is current. The configuration folder belongs to the fixture, so state.db stays
// the same file across start() and restart() within one test.
class PromptsDaemon : public DaemonTest {
 protected:
  // Declared here and not in start(), because the settings must outlive the single daemon.
  TempDir xdg_{"corvanta-config"};

  void SetUp() override { start({}); }

  // The running daemon (if any) stops first: the two would share the
  // configuration folder.
  void start(const Daemon::HomeFiles& files) {
    // The connection goes before the daemon it talks to.
    ws_.reset();
    d_.reset();
    Daemon::Options options;
    options.env["XDG_CONFIG_HOME"] = xdg_.path().string();
    use(Daemon::with_home_files(files, options));
  }

  // The program is killed and started again, so what a test reads afterwards comes from disk and
  // not from memory. The old connection ends with the old process, so a new signed-in one takes
  // its place.
  void restart() {
    ws_.reset();
    d_->program().kill();
    d_->restart();
    ws_ = d_->authenticated();
  }

  // Taken from the current daemon on every call, since start() can replace the daemon and its
  // home.
  fs::path global_dir() const { return d_->home().path() / ".corvanta"; }

  // The stored settings, read and written beside the daemon's connection.
  std::optional<std::string> setting(const std::string& key) {
    // The connection lives for this one query. A missing row gives nullopt, which a test can tell
    // from a stored empty text.
    SQLite::Database db((xdg_.path() / "corvanta/state.db").string(), SQLite::OPEN_READONLY);
    // The daemon may hold a lock at this moment. SQLite then retries for up to ten seconds and
    // does not fail at once.
    db.setBusyTimeout(10000);
    SQLite::Statement s(db, "SELECT value FROM settings WHERE key = ?1");
    s.bind(1, key);
    if (!s.executeStep()) return std::nullopt;
    return s.getColumn(0).getString();
  }
  // Runs one statement that returns no rows. An empty bound text means that nothing is bound, so
  // it fits statements without a parameter or with one text that is not empty.
  void exec(const std::string& sql, const std::string& bound = "") {
    SQLite::Database db((xdg_.path() / "corvanta/state.db").string(), SQLite::OPEN_READWRITE);
    db.setBusyTimeout(10000);
    SQLite::Statement s(db, sql);
    if (!bound.empty()) s.bind(1, bound);
    s.exec();
  }
  // Replaces whatever the daemon stored under the key. Both values are bound, so JSON text needs
  // no escaping for SQL.
  void put_setting(const std::string& key, const std::string& value) {
    SQLite::Database db((xdg_.path() / "corvanta/state.db").string(), SQLite::OPEN_READWRITE);
    db.setBusyTimeout(10000);
    SQLite::Statement s(db, "INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)");
    s.bind(1, key);
    s.bind(2, value);
    s.exec();
  }

  // An Error answer also comes back as an empty list. A test that must tell a refusal from an
  // empty library has to look at the answer itself.
  std::vector<protocol::PromptTemplate> prompts() {
    const auto r = call("ListPrompts", "{}");
    const auto* d = r.get_if<protocol::PromptListData>();
    return d ? d->prompts : std::vector<protocol::PromptTemplate>{};
  }
  // Takes the id from whichever of the three create answers came. Any other answer is recorded as
  // a failure with its text, and the test goes on with an empty id.
  std::string created(const protocol::WsResponse& r) {
    if (const auto* d = r.get_if<protocol::PromptIdData>()) return d->prompt_id;
    if (const auto* d = r.get_if<protocol::FolderIdData>()) return d->folder_id;
    if (const auto* d = r.get_if<protocol::PluginIdData>()) return d->plugin_id;
    ADD_FAILURE() << answer(r);
    return "";
  }
  // Creates a folder in project p and gives its id. Without a parent the request carries a JSON
  // null, which makes a top folder.
  std::string folder(const std::string& name, const std::optional<std::string>& parent = std::nullopt,
                     corvanta::testkit::WsClient* ws = nullptr) {
    return created(
        call("CreateChatFolder",
             R"({"project_id":"p","name":)" + q(name) + R"(,"parent_id":)" + (parent ? q(*parent) : "null") + "}", ws));
  }
  // "name:parent:count" of each folder of project p, in order.
  std::vector<std::string> folders(const std::map<std::string, std::string>& names) {
    std::vector<std::string> out;
    const auto r = call("ListChatFolders", R"({"project_id":"p"})");
    for (const auto& f : r.get_if<protocol::ChatFolderListData>()->folders) {
      // Ids differ from run to run, so a parent is shown by its name from the map. A parent the
      // map does not know stays as its id, which then fails the comparison visibly; "-" marks a
      // top folder.
      const std::string parent = f.parent_id ? (names.count(*f.parent_id) ? names.at(*f.parent_id) : *f.parent_id) : "-";
      out.push_back(f.name + ":" + parent + ":" + std::to_string(f.session_count));
    }
    return out;
  }
};

// Changes one prompt, deletes another and leaves a third alone, then compares the whole list from
// before and after a restart.
TEST_F(PromptsDaemon, PromptsOutliveARestart) {
  EXPECT_TRUE(prompts().empty());
  const std::string a = created(
      call("CreatePrompt", R"({"name":"Review","content":"Review {{file}}","variables":["file"],"category":"code"})"));
  const std::string b = created(call("CreatePrompt", R"({"name":"Gone","content":"x","variables":[]})"));
  const std::string c = created(call("CreatePrompt", R"({"name":"Plain","content":"\"quoted\"\n","variables":[]})"));
  EXPECT_NE(a, b);
  // The null category does not clear anything: the prompt still has "code" below, while its
  // content is replaced.
  EXPECT_EQ(
      answer(call("UpdatePrompt", R"({"prompt_id":)" + q(a) + R"(,"content":"Look at {{file}}","category":null})")),
      "PromptUpdated");
  EXPECT_EQ(answer(call("DeletePrompt", R"({"prompt_id":)" + q(b) + "}")), "PromptDeleted");
  // Deleting is not silent the second time: the id is gone, so the answer is a 404.
  EXPECT_EQ(answer(call("DeletePrompt", R"({"prompt_id":)" + q(b) + "}")), "404 Prompt '" + b + "' not found");
  // An unknown id is refused even when the request names no field to change.
  EXPECT_EQ(answer(call("UpdatePrompt", R"({"prompt_id":"PROMPT-1"})")), "404 Prompt 'PROMPT-1' not found");
  const auto before = prompts();
  ASSERT_EQ(before.size(), 2U);
  EXPECT_EQ(before[0].content, "Look at {{file}}");
  EXPECT_EQ(before[0].category, "code");
  EXPECT_EQ(before[1].id, c);

  restart();
  // Whole records are compared, so the times must come back from the file unchanged too.
  EXPECT_EQ(prompts(), before);
  // The list is the same for a request that names a project: prompts are not divided by project.
  EXPECT_EQ(call("ListPrompts", R"({"project_id":"any"})").get_if<protocol::PromptListData>()->prompts, before);
  // The file is one JSON array with an element for each prompt, so the deleted one has left it as
  // well.
  const auto file = json::parse(read_file(global_dir() / "prompt_library.json"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file.value().as_array().size(), 2U);
}

TEST_F(PromptsDaemon, APromptFileThatDoesNotReadIsSetAside) {
  // The JSON breaks off after the first key, and the file is in place before the daemon starts.
  start({{".corvanta/prompt_library.json", "[{\"id\":"}});
  // This holds although the daemon answers with an Error here, because prompts() turns one into an
  // empty list. The text of that answer is checked further down.
  EXPECT_TRUE(prompts().empty());
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(global_dir())) {
    // Only the beginning of the copy's name is fixed, so the folder is searched for it. Exactly
    // one copy must exist.
    if (e.path().filename().string().rfind("prompt_library.json.bak.", 0) == 0) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1U);
  // The copy holds the very bytes that could not be read, so nothing of the old library is lost.
  EXPECT_EQ(read_file(aside[0]), "[{\"id\":");
  // the answer says where the library went, until a new one is saved
  const std::string told = answer(call("ListPrompts", "{}"));
  EXPECT_EQ(told.rfind(
                "500 The prompt library " + (global_dir() / "prompt_library.json").string() + " could not be read (", 0),
            0U)
      << told;
  EXPECT_NE(told.find("it was kept as " + aside[0].string() + " and a new library starts"), std::string::npos) << told;
  // This create writes a new file under the old name, which also ends the Error answers: the list
  // below has its one prompt.
  created(call("CreatePrompt", R"({"name":"n","content":"c","variables":[]})"));
  EXPECT_EQ(json::parse(read_file(global_dir() / "prompt_library.json")).value().as_array().size(), 1U);
  EXPECT_EQ(prompts().size(), 1U);
}

// Prompts of 1 MiB each: the one that would make the file larger than a
// start reads back is refused with an Error and undone, so the library
// still reads after a restart (17 of them made it unreadable).
TEST_F(PromptsDaemon, APromptThatWouldMakeTheLibraryUnreadableIsRefused) {
  const std::string mib(1u << 20, 'p');
  std::size_t made = 0;
  std::string refusal;
  // The loop ends at the first refusal. The bound of 17 only stops it if none comes, and then made
  // would be 17 and the check below would fail.
  for (int i = 0; i < 17 && refusal.empty(); ++i) {
    const auto r =
        call("CreatePrompt", R"({"name":"p)" + std::to_string(i) + R"(","content":")" + mib + R"(","variables":[]})");
    if (r.get_if<protocol::PromptIdData>()) {
      ++made;
    } else {
      refusal = answer(r);
    }
  }
  // Fifteen prompts fit. The sixteenth, with i = 15, is refused, so i = 16 is never sent.
  EXPECT_EQ(made, 15U);
  // The message names the file before the reason, so it is compared from its start up to where the
  // reason begins.
  EXPECT_EQ(refusal.rfind("500 Failed to save prompt library: " + (global_dir() / "prompt_library.json").string() +
                              ": not written: ",
                          0),
            0U)
      << refusal.substr(0, 300);
  EXPECT_NE(refusal.find("larger than the file size limit (CORVANTA_MAX_FILE_BYTES)"), std::string::npos);
  // The refused prompt is not in memory either: the list has as many prompts as were answered with
  // an id.
  EXPECT_EQ(prompts().size(), made);
  // an update that would pass the limit is undone too
  const std::string first = prompts()[0].id;
  // The first prompt would grow from 1 MiB to 2 MiB. The fifteen prompts would then hold 16 MiB of
  // content, as much as the create that was just refused.
  const auto grown = call("UpdatePrompt", R"({"prompt_id":)" + q(first) + R"(,"content":")" + mib + mib + R"("})");
  EXPECT_EQ(answer(grown).rfind("500 Failed to save prompt library: ", 0), 0U);
  // The old content is back after the failed save, not the longer one.
  EXPECT_EQ(prompts()[0].content, mib);

  restart();
  EXPECT_EQ(prompts().size(), made);
  // A copy with .bak. in its name would mean that the start could not read the library and had set
  // it aside.
  for (const auto& e : fs::directory_iterator(global_dir())) {
    EXPECT_EQ(e.path().filename().string().find(".bak."), std::string::npos) << e.path();
  }
}

// Takes one plugin through install, toggle, configuration, command and uninstall, with the
// refusals for unknown ids between them.
TEST_F(PromptsDaemon, PluginRegistry) {
  EXPECT_TRUE(call("ListPlugins").get_if<protocol::PluginListData>()->plugins.empty());
  const std::string id = created(call("InstallPlugin", R"({"source":"https://x/y","source_type":"git"})"));
  // The rest of the id comes from the real clock, so only its beginning can be checked.
  EXPECT_EQ(id.rfind("plugin-", 0), 0U);
  const auto got = call("GetPlugin", R"({"plugin_id":)" + q(id) + "}");
  const auto& p = got.get_if<protocol::PluginDetailData>()->plugin;
  // Name and description are made from the source and the source type in the request.
  EXPECT_EQ(p.name, "Plugin from https://x/y");
  EXPECT_EQ(p.description, "Installed from https://x/y (git)");
  EXPECT_EQ(p.capabilities, std::vector<std::string>{"custom_command"});
  EXPECT_EQ(json::to_string(p.config), "{}");
  EXPECT_FALSE(p.error);

  struct Case {
    const char* kind;
    std::string data;
    std::string answer;
  };
  // The closing brace is left out on purpose: each request adds its own fields and then closes the
  // object.
  const std::string pid = R"({"plugin_id":)" + q(id);
  // The rows run in order and depend on each other: the refused command works only between the two
  // toggles. An unknown plugin is a 404 except for a command, which answers 500. The last row
  // keeps the id from its seventh character on and puts PLUGIN before it, which shows that ids are
  // compared with case.
  const Case cases[] = {
      {"InvokePluginCommand", pid + R"(,"command":"go","context":{"a":"b"}})", "PluginCommandResult"},
      {"TogglePlugin", pid + R"(,"enabled":false})", "Ok Plugin '" + id + "' disabled"},
      {"InvokePluginCommand", pid + R"(,"command":"go","context":{}})", "500 Plugin is disabled"},
      {"TogglePlugin", pid + R"(,"enabled":true})", "Ok Plugin '" + id + "' enabled"},
      {"UpdatePluginConfig", pid + R"(,"config":null})", "Ok Plugin '" + id + "' config updated"},
      {"GetPlugin", R"({"plugin_id":"nope"})", "404 Plugin 'nope' not found"},
      {"TogglePlugin", R"({"plugin_id":"nope","enabled":true})", "404 Plugin 'nope' not found"},
      {"UpdatePluginConfig", R"({"plugin_id":"nope","config":1})", "404 Plugin 'nope' not found"},
      {"InvokePluginCommand", R"({"plugin_id":"nope","command":"go","context":{}})", "500 Plugin not found"},
      {"GetPlugin", R"({"plugin_id":)" + q("PLUGIN" + id.substr(6)) + "}",
       "404 Plugin 'PLUGIN" + id.substr(6) + "' not found"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(call(c.kind, c.data)), c.answer) << c.kind << " " << c.data;
  // A null configuration is stored as null and replaces the first {}. It does not mean "leave it
  // as it is", as a null category does for a prompt.
  EXPECT_EQ(call("GetPlugin", pid + "}").get_if<protocol::PluginDetailData>()->plugin.config, json::Value());
  EXPECT_EQ(call("InvokePluginCommand", pid + R"(,"command":"go","context":{}})").get_if<protocol::OutputData>()->output,
            "Executed command 'go' on plugin 'Plugin from https://x/y'");
  EXPECT_EQ(answer(call("UpdatePluginConfig", pid + R"(,"config":[1,{"b":2,"a":1}]})")),
            "Ok Plugin '" + id + "' config updated");
  // Object keys come out sorted, a before b, while the array keeps its order.
  EXPECT_EQ(json::to_string(call("GetPlugin", pid + "}").get_if<protocol::PluginDetailData>()->plugin.config),
            R"([1,{"a":1,"b":2}])");
  EXPECT_EQ(answer(call("UninstallPlugin", pid + "}")), "Ok Plugin '" + id + "' uninstalled");
  // One message covers both reasons for a refusal, so a second uninstall gives it too.
  EXPECT_EQ(answer(call("UninstallPlugin", pid + "}")), "404 Plugin '" + id + "' not found or is built-in");

  // Empty texts are accepted: created() would record a failure if no id came back.
  created(call("InstallPlugin", R"({"source":"","source_type":""})"));
  restart();
  // Plugins live only in the daemon's memory, so the restart leaves none, unlike prompts and
  // folders.
  EXPECT_TRUE(call("ListPlugins").get_if<protocol::PluginListData>()->plugins.empty());
}

// The tree is A over B over C, with Other beside A.
TEST_F(PromptsDaemon, FoldersDeleteTheirSubtreeAndRefuseCycles) {
  const std::string a = folder("A");
  const std::string b = folder("B", a);
  const std::string c = folder("C", b);
  const std::string other = folder("Other");
  std::map<std::string, std::string> names{{a, "A"}, {b, "B"}, {c, "C"}, {other, "Other"}};

  struct Case {
    const char* kind;
    std::string data;
    std::string answer;
  };
  // The rows build on each other. In the first, both ids are unknown and the folder is the one
  // reported. A cannot go under C, because C already lies below A. Other goes under C and comes
  // back to the top when parent_id is left out. The failed last move leaves s5 where it was.
  const Case cases[] = {
      {"MoveChatFolder", R"({"folder_id":"nope","parent_id":"nope"})", "404 Chat folder 'nope' not found"},
      {"MoveChatFolder", R"({"folder_id":)" + q(a) + R"(,"parent_id":)" + q(a) + "}",
       "400 Cannot move a folder into itself"},
      {"MoveChatFolder", R"({"folder_id":)" + q(a) + R"(,"parent_id":)" + q(c) + "}",
       "400 Cannot move a folder into itself"},
      {"MoveChatFolder", R"({"folder_id":)" + q(other) + R"(,"parent_id":)" + q(c) + "}", "ChatFolderMoved"},
      {"MoveChatFolder", R"({"folder_id":)" + q(other) + "}", "ChatFolderMoved"},
      {"RenameChatFolder", R"({"folder_id":)" + q(other) + R"(,"name":"Kept"})", "ChatFolderRenamed"},
      {"RenameChatFolder", R"({"folder_id":"nope","name":"x"})", "404 Chat folder 'nope' not found"},
      {"MoveSessionToFolder", R"({"session_id":"s1","folder_id":)" + q(a) + "}", "SessionMoved"},
      {"MoveSessionToFolder", R"({"session_id":"s2","folder_id":)" + q(b) + "}", "SessionMoved"},
      {"MoveSessionToFolder", R"({"session_id":"s3","folder_id":)" + q(c) + "}", "SessionMoved"},
      {"MoveSessionToFolder", R"({"session_id":"s4","folder_id":)" + q(c) + "}", "SessionMoved"},
      {"MoveSessionToFolder", R"({"session_id":"s5","folder_id":)" + q(other) + "}", "SessionMoved"},
      {"MoveSessionToFolder", R"({"session_id":"s5","folder_id":"nope"})", "404 Chat folder 'nope' not found"},
  };
  for (const Case& k : cases) EXPECT_EQ(answer(call(k.kind, k.data)), k.answer) << k.kind << " " << k.data;
  // folders() shows the new name by itself; the map needs it only for children of this folder.
  names[other] = "Kept";
  // A folder counts its own sessions, not those below it: A has s1, B has s2, C has s3 and s4, and
  // the renamed folder has s5.
  EXPECT_EQ(folders(names), (std::vector<std::string>{"A:-:1", "B:A:1", "C:B:2", "Kept:-:1"}));

  // a move recounts every folder
  EXPECT_EQ(answer(call("MoveSessionToFolder", R"({"session_id":"s4","folder_id":)" + q(other) + "}")), "SessionMoved");
  // s4 went from C to Kept, so C falls from 2 to 1 and Kept rises from 1 to 2.
  EXPECT_EQ(folders(names), (std::vector<std::string>{"A:-:1", "B:A:1", "C:B:1", "Kept:-:2"}));
  // Without a folder_id the session is taken out of its folder. It is no error that s9 was never
  // in one.
  const auto out = call("MoveSessionToFolder", R"({"session_id":"s9"})");
  EXPECT_FALSE(out.get_if<protocol::SessionIdFolderIdData>()->folder_id);

  // Deleting A takes B and C with it, and the sessions s1, s2 and s3 lose their entries in the
  // mapping below. Only s4 and s5 in Kept remain.
  EXPECT_EQ(answer(call("DeleteChatFolder", R"({"folder_id":)" + q(a) + "}")), "ChatFolderDeleted");
  EXPECT_EQ(folders(names), (std::vector<std::string>{"Kept:-:2"}));
  const auto map = json::parse(*setting("session_folder_mappings")).value();
  EXPECT_EQ(json::to_string(map), "{\"s4\":" + q(other) + ",\"s5\":" + q(other) + "}");
  EXPECT_EQ(answer(call("DeleteChatFolder", R"({"folder_id":)" + q(a) + "}")), "404 Chat folder '" + a + "' not found");
}

// All folders are stored together under one settings key, so each create has to read the list, add
// to it and write it back. If two creates overlapped there, one folder would be lost and the total
// would fall short of 8 * 25 = 200.
TEST_F(PromptsDaemon, ConcurrentCreatesKeepEveryFolder) {
  constexpr int kClients = 8;
  constexpr int kEach = 25;
  std::vector<std::unique_ptr<corvanta::testkit::WsClient>> clients;
  // Each thread gets a connection of its own, made before any thread starts.
  for (int i = 0; i < kClients; ++i) clients.push_back(d_->authenticated());
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int i = 0; i < kClients; ++i) {
    // i is copied because the loop changes it while the threads run; the rest is captured by
    // reference and outlives them through the joins below.
    threads.emplace_back([&, i] {
      for (int n = 0; n < kEach; ++n) {
        const auto m = d_->request(*clients[i], "c" + std::to_string(i) + "-" + std::to_string(n), "CreateChatFolder",
                                   R"({"project_id":"p","name":"f"})");
        // Threads only count refusals, and the check comes after the join.
        if (std::get<protocol::WsResponse>(m.payload).kind != ResponseKind::ChatFolderCreated) ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(call("ListChatFolders", R"({"project_id":"p"})").get_if<protocol::ChatFolderListData>()->folders.size(),
            std::size_t{kClients * kEach});
}

// A request that changes a setting must first read it. If it cannot, it answers with the reason
// and writes nothing, so the damaged text is still there to be repaired.
TEST_F(PromptsDaemon, StoredValuesThatDoNotReadAreLeftUntouched) {
  struct Case {
    const char* key;
    const char* stored;
    const char* kind;
    std::string data;
    const char* why;
  };
  // The rows fail at different depths: text that is no JSON, a negative number for an unsigned
  // field, a value or a whole document of the wrong type, and a record without a needed field.
  const Case cases[] = {
      {"chat_folders", "not json", "CreateChatFolder", R"({"project_id":"p","name":"n"})",
       "expected ident at line 1 column 2"},
      {"chat_folders", R"([{"id":"f","project_id":"p","name":"n","session_count":-1,"created_at":"t"}])",
       "RenameChatFolder", R"({"folder_id":"f","name":"x"})", "invalid value: integer `-1`, expected u32"},
      {"session_folder_mappings", R"({"s":1})", "MoveSessionToFolder", R"({"session_id":"s"})",
       "invalid type: integer `1`, expected a string"},
      {"cowork_pairings", "[]", "StartCowork", R"({"project_id":"p","mode":"m","prompt":"x"})",
       "invalid type: sequence, expected a map"},
      {"cowork_outputs:s", R"([{"id":"o","session_id":"s","peer_model":"","content":"","created_at":"t"}])",
       "SaveCoworkOutput", R"({"session_id":"s","output_id":"o","accepted":true})", "missing field `role`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    put_setting(c.key, c.stored);
    const std::string got = answer(call(c.kind, c.data));
    // Only the beginning is compared, so the message may go on after the reason.
    EXPECT_EQ(got.rfind(std::string("500 Stored setting '") + c.key + "' cannot be read: " + c.why, 0), 0U) << got;
    // The stored text must be the same character for character, not an empty or repaired list.
    EXPECT_EQ(setting(c.key), c.stored);
    // The broken value is removed so that it cannot decide the answer of a later row.
    exec("DELETE FROM settings WHERE key = ?1", c.key);
  }
  // reading requests see nothing
  put_setting("chat_folders", "not json");
  EXPECT_TRUE(call("ListChatFolders", R"({"project_id":"p"})").get_if<protocol::ChatFolderListData>()->folders.empty());
  put_setting("cowork_outputs:s", R"([{"id":"o"}])");
  EXPECT_TRUE(call("GetCoworkOutputs", R"({"project_id":"p","session_id":"s"})")
                  .get_if<protocol::CoworkOutputsData>()
                  ->outputs.empty());
}

TEST_F(PromptsDaemon, AFailedSettingsWriteIsReported) {
  // The trigger makes SQLite itself refuse the insert, for this one key only, so the failure takes
  // the path of a real write error. Its text must reach the client.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key = 'chat_folders' "
      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  EXPECT_EQ(answer(call("CreateChatFolder", R"({"project_id":"p","name":"n"})")),
            "500 Failed to save setting 'chat_folders': disk says no");
  // No row was left behind by the failed write.
  EXPECT_FALSE(setting("chat_folders"));
}

TEST_F(PromptsDaemon, CoworkPairingsAndOutputs) {
  // The entries under other keys do not look like pairings. They must survive the saves below as
  // they are, with b before a and 1.5 unchanged.
  put_setting("cowork_pairings", R"({"other":[1,{"b":2,"a":1}],"n":1.5})");
  auto r = call("StartCowork", R"({"project_id":"p","mode":"m","prompt":"x"})");
  const auto first = *r.get_if<protocol::CoworkStartedData>();
  // Without a session_id the session is named after the project: "cowork-" and then "p".
  EXPECT_EQ(first.session_id, "cowork-p");
  EXPECT_EQ(first.peer_session_id.size(), 43U);
  r = call("StartCowork", R"({"project_id":"p","mode":"m","prompt":"x","session_id":"cowork-p","peer_model":"gpt"})");
  const auto second = *r.get_if<protocol::CoworkStartedData>();
  // Starting the same session again makes a new peer session, which replaces the first in the
  // stored pairings.
  EXPECT_NE(second.peer_session_id, first.peer_session_id);
  const std::string stored = *setting("cowork_pairings");
  EXPECT_EQ(stored.find(first.peer_session_id), std::string::npos);
  // The new entry stands after the foreign ones. The comparison stops at started_at because its
  // value changes with every run.
  EXPECT_EQ(stored.rfind(R"({"other":[1,{"b":2,"a":1}],"n":1.5,"cowork-p":{"peer_model":"gpt","peer_session_id":)" +
                             q(second.peer_session_id) + R"(,"started_at":")",
                         0),
            0U)
      << stored;
  // An empty session_id is a given one and becomes the key "", with no fallback to the project.
  // The missing peer_model is stored as "auto".
  call("StartCowork", R"({"project_id":"p","mode":"m","prompt":"x","session_id":""})");
  EXPECT_NE(setting("cowork_pairings")->find(R"("":{"peer_model":"auto")"), std::string::npos);

  // an output without `accepted` and with an extra key: the save keeps
  // its fields, writes `accepted` and drops the extra key
  put_setting(
      "cowork_outputs:cowork-p",
      R"([{"id":"o","session_id":"cowork-p","peer_model":"m","content":"c","role":"peer","created_at":"t","x":1}])");
  // This request gives no session, so the outputs of "cowork-p" are read, by the same rule as in
  // StartCowork.
  auto got = call("GetCoworkOutputs", R"({"project_id":"p"})");
  ASSERT_EQ(got.get_if<protocol::CoworkOutputsData>()->outputs.size(), 1U);
  EXPECT_FALSE(got.get_if<protocol::CoworkOutputsData>()->outputs[0].accepted);
  EXPECT_EQ(answer(call("SaveCoworkOutput", R"({"session_id":"cowork-p","output_id":"o","accepted":false})")),
            "CoworkOutputSaved");
  EXPECT_EQ(
      *setting("cowork_outputs:cowork-p"),
      R"([{"id":"o","session_id":"cowork-p","peer_model":"m","content":"c","role":"peer","accepted":false,"created_at":"t"}])");
  // "O" is not "o": ids are compared with case. An unknown output id is not refused but adds a
  // second record, with the role "peer" and an empty peer_model.
  EXPECT_EQ(answer(call("SaveCoworkOutput", R"({"session_id":"cowork-p","output_id":"O","accepted":true})")),
            "CoworkOutputSaved");
  got = call("GetCoworkOutputs", R"({"project_id":"p","session_id":"cowork-p"})");
  // The reference points into got, so got must not be assigned again while outputs is in use.
  const auto& outputs = got.get_if<protocol::CoworkOutputsData>()->outputs;
  ASSERT_EQ(outputs.size(), 2U);
  EXPECT_EQ(outputs[1].role, "peer");
  EXPECT_EQ(outputs[1].accepted, true);
  EXPECT_TRUE(outputs[1].peer_model.empty());
}

}  // namespace
