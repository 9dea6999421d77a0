// The files of the user's that the daemon keeps (five in ~/.corvanta, and a
// project's .corvanta/memory.json) are edited by a person while the daemon
// runs: the real daemon, with a temporary HOME, must take each edit as the
// truth, refuse to write over a file broken by hand, say a file damaged
// before its start, and never save later a change it answered as failed.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/projects.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/anthropic_messages.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"

#include "daemon_fixture.h"

namespace corvanta::daemon::handlers::user_files_test {
namespace {

namespace fs = std::filesystem;
using corvanta::daemon::handlers::testing::answer;
using corvanta::daemon::handlers::testing::DaemonTest;
using corvanta::testkit::Daemon;
using corvanta::testkit::read_file;
using corvanta::testkit::TempDir;
using corvanta::testkit::write_file;

constexpr const char* kBroken = R"({"hand": "broken",)";

class UserFiles;

// One file of the user's: where it is, how its entries are kept, and the
// requests that fill, change and list it.
struct FileCase {
  const char* name;
  // below HOME, or below the project folder "seed" when `in_project`
  const char* file;
  bool in_project = false;
  // the member holding the entries; empty for a file that is the list
  const char* container;
  // the entry the seed made is the one whose `field` is "seed"; the hand
  // edit changes that field, and adds a copy of the entry with another id
  const char* field;
  const char* seed_value;
  std::function<void(UserFiles&)> seed;
  // an unrelated request that writes the file, putting `marker` in it
  std::function<protocol::WsResponse(UserFiles&, const std::string& marker)> change;
  // the request that lists what the file holds
  std::function<protocol::WsResponse(UserFiles&)> list;
  // whether the writer's size limit applies to the file (the project's
  // files are written beneath the project, without it), and whether a key
  // the store does not know is kept (the memory file's reader refuses one)
  bool size_limited = true;
  bool keeps_unknown_keys = true;
};

class UserFiles : public DaemonTest {
 public:
  std::unique_ptr<TempDir> config_;
  TempDir work_{"corvanta-user-files"};

  // A new daemon, each with folders of its own: the one before ends first.
  Daemon::Options options() {
    ws_.reset();
    d_.reset();
    config_ = std::make_unique<TempDir>("corvanta-config");
    Daemon::Options o;
    o.env["XDG_CONFIG_HOME"] = config_->path().string();
    // the writer refuses a file its readers would not take back: a save that fails
    o.env["CORVANTA_MAX_FILE_BYTES"] = "8192";
    return o;
  }
  void start() { use(std::make_unique<Daemon>(options())); }
  void TearDown() override {
    DaemonTest::TearDown();
    config_.reset();
  }

  std::string folder(const std::string& name) {
    fs::create_directories(work_ / name);
    return (work_ / name).string();
  }
  fs::path path_of(const FileCase& c) const {
    return c.in_project ? work_ / "seed" / c.file : d_->home().path() / c.file;
  }
  protocol::WsResponse send(const std::string& kind, const std::string& data) { return call(kind, data); }

