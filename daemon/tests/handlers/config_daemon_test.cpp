// The configuration requests through the real daemon with a temporary HOME:
// providers and their model tables, the settings sections with config.json,
// and the MCP servers, checked in the answers, the files and SQLite.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "corvanta/config/config.h"
#include "corvanta/config/providers.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/mcp/mcp.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/projects.h"
#include "corvanta/testkit/daemon.h"

#include "daemon_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace protocol = corvanta::protocol;
namespace json = corvanta::json;
namespace cc = corvanta::config;
namespace cm = corvanta::mcp;
using corvanta::daemon::handlers::testing::answer;
using corvanta::daemon::handlers::testing::DaemonTest;
using corvanta::testkit::Daemon;
using corvanta::testkit::read_file;
using corvanta::testkit::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777U;
}

std::string provider_file(const std::string& providers, const std::string& active = "claude-max") {
  return R"({"active_provider":")" + active + R"(","providers":{)" + providers + "}}";
}

class ConfigDaemon : public DaemonTest {
 protected:
  fs::path global(const std::string& name) const { return d_->home() / ".corvanta" / name; }
  cc::ProviderConfig stored_providers() const {
    return cc::provider_config_from_json_text(read_file(global("providers.json")));
  }

  std::map<std::string, protocol::ProviderInfo> providers() {
    std::map<std::string, protocol::ProviderInfo> out;
    const auto r = call("GetProviders");
    const auto* list = r.get_if<protocol::ProviderListData>();
    if (list == nullptr) throw std::runtime_error("GetProviders answered " + answer(r));
    for (const auto& p : list->providers) out.emplace(p.id, p);
    return out;
  }
  // The answer frame to a unit request as the daemon wrote it.
  std::string raw_answer(const std::string& id, const std::string& kind) {
    ws_->send_text(corvanta::testkit::ws_request(id, kind));
    std::string frame;
    while (frame.find(R"("id":")" + id + "\"") == std::string::npos) {
      auto f = ws_->receive(Daemon::kWait);
      if (!f) throw std::runtime_error("no answer to " + kind);
      frame = *f;
    }
    return frame;
  }
  std::vector<protocol::McpServerInfo> mcp_servers() {
    const auto r = call("GetMcpServers");
    const auto* list = r.get_if<protocol::McpServerListData>();
    if (list == nullptr) throw std::runtime_error("GetMcpServers answered " + answer(r));
    return list->servers;
  }
  std::map<std::string, json::Value> config() { return call("GetConfig").get_if<protocol::ConfigData>()->config; }

  SQLite::Database state_db() const {
    SQLite::Database db((d_->home().path() / ".config/corvanta/state.db").string(), SQLite::OPEN_READWRITE);
    db.setBusyTimeout(10000);
    return db;
  }
  std::optional<std::string> setting(const std::string& key) const {
    auto db = state_db();
    SQLite::Statement s(db, "SELECT value FROM settings WHERE key = ?1");
    s.bind(1, key);
    if (!s.executeStep()) return std::nullopt;
    return s.getColumn(0).getString();
  }
};