  // The id of the project "second" that the seed registered.
  std::string second_id_;
};

// The answer as the daemon writes it on the wire.
std::string text_of(const protocol::WsResponse& r) {
  std::string out;
  EXPECT_TRUE(protocol::write_ws_response(out, r));
  return out;
}

std::string json_text(const std::string& text) { return json::to_string(json::Value(text)); }

// Two projects, each with a colour of its own: the hand edit changes the
// first, the requests the second.
void create_projects(UserFiles& t) {
  for (const char* name : {"seed", "second"}) {
    const auto r = t.send("CreateProject",
                          fmt::format(R"({{"name":"{}","path":{},"color":"{}"}})", name, json_text(t.folder(name)),
                                      std::string_view(name) == "seed" ? "#111111" : "#222222"));
    const auto* created = r.get_if<protocol::ProjectRefData>();
    ASSERT_NE(created, nullptr) << answer(r);
    if (std::string_view(name) == "second") t.second_id_ = created->id;
  }
}

const std::vector<FileCase>& cases() {
  static const std::vector<FileCase> table = {
      {"prompts", ".corvanta/prompt_library.json", false, "", "name", "seed",
       [](UserFiles& t) { t.send("CreatePrompt", R"({"name":"seed","content":"c","variables":[]})"); },
       [](UserFiles& t, const std::string& marker) {
         return t.send("CreatePrompt", fmt::format(R"({{"name":{},"content":"c","variables":[]}})", json_text(marker)));
       },
       [](UserFiles& t) { return t.send("ListPrompts", "{}"); }},
      {"providers", ".corvanta/providers.json", false, "providers", "name", "seed",
       [](UserFiles& t) {
         t.send("UpdateProvider",
                R"({"provider_id":"mine","config":{"name":"seed","provider_type":"openai","api_key":"sk-mine"}})");
       },
       [](UserFiles& t, const std::string& marker) {
         return t.send("UpdateProvider", fmt::format(R"({{"provider_id":"other","config":{{"name":{},)"
                                                     R"("provider_type":"openai"}}}})",
                                                     json_text(marker)));
       },
       [](UserFiles& t) { return t.send("GetProviders", ""); }},
      {"mcp", ".corvanta/mcp_config.json", false, "servers", "name", "seed",
       [](UserFiles& t) {
         t.send("UpdateMcpServer", R"({"server_id":"seed-id","config":{"name":"seed","command":"node"}})");
       },
       [](UserFiles& t, const std::string& marker) {
         return t.send(
             "UpdateMcpServer",
             fmt::format(R"({{"server_id":"other","config":{{"name":{},"command":"node"}}}})", json_text(marker)));
       },
       [](UserFiles& t) { return t.send("GetMcpServers", ""); }},
      {"registry", ".corvanta/project_registry.json", false, "projects", "name", "seed", create_projects,
       [](UserFiles& t, const std::string& marker) {
         return t.send("UpdateProject",
                       fmt::format(R"({{"id":{},"name":{}}})", json_text(t.second_id_), json_text(marker)));
       },
       [](UserFiles& t) { return t.send("ListProjects", "{}"); }},
      {"colours", ".corvanta/project_colors.json", false, "colors", "color_hex", "#111111", create_projects,
       [](UserFiles& t, const std::string& marker) {
         return t.send("UpdateProject",
                       fmt::format(R"({{"id":{},"color":{}}})", json_text(t.second_id_), json_text(marker)));
       },
       [](UserFiles& t) { return t.send("ListProjects", "{}"); }},
      {"memories", ".corvanta/memory.json", true, "", "content", "seed",
       [](UserFiles& t) {
         t.send("AddMemory", fmt::format(R"({{"project_id":{},"content":"seed","category":"tech","tags":[]}})",
                                         json_text(t.folder("seed"))));
       },
       [](UserFiles& t, const std::string& marker) {
         return t.send("AddMemory", fmt::format(R"({{"project_id":{},"content":{},"category":"tech","tags":[]}})",
                                                json_text(t.folder("seed")), json_text(marker)));
       },
       [](UserFiles& t) {
         return t.send("GetMemories", fmt::format(R"({{"project_id":{}}})", json_text(t.folder("seed"))));
       },
       false, false},
  };
  return table;
}

// The entries of the file's list: array elements, or the values of a map.
std::vector<const json::Value*> entries(const json::Value& doc, const FileCase& c) {
  const json::Value* holder = *c.container ? doc.find(c.container) : &doc;
  std::vector<const json::Value*> out;
  if (holder == nullptr) return out;
  if (holder->is_array())
    for (const auto& v : holder->as_array()) out.push_back(&v);
  if (holder->is_object())
    for (const auto& m : holder->as_object()) out.push_back(&m.value);
  return out;
}

bool holds(const json::Value& doc, const FileCase& c, const std::string& value) {
  for (const json::Value* e : entries(doc, c)) {
    const json::Value* v = e->find(c.field);
    if (v && v->is_string() && v->as_string() == value) return true;
  }
  return false;
}

// What a person does in an editor: the seeded entry's field changed, and a
// copy of it added under another id (and, for a project, another folder);
// with `note`, a key of their own in the entry and at the top.
std::string edited_by_hand(const std::string& text, const FileCase& c, bool note = false) {
  auto doc = json::parse(text);
  EXPECT_TRUE(doc) << text;
  json::Value& root = *doc;
  json::Value* holder = &root;
  if (*c.container)
    for (auto& m : root.as_object())
      if (m.name == c.container) holder = &m.value;
  auto set = [](json::Value& entry, const std::string& key, const std::string& value) {
    for (auto& m : entry.as_object())
      if (m.name == key) m.value = json::Value(value);
  };
  auto is_seed = [&](const json::Value& v) {
    const json::Value* f = v.find(c.field);
    return f && f->is_string() && f->as_string() == c.seed_value;
  };
  if (holder->is_array()) {
    auto& list = holder->as_array();
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!is_seed(list[i])) continue;
      json::Value copy = list[i];
      set(copy, "id", "hand-added-id");
      set(copy, c.field, "hand-added");
      set(list[i], c.field, "hand-changed");
      if (note) list[i].as_object().push_back(json::Member{"hand_note", json::Value("entry-note")});
      list.push_back(std::move(copy));
      break;
    }
  } else {
    auto& map = holder->as_object();
    for (std::size_t i = 0; i < map.size(); ++i) {
      if (!is_seed(map[i].value)) continue;
      json::Value copy = map[i].value;
      set(copy, "id", "hand-added-id");
      set(copy, "path", "/hand/added");
      set(copy, c.field, "hand-added");
      set(map[i].value, c.field, "hand-changed");
      if (note) map[i].value.as_object().push_back(json::Member{"hand_note", json::Value("entry-note")});
      map.push_back(json::Member{"hand-added-id", std::move(copy)});
      break;
    }
  }
  if (note && root.is_object()) root.as_object().push_back(json::Member{"hand_note", json::Value("top-note")});
  return json::to_string(root, json::Style::pretty);
}

TEST_F(UserFiles, AnEditByHandWhileTheDaemonRunsIsKeptByTheNextChange) {
  for (const FileCase& c : cases()) {
    SCOPED_TRACE(c.name);
    start();
    c.seed(*this);
    const fs::path file = path_of(c);
    const std::string edited = edited_by_hand(read_file(file), c, c.keeps_unknown_keys);
    write_file(file, edited);
    const auto r = c.change(*this, "by-request");
    EXPECT_EQ(r.get_if<protocol::ErrorData>(), nullptr) << answer(r);
    const auto doc = json::parse(read_file(file));
    ASSERT_TRUE(doc) << read_file(file);
    EXPECT_TRUE(holds(*doc, c, "hand-added")) << read_file(file);
    EXPECT_TRUE(holds(*doc, c, "hand-changed")) << read_file(file);
    EXPECT_NE(read_file(file).find("by-request"), std::string::npos) << read_file(file);
    if (c.keeps_unknown_keys) {
      EXPECT_NE(read_file(file).find("entry-note"), std::string::npos) << read_file(file);
      if (*c.container) {
        EXPECT_NE(read_file(file).find("top-note"), std::string::npos) << read_file(file);
      }
    }
    const auto listed = c.list(*this);
    EXPECT_EQ(listed.get_if<protocol::ErrorData>(), nullptr) << answer(listed);
  }
}

TEST_F(UserFiles, AFileBrokenByHandWhileTheDaemonRunsIsRefusedWithWordsAndKept) {
  for (const FileCase& c : cases()) {
    SCOPED_TRACE(c.name);
    start();
    c.seed(*this);
    const fs::path file = path_of(c);
    const std::string before = read_file(file);
    write_file(file, kBroken);
    for (const auto& r : {c.change(*this, "by-request"), c.list(*this)}) {
      const auto* e = r.get_if<protocol::ErrorData>();
      ASSERT_NE(e, nullptr) << answer(r);
      EXPECT_NE(e->message.find(file.string()), std::string::npos) << e->message;
    }
    EXPECT_EQ(read_file(file), kBroken);
    // mended, the file is read again and the change goes through
    write_file(file, before);
    const auto mended = c.change(*this, "by-request");
    EXPECT_EQ(mended.get_if<protocol::ErrorData>(), nullptr) << answer(mended);
    EXPECT_NE(read_file(file).find("by-request"), std::string::npos);
  }
}

TEST_F(UserFiles, AFileDamagedBeforeTheStartIsSaidNotListedEmpty) {
  for (const FileCase& c : cases()) {
    SCOPED_TRACE(c.name);
    Daemon::HomeFiles home;
    if (!c.in_project) home[c.file] = kBroken;
    use(Daemon::with_home_files(home, options()));
    if (c.in_project) {
      folder("seed");
      write_file(path_of(c), kBroken);
    }
    const auto r = c.list(*this);
    const auto* e = r.get_if<protocol::ErrorData>();
    ASSERT_NE(e, nullptr) << answer(r);
    EXPECT_NE(e->message.find(fs::path(c.file).filename().string()), std::string::npos) << e->message;
    // the damaged bytes are where they were or beside them, as the answer says
    bool kept = false;
    for (const auto& entry : fs::directory_iterator(path_of(c).parent_path()))
      kept = kept || (entry.path().filename().string().starts_with(fs::path(c.file).filename().string()) &&
                      read_file(entry.path()) == kBroken);
    EXPECT_TRUE(kept);
  }
}