// A sequence of updates on one daemon; each row's id is then listed (or not)
// as the row says, and its stored entry holds the row's key and base address.
TEST_F(ConfigDaemon, UpdateProviderBuildsKeepsOrReplacesEntries) {
  Daemon::Options options;
  options.env["MINIMAX_BASE_URL"] = "http://127.0.0.1:9";
  use(Daemon::with_home_files(
      {{".corvanta/providers.json",
        provider_file(
            R"("old-mm":{"type":"minimax","name":"M","api_key":"mk","base_url":"https://mm.example","model":"MiniMax-M1","enabled":true})")}},
      options));

  struct Row {
    const char* id;
    const char* config;
    const char* label;  // "" when no entry is listed under the id
    const char* name;
    bool enabled;
    const char* model;  // the one listed model (the engine's default for an entry without one)
    const char* api_key;
    const char* base_url;
  };
  const Row rows[] = {
      {"cli", R"({"name":"CLI","provider_type":"claude-cli","api_key":"k","model":"m"})", "Claude Max", "CLI", true,
       "claude-sonnet-4-20250514", "", ""},
      {"aapi", R"({"name":"A","provider_type":"anthropic-api","api_key":"k1","model":"claude-opus-4-6"})", "Anthropic",
       "A", true, "claude-opus-4-6", "k1", ""},
      {"goog", R"({"name":"G","provider_type":"google","enabled":"false"})", "Anthropic", "G", true,
       "claude-sonnet-4-20250514", "", ""},
      {"mm", R"({"name":"MM","provider_type":"minimax","api_key":"k2","base_url":7})", "MiniMax", "MM", true,
       "MiniMax-M2.1", "k2", "http://127.0.0.1:9"},
      {"ghost", R"({"active":true})", "", "", false, "", "", ""},
      {"oa", R"({"name":"O","provider_type":"openai","api_key":"sk-1","model":"gpt-4o"})", "OpenAI", "O", true,
       "gpt-4o", "sk-1", ""},
      // a partial update of the same kind keeps the key and the model
      {"oa", R"({"enabled":false})", "OpenAI", "O", false, "gpt-4o", "sk-1", ""},
      {"old-mm", R"({"name":"M2","active":"true"})", "MiniMax", "M2", true, "MiniMax-M1", "mk", "https://mm.example"},
      // another kind starts afresh
      {"oa", R"({"name":"O2","provider_type":"gemini"})", "Google Gemini", "O2", true, "gemini-2.0-flash", "", ""},
      {"old-mm", R"({"name":"M3","provider_type":"anthropic"})", "Anthropic", "M3", true, "claude-sonnet-4-20250514",
       "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.id) + " " + row.config);
    EXPECT_EQ(answer(call("UpdateProvider",
                          std::string(R"({"provider_id":")") + row.id + R"(","config":)" + row.config + "}")),
              std::string("Ok Provider ") + row.id + " updated");
    const auto listed = providers();
    const auto stored = stored_providers();
    if (*row.label == '\0') {
      EXPECT_FALSE(listed.contains(row.id));
      EXPECT_FALSE(stored.providers.contains(row.id));
      continue;
    }
    const auto& p = listed.at(row.id);
    EXPECT_EQ(p.provider_type, row.label);
    EXPECT_EQ(p.name, row.name);
    EXPECT_EQ(p.enabled, row.enabled);
    EXPECT_THAT(p.models, ElementsAre(row.model));
    EXPECT_EQ(stored.providers.at(row.id).api_key, row.api_key);
    EXPECT_EQ(stored.providers.at(row.id).base_url, row.base_url);
  }
  // {active:true} named an id without an entry; "true" as text changed nothing
  EXPECT_EQ(stored_providers().active_provider, "ghost");
  EXPECT_EQ(mode_of(global("providers.json")), 0600U);
}

// Settings shows a key as set wherever a turn takes it from: the entry's
// own in providers.json first, else the engine's variable in the daemon's
// environment. The value itself never travels.
TEST_F(ConfigDaemon, GetProvidersSaysWhereEachKeyComesFrom) {
  Daemon::Options options;
  options.env["OPENAI_API_KEY"] = "sk-env-openai-secret";
  options.env["GOOGLE_API_KEY"] = "google-env-secret";
  // the Gemini engine reads this one only when GOOGLE_API_KEY is unset
  options.env["GEMINI_API_KEY"] = "gemini-env-secret";
  options.env["ANTHROPIC_API_KEY"] = "";
  use(Daemon::with_home_files(
      {{".corvanta/providers.json",
        provider_file(R"("filed":{"type":"anthropic-api","name":"Filed","api_key":"sk-ant-file-secret","model":"m"},)"
                      R"("env-openai":{"type":"openai","name":"O","api_key":"","model":"gpt-4o","enabled":true},)"
                      R"("env-gemini":{"type":"gemini","name":"G","api_key":"","model":"gemini-2.5-pro","enabled":true},)"
                      R"("keyless":{"type":"anthropic","name":"A","api_key":"","model":"m","enabled":true},)"
                      R"("claude-max":{"type":"claude-max","name":"claude-max","enabled":true})",
                      "filed")}},
      options));
  struct Row {
    const char* id;
    std::optional<std::string> source;
    std::optional<std::string> variable;
  };
  const Row rows[] = {
      {"filed", "file", std::nullopt},
      {"env-openai", "environment", "OPENAI_API_KEY"},
      {"env-gemini", "environment", "GOOGLE_API_KEY"},
      {"keyless", std::nullopt, std::nullopt},  // an empty variable is no key
      {"claude-max", std::nullopt, std::nullopt},
  };
  const auto listed = providers();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    ASSERT_TRUE(listed.contains(row.id));
    EXPECT_EQ(listed.at(row.id).key_source, row.source);
    EXPECT_EQ(listed.at(row.id).key_variable, row.variable);
  }
  const std::string frame = raw_answer("raw", "GetProviders");
  for (const char* secret : {"sk-ant-file-secret", "sk-env-openai-secret", "google-env-secret", "gemini-env-secret"})
    EXPECT_THAT(frame, ::testing::Not(HasSubstr(secret)));
}

// Each provider's model comes with its display name from whichever table
// knows it: Claude Max's model is named as the Anthropic table names it,
// though its own list does not hold it; an id no table knows is its name.
TEST_F(ConfigDaemon, EachProvidersModelComesWithItsName) {
  use(Daemon::with_home_files(
      {{".corvanta/providers.json",
        provider_file(R"("claude-max":{"type":"claude-max","name":"claude-max","enabled":true},)"
                      R"("mine":{"type":"anthropic","name":"Mine","api_key":"","model":"claude-opus-4-6","enabled":true},)"
                      R"("own":{"type":"openai","name":"Own","api_key":"","model":"my-tuned-model","enabled":true})")}}));
  const auto listed = providers();
  const std::map<std::string, std::pair<std::string, std::string>> expected = {
      {"claude-max", {"claude-sonnet-4-20250514", "Claude Sonnet 4"}},
      {"mine", {"claude-opus-4-6", "Claude Opus 4.6"}},
      {"own", {"my-tuned-model", "my-tuned-model"}},
  };
  for (const auto& [id, model] : expected) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(listed.contains(id));
    EXPECT_EQ(listed.at(id).models, std::vector<std::string>{model.first});
    EXPECT_EQ(listed.at(id).model_names, std::optional(std::vector<std::string>{model.second}));
  }
}

TEST_F(ConfigDaemon, FetchModelsGivesTheTableOfTheProvidersKind) {
  use(Daemon::with_home_files(
      {{".corvanta/providers.json",
        provider_file(R"("a":{"type":"anthropic","name":"a","api_key":"","model":"x","enabled":false},)"
                      R"("b":{"type":"openai","name":"b","api_key":"","model":"","enabled":true},)"
                      R"("c":{"type":"gemini","name":"c","api_key":"","model":"gemini-pro","enabled":true},)"
                      R"("d":{"type":"minimax","name":"d","api_key":"","base_url":"","model":"","enabled":true},)"
                      R"("e":{"type":"claude-max","name":"e","enabled":true},)"
                      R"("f":{"type":"anthropic-api","name":"f","api_key":"k","model":""})")}}));
  struct Row {
    const char* id;
    std::size_t count;
    const char* owner;
    const char* last_id;
    const char* last_name;
  };
  const Row rows[] = {
      {"a", 5, "Anthropic", "claude-opus-4-20250514", "Claude Opus 4"},
      {"b", 6, "OpenAI", "o4-mini", "o4-mini"},
      {"c", 3, "Google Gemini", "gemini-2.0-flash", "Gemini 2.0 Flash"},
      {"d", 3, "MiniMax", "MiniMax-Text-01", "MiniMax Text-01"},
      {"e", 3, "Claude Max", "claude-haiku-4-5-20251001", "Claude Haiku 4.5"},
      {"f", 5, "Anthropic API", "claude-opus-4-20250514", "Claude Opus 4"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    const auto r = call("FetchModels", std::string(R"({"provider_id":")") + row.id + R"("})");
    const auto* list = r.get_if<protocol::ModelListData>();
    ASSERT_NE(list, nullptr) << answer(r);
    EXPECT_EQ(list->provider_id, row.id);
    ASSERT_EQ(list->models.size(), row.count);
    for (const auto& m : list->models) EXPECT_EQ(m.owned_by, row.owner);
    EXPECT_EQ(list->models.back().id, row.last_id);
    EXPECT_EQ(list->models.back().name, row.last_name);
  }
  EXPECT_EQ(answer(call("FetchModels", R"({"provider_id":"A"})")), "404 Provider 'A' not found");
  // "anthropic-api" is listed as always enabled
  EXPECT_TRUE(providers().at("f").enabled);
}

// A configuration file that cannot be written (the writer refuses a file
// its readers would not take back) fails the update with 500, and nothing
// of the change remains: not in force, not written by the next update.
TEST_F(ConfigDaemon, FailedSaveAnswers500AndNothingOfTheChangeRemains) {
  use(std::make_unique<Daemon>(Daemon::Options{{}, {{"CORVANTA_MAX_FILE_BYTES", "8192"}}}));
  const std::string big(10000, 'k');
  const auto p =
      call("UpdateProvider",
           R"({"provider_id":"x","config":{"name":"X","provider_type":"openai","api_key":")" + big + R"("}})");
  EXPECT_THAT(answer(p), StartsWith("500 Failed to save provider config: "));
  EXPECT_EQ(providers().count("x"), 0U);
  EXPECT_EQ(answer(call("UpdateProvider", R"({"provider_id":"y","config":{"name":"Y","provider_type":"openai"}})")),
            "Ok Provider y updated");
  EXPECT_EQ(stored_providers().providers.count("x"), 0U);
  EXPECT_EQ(stored_providers().providers.count("y"), 1U);

  const auto m = call("UpdateMcpServer", R"({"server_id":"m","config":{"name":")" + big + R"(","command":"node"}})");
  EXPECT_THAT(answer(m), StartsWith("500 Failed to save MCP config: "));
  for (const auto& s : mcp_servers()) EXPECT_NE(s.id, "m");
  EXPECT_THAT(answer(call("UpdateMcpServer", R"({"server_id":"n","config":{"name":"N","command":"node"}})")),
              StartsWith("Ok MCP server n updated"));
  const auto stored = cm::mcp_config_from_json_text(read_file(global("mcp_config.json"))).servers;
  EXPECT_EQ(std::count_if(stored.begin(), stored.end(), [](const auto& s) { return s.id == "m"; }), 0);
  EXPECT_EQ(std::count_if(stored.begin(), stored.end(), [](const auto& s) { return s.id == "n"; }), 1);
}

TEST_F(ConfigDaemon, GetConfigMakesTheLegacyFileAndReadsStoredSections) {
  use(std::make_unique<Daemon>());
  fs::remove(global("config.json"));
  auto c = config();
  EXPECT_TRUE(fs::exists(global("config.json")));
  ASSERT_EQ(c.size(), 2U);
  EXPECT_EQ(c.at("api_url"), json::Value("https://corvanta.dev/"));
  EXPECT_EQ(json::to_string(c.at("color_scheme")),
            R"({"dark_bg":"#0D1117","green_teal":"#00E699","light_blue":"#11B3DE","text_color":"#FFFFFF"})");

  // the budget enforcer's own row
  const auto budget = setting("budget_state");
  ASSERT_TRUE(budget);
  EXPECT_EQ(answer(call("UpdateConfig", R"({"updates":{"appearance":{"theme":"dark","sizes":[1, 2]},"agents":null,)"
                                        R"("git_time_limit_secs":30,"autopilot_commit_email":"bot@example.org",)"
                                        R"("budget_state":{"spent":99},"no_such_section":1}})")),
            "Ok Config updated");
  // sections as compact JSON, tunables as their plain text, other keys not at all
  EXPECT_EQ(setting("appearance"), R"({"sizes":[1,2],"theme":"dark"})");
  EXPECT_EQ(setting("agents"), "null");
  EXPECT_EQ(setting("git_time_limit_secs"), "30");
  EXPECT_EQ(setting("autopilot_commit_email"), "bot@example.org");
  EXPECT_EQ(setting("budget_state"), budget);
  EXPECT_EQ(setting("no_such_section"), std::nullopt);
  for (const char* line :
       {"Ignoring unknown config key 'budget_state'", "Ignoring unknown config key 'no_such_section'"}) {
    EXPECT_TRUE(d_->program().wait_for_line(line, Daemon::kWait)) << line;
  }

  {
    auto db = state_db();
    db.exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('edu', 'not json')");
  }
  c = config();
  EXPECT_EQ(json::to_string(c.at("appearance")), R"({"sizes":[1,2],"theme":"dark"})");
  EXPECT_TRUE(c.at("agents").is_null());
  EXPECT_FALSE(c.contains("edu"));
  EXPECT_FALSE(c.contains("git_time_limit_secs"));
  EXPECT_FALSE(c.contains("budget_state"));
  EXPECT_EQ(c.size(), 4U);
}

TEST_F(ConfigDaemon, UpdateConfigTakesOnlyAbsoluteUrlsAndWholeColourSchemes) {
  use(std::make_unique<Daemon>());
  struct Row {
    const char* update;
    const char* api_url;
    const char* color_scheme;  // compact JSON
  };
  // the answer writes an object's members in byte order
  const char* kDefaultScheme =
      R"({"dark_bg":"#0D1117","green_teal":"#00E699","light_blue":"#11B3DE","text_color":"#FFFFFF"})";
  const Row rows[] = {
      {R"({"api_url":"HTTP://Example.COM:80"})", "http://example.com/", kDefaultScheme},
      {R"({"api_url":"/relative"})", "http://example.com/", kDefaultScheme},
      {R"({"api_url":42})", "http://example.com/", kDefaultScheme},
      {R"({"color_scheme":{"green_teal":"a","light_blue":"b","dark_bg":"c"}})", "http://example.com/", kDefaultScheme},
      {R"({"color_scheme":{"green_teal":"a","light_blue":"b","dark_bg":"c","text_color":"d","x":1}})",
       "http://example.com/", R"({"dark_bg":"c","green_teal":"a","light_blue":"b","text_color":"d"})"},
      {R"({"color_scheme":["1","2","3","4"]})", "http://example.com/",
       R"({"dark_bg":"3","green_teal":"1","light_blue":"2","text_color":"4"})"},
      {R"({"color_scheme":["1","2","3",4]})", "http://example.com/",
       R"({"dark_bg":"3","green_teal":"1","light_blue":"2","text_color":"4"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.update);
    EXPECT_EQ(answer(call("UpdateConfig", std::string(R"({"updates":)") + row.update + "}")), "Ok Config updated");
    const auto c = config();
    EXPECT_EQ(c.at("api_url"), json::Value(row.api_url));
    EXPECT_EQ(json::to_string(c.at("color_scheme")), row.color_scheme);
    const auto file = cc::config_from_json_text(read_file(global("config.json")));
    EXPECT_EQ(file.api_url, row.api_url);
  }
  EXPECT_EQ(setting("api_url"), std::nullopt);
  EXPECT_EQ(setting("color_scheme"), std::nullopt);
}

TEST_F(ConfigDaemon, BrokenLegacyFileLeavesItOutAndUntouched) {
  use(std::make_unique<Daemon>());
  write_file(global("config.json"), "{broken");
  EXPECT_EQ(answer(call("UpdateConfig", R"({"updates":{"speech":{"on":true}}})")), "Ok Config updated");
  EXPECT_EQ(setting("speech"), R"({"on":true})");
  // a change of the file itself cannot be made: the client is told
  EXPECT_THAT(answer(call("UpdateConfig", R"({"updates":{"api_url":"https://a.example/","edu":1}})")),
              StartsWith("500 Failed to load legacy config for update: "));
  EXPECT_EQ(setting("edu"), "1");
  EXPECT_EQ(read_file(global("config.json")), "{broken");
  const auto c = config();
  EXPECT_FALSE(c.contains("api_url"));
  EXPECT_FALSE(c.contains("color_scheme"));
  EXPECT_TRUE(c.contains("speech"));
}

// Two clients change the two legacy values at the same time: the file ends
// with the last value of each.
TEST_F(ConfigDaemon, OverlappingLegacyUpdatesKeepEachOthersChanges) {
  use(std::make_unique<Daemon>());
  constexpr int kRounds = 50;
  // each thread drives its own client with raw frames
  auto run = [&](corvanta::testkit::WsClient& ws, const std::string& prefix, auto update) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string id = prefix + std::to_string(i);
      ws.send_text(corvanta::testkit::ws_request(id, "UpdateConfig", update(i)));
      for (;;) {
        const auto frame = ws.receive(Daemon::kWait);
        ASSERT_TRUE(frame) << id;
        if (frame->find(R"("id":")" + id + '"') == std::string::npos) continue;
        EXPECT_THAT(*frame, HasSubstr("Config updated")) << *frame;
        break;
      }
    }
  };
  auto ws_a = d_->authenticated();
  auto ws_b = d_->authenticated();
  std::thread a([&] {
    run(*ws_a, "a", [](int i) { return R"({"updates":{"api_url":"https://h)" + std::to_string(i) + R"(.example/"}})"; });
  });
  std::thread b([&] {
    run(*ws_b, "b",
        [](int i) { return R"({"updates":{"color_scheme":[")" + std::to_string(i) + R"(","b","c","d"]}})"; });
  });
  a.join();
  b.join();
  const auto file = cc::config_from_json_text(read_file(global("config.json")));
  EXPECT_EQ(file.api_url, "https://h" + std::to_string(kRounds - 1) + ".example/");
  EXPECT_EQ(file.color_scheme.green_teal, std::to_string(kRounds - 1));
}

TEST_F(ConfigDaemon, UpdateMcpServerEditsAppendsAndRefusesUnsafeLaunches) {
  auto first = cm::new_mcp_server("dup", "first", "node");
  auto second = cm::new_mcp_server("dup", "second", "node");
  use(Daemon::with_home_files({{".corvanta/mcp_config.json", cm::mcp_config_to_json_text({first, second})}}));

  struct Row {
    const char* id;
    const char* config;
    const char* answer;  // "" for "Ok MCP server <id> updated"
  };
  const Row rows[] = {
      {"new", R"({"name":"New","command":"python3","args":["x"],"env":{"K":"v"}})", ""},
      {"new", R"({"args":["a",1,"b"],"env":{"A":"1","B":2},"name":5})", ""},
      {"new", R"({"args":"c"})", ""},
      {"dup", R"({"name":"edited"})", ""},
      {"bare", R"({"args":["ignored"]})", ""},
      {"new", R"({"command":"sh"})", "400 Command 'sh' not in whitelist"},
      {"new", R"({"env":{"LD_PRELOAD":"/tmp/x.so"}})", "400 Environment variable 'LD_PRELOAD' is blocked for security"},
      {"new", R"({"args":["a; rm -rf /"]})", "400 Argument contains forbidden character: ;"},
      {"evil", R"({"command":"/bin/sh"})", "400 Command '/bin/sh' not in whitelist"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.id) + " " + row.config);
    const auto r =
        call("UpdateMcpServer", std::string(R"({"server_id":")") + row.id + R"(","config":)" + row.config + "}");
    if (*row.answer == '\0') {
      EXPECT_EQ(answer(r), std::string("Ok MCP server ") + row.id + " updated");
    } else {
      EXPECT_THAT(answer(r), StartsWith(row.answer));
    }
  }
  const auto servers = mcp_servers();
  ASSERT_EQ(servers.size(), 4U);
  EXPECT_EQ(servers[0].name, "edited");
  EXPECT_EQ(servers[1].name, "second");
  EXPECT_EQ(servers[2].id, "new");
  EXPECT_EQ(servers[2].name, "New");
  EXPECT_EQ(servers[2].command, "python3");
  EXPECT_THAT(servers[2].args, ElementsAre("a", "b"));
  EXPECT_EQ(servers[2].env, (std::map<std::string, std::string>{{"A", "1"}}));
  EXPECT_EQ(servers[3].id, "bare");
  EXPECT_EQ(servers[3].name, "bare");
  EXPECT_EQ(servers[3].command, "npx");
  EXPECT_TRUE(servers[3].args.empty());
  for (const auto& s : servers) {
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.transport, "stdio");
  }

  // the file and the model CLI's settings hold the same, refused edits in neither
  const auto file = cm::mcp_config_from_json_text(read_file(global("mcp_config.json")));
  ASSERT_EQ(file.servers.size(), 4U);
  EXPECT_THAT(file.servers[2].args, ElementsAre("a", "b"));
  EXPECT_EQ(mode_of(global("mcp_config.json")), 0600U);
  const auto cli = *json::parse(read_file(d_->home() / ".claude" / "settings.json"));
  const auto* entry = cli.find("mcpServers")->find("new");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(json::to_string(*entry->find("args")), R"(["a","b"])");
  EXPECT_EQ(json::to_string(*entry->find("env")), R"({"A":"1"})");
}

// The listing on the wire: the connection members of other transports are
// left out, not written as null.
TEST_F(ConfigDaemon, McpServerListLeavesOutUnsetConnectionMembers) {
  use(Daemon::with_home_files(
      {{".corvanta/mcp_config.json", cm::mcp_config_to_json_text({cm::new_mcp_server("one", "One", "node")})}}));
  const std::string frame = raw_answer("list", "GetMcpServers");
  EXPECT_THAT(
      frame,
      HasSubstr(R"({"id":"one","name":"One","command":"node","args":[],"env":{},"enabled":true,"transport":"stdio"})"));
  for (const char* key : {"url", "auth_type", "auth_token", "service_name"})
    EXPECT_THAT(frame, ::testing::Not(HasSubstr(key)));
}

}  // namespace