TEST_F(UserFiles, AChangeAnsweredAsFailedIsNeitherListedNorSavedLater) {
  const std::string big(10000, 'x');
  for (const FileCase& c : cases()) {
    if (!c.size_limited) continue;
    SCOPED_TRACE(c.name);
    start();
    c.seed(*this);
    const fs::path file = path_of(c);
    const auto failed = c.change(*this, big);
    const auto* e = failed.get_if<protocol::ErrorData>();
    ASSERT_NE(e, nullptr) << answer(failed);
    EXPECT_NE(e->message.find("Failed to save"), std::string::npos) << e->message;
    const auto listed = c.list(*this);
    EXPECT_EQ(listed.get_if<protocol::ErrorData>(), nullptr) << answer(listed);
    EXPECT_EQ(text_of(listed).find(big), std::string::npos);
    // the next change that works writes only itself
    const auto next = c.change(*this, "by-request");
    EXPECT_EQ(next.get_if<protocol::ErrorData>(), nullptr) << answer(next);
    EXPECT_EQ(read_file(file).find(big), std::string::npos);
    EXPECT_NE(read_file(file).find("by-request"), std::string::npos);
  }
}

// The model CLI's settings, which an MCP change is copied into, are its
// user's too: one that is not JSON is left as it is, and the answer says so.
TEST_F(UserFiles, AModelCliSettingsFileThatDoesNotReadIsSaidAndKept) {
  start();
  const fs::path settings = d_->home().path() / ".claude/settings.json";
  write_file(settings, kBroken);
  const auto r = send("UpdateMcpServer", R"({"server_id":"m","config":{"name":"M","command":"node"}})");
  const auto* done = r.get_if<protocol::MessageData>();
  ASSERT_NE(done, nullptr) << answer(r);
  EXPECT_NE(done->message.find(settings.string()), std::string::npos) << done->message;
  EXPECT_EQ(read_file(settings), kBroken);
  EXPECT_NE(read_file(d_->home().path() / ".corvanta/mcp_config.json").find(R"("id": "m")"), std::string::npos);
}

// A key changed by hand in providers.json while the daemon runs is the one
// the next chat turn sends, with no providers request in between.
TEST(UserFilesTurn, AKeyChangedByHandIsTheOneTheNextTurnSends) {
  testkit::HttpServer api;
  std::mutex m;
  std::vector<std::string> keys;
  api.route_stream("POST", "/v1/messages", {{"Content-Type", "text/event-stream"}},
                   [&](const testkit::HttpRequest& r, testkit::HttpStream& out) {
                     {
                       const std::lock_guard lock(m);
                       keys.push_back(r.header("x-api-key").value_or(""));
                     }
                     testkit::answer_anthropic_text(r, out, "Answered.");
                   });
  auto providers = [](const std::string& key) {
    return R"({"active_provider":"anthropic-api","providers":{"anthropic-api":{"type":"anthropic-api",)"
           R"("name":"Anthropic API","api_key":")" +
           key + R"(","model":"claude-sonnet-4-5"}}})";
  };
  auto d = Daemon::with_home_files({{".corvanta/providers.json", providers("sk-ant-before")}},
                                   Daemon::Options{{}, {{"ANTHROPIC_BASE_URL", api.url()}}});
  auto ws = d->authenticated();
  write_file(d->home().path() / ".corvanta/providers.json", providers("sk-ant-by-hand"));
  ASSERT_EQ(
      answer(std::get<protocol::WsResponse>(
          d->request(*ws, "m", "SendChatMessage", R"({"session_id":"s1","content":"hello","role":"user"})").payload)),
      "Ok Message received");
  const auto until = std::chrono::steady_clock::now() + Daemon::kWait;
  for (;;) {
    {
      const std::lock_guard lock(m);
      if (!keys.empty()) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the turn asked no model";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::lock_guard lock(m);
  EXPECT_EQ(keys.front(), "sk-ant-by-hand");
}

}  // namespace
}  // namespace corvanta::daemon::handlers::user_files_test
