// mcp_config.json and the model CLI's settings at start-up, on real files in
// a temporary home folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "corvanta/mcp/mcp.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/testkit/log_capture.h"
#include "corvanta/testkit/temp.h"

namespace mcp = corvanta::mcp;
namespace fs = std::filesystem;
namespace json = corvanta::json;
using corvanta::testkit::LogCapture;
using corvanta::testkit::read_file;
using corvanta::testkit::TestHome;
using corvanta::testkit::write_file;

namespace {

// The lines the tests look for, whatever CORVANTA_LOG says.
void show_logs() { corvanta::log::init("corvanta_daemon=info"); }

fs::path config_file(const TestHome& h) { return h.home() / ".corvanta" / "mcp_config.json"; }
fs::path settings_file(const TestHome& h) { return h.home() / ".claude" / "settings.json"; }

std::vector<std::string> ids(const std::vector<mcp::McpServer>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) out.push_back(s.id);
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

const std::vector<std::string> kDefaultIds = {"filesystem", "git", "firecrawl"};

TEST(McpConfigStartup, MissingOrEmptyFilesGetTheDefaultsWrittenBack) {
  for (const std::optional<std::string>& content : {std::optional<std::string>(), std::optional<std::string>("{}"),
                                                    std::optional<std::string>(R"({"servers": [], "other": 1})")}) {
    TestHome home;
    if (content) write_file(config_file(home), *content);
    show_logs();
    LogCapture logs;
    auto shared = mcp::init_mcp_config();
    EXPECT_EQ(ids(shared->read()->servers), kDefaultIds);
    EXPECT_FALSE(shared->read()->backup_pending);
    EXPECT_TRUE(logs.contains("Empty MCP config detected — populating with default servers"));
    EXPECT_TRUE(logs.contains("Synced 3 MCP servers to ~/.claude/settings.json"));
    EXPECT_EQ(ids(mcp::mcp_config_from_json_text(read_file(config_file(home))).servers), kDefaultIds);
    EXPECT_EQ(mode_of(config_file(home)), 0600);
    // firecrawl's only variable is blank: the CLI gets filesystem and git
    EXPECT_EQ(read_file(settings_file(home)),
              "{\n  \"mcpServers\": {\n    \"filesystem\": {\n      \"args\": [\n        \"-y\",\n"
              "        \"@modelcontextprotocol/server-filesystem\",\n        \"/tmp\"\n      ],\n"
              "      \"command\": \"npx\"\n    },\n    \"git\": {\n      \"args\": [\n        \"-y\",\n"
              "        \"@modelcontextprotocol/server-git\"\n      ],\n      \"command\": \"npx\"\n    }\n  }\n}");
    EXPECT_EQ(mode_of(settings_file(home)), 0600);
  }
}

TEST(McpConfigStartup, AnUnreadableFileIsKeptAndCopiedAsideBeforeTheFirstSave) {
  const std::string cases[] = {
      "{not json",
      R"({"servers":[{"id":"a","name":"A","command":"npx","permissions":{"allowed_agents":[]}}]})",
      R"({"servers":[{"id":"a","name":"A","command":"npx","permissions":{"system_wide":false,"allowed_agents":["coder"]}}]})",
      R"({"servers":[{"id":"a","name":"A"}]})",
      R"({"servers":[{"id":"a","id":"b","name":"A","command":"npx"}]})",
      R"({"servers":[{"id":"a","name":"A","command":"npx","connection_status":{"status":"sleeping"}}]})",
      R"({"servers":[]} x)",
  };
  for (const auto& text : cases) {
    TestHome home;
    write_file(config_file(home), text);
    show_logs();
    LogCapture logs;
    auto shared = mcp::init_mcp_config();
    EXPECT_EQ(ids(shared->read()->servers), kDefaultIds) << text;
    EXPECT_TRUE(logs.contains("Failed to load MCP config from ~/.corvanta/mcp_config.json: ")) << text;
    EXPECT_TRUE(logs.contains(". Using default servers.")) << text;
    EXPECT_EQ(read_file(config_file(home)), text);
    EXPECT_TRUE(fs::exists(settings_file(home)));

    auto state = shared->write();
    mcp::save_mcp_config(*state);
    const fs::path backup = config_file(home).string() + ".bak";
    EXPECT_EQ(read_file(backup), text);
    EXPECT_EQ(mode_of(backup), 0600);
    EXPECT_EQ(ids(mcp::mcp_config_from_json_text(read_file(config_file(home))).servers), kDefaultIds);
    // only the first save keeps a copy
    write_file(backup, "older");
    mcp::save_mcp_config(*state);
    EXPECT_EQ(read_file(backup), "older");
  }
}

TEST(McpConfigFile, AbsentKeysReadAsANewServerAndEveryKeyIsWritten) {
  const auto config = mcp::mcp_config_from_json_text(
      R"({"servers":[{"id":"a","name":"A","command":"npx","extra":1},)"
      R"({"id":"b","name":"B","command":"node","args":["x"],"env":{"K":"1","K":"2"},)"
      R"("permissions":{"system_wide":true,"allowed_agents":["Tester","Orchestrator"]},)"
      R"("connection_status":{"status":"connected","pid":4242},"last_check":"2026-01-02T03:04:05.250+01:00","project_id":"p"},)"
      R"({"id":"c","name":"C","command":"uvx","connection_status":{"message":"boom","status":"error"}}]})");
  ASSERT_EQ(config.servers.size(), 3U);
  const auto& a = config.servers[0];
  EXPECT_EQ(a, mcp::new_mcp_server("a", "A", "npx"));
  const auto& b = config.servers[1];
  EXPECT_EQ(b.env.at("K"), "2");
  EXPECT_EQ(b.connection_status.state, mcp::McpConnectionStatus::State::connected);
  EXPECT_EQ(b.connection_status.pid, 4242U);
  EXPECT_EQ(config.servers[2].connection_status.message, "boom");
  EXPECT_EQ(mcp::mcp_config_to_json_text(config.servers),
            R"({
  "servers": [
    {
      "id": "a",
      "name": "A",
      "command": "npx",
      "args": [],
      "env": {},
      "permissions": {
        "system_wide": false,
        "allowed_agents": [],
        "allowed_tools": [],
        "blocked_tools": []
      },
      "connection_status": {
        "status": "disconnected"
      },
      "last_check": null,
      "project_id": null
    },
    {
      "id": "b",
      "name": "B",
      "command": "node",
      "args": [
        "x"
      ],
      "env": {
        "K": "2"
      },
      "permissions": {
        "system_wide": true,
        "allowed_agents": [
          "Tester",
          "Orchestrator"
        ],
        "allowed_tools": [],
        "blocked_tools": []
      },
      "connection_status": {
        "status": "connected",
        "pid": 4242
      },
      "last_check": "2026-01-02T02:04:05.250Z",
      "project_id": "p"
    },
    {
      "id": "c",
      "name": "C",
      "command": "uvx",
      "args": [],
      "env": {},
      "permissions": {
        "system_wide": false,
        "allowed_agents": [],
        "allowed_tools": [],
        "blocked_tools": []
      },
      "connection_status": {
        "status": "error",
        "message": "boom"
      },
      "last_check": null,
      "project_id": null
    }
  ]
})");
}

struct SettingsCase {
  const char* name;
  std::optional<std::string> before;
  std::string after;  // compact, keys sorted
};

TEST(McpSettingsSync, KeepsWhatTheCliOwnsAndRewritesSorted) {
  const std::string fs_entry =
      R"("filesystem":{"args":["-y","@modelcontextprotocol/server-filesystem","/tmp"],"command":"npx"})";
  const std::string git_entry = R"("git":{"args":["-y","@modelcontextprotocol/server-git"],"command":"npx"})";
  const SettingsCase cases[] = {
      {"no file", std::nullopt, "{\"mcpServers\":{" + fs_entry + "," + git_entry + "}}"},
      {"null", "null", "{\"mcpServers\":{" + fs_entry + "," + git_entry + "}}"},
      {"other keys", R"({"zeta":{"b":1,"a":[2.5,{"y":1,"x":2}]},"alpha":true})",
       R"({"alpha":true,"mcpServers":{)" + fs_entry + "," + git_entry + R"(},"zeta":{"a":[2.5,{"x":2,"y":1}],"b":1}})"},
      {"array mcpServers", R"({"mcpServers":[1]})", "{\"mcpServers\":{" + fs_entry + "," + git_entry + "}}"},
      {"user entries", R"({"mcpServers":{"mine":{"command":"x"},"git":{"command":"old","extra":1}}})",
       "{\"mcpServers\":{" + fs_entry + "," + git_entry + R"(,"mine":{"command":"x"}}})"},
  };
  for (const auto& c : cases) {
    TestHome home;
    if (c.before) write_file(settings_file(home), *c.before);
    mcp::sync_claude_settings(mcp::default_mcp_servers());
    const std::string text = read_file(settings_file(home));
    EXPECT_EQ(json::to_string(*json::parse(text)), c.after) << c.name;
    EXPECT_EQ(json::pretty_text(c.after), text) << c.name;
  }
}

// Each start syncs: a file that already holds what the sync would write is
// not written again (the atomic writer would put a new file in its place).
TEST(McpSettingsSync, AnUnchangedFileIsNotWrittenAgain) {
  TestHome home;
  mcp::sync_claude_settings(mcp::default_mcp_servers());
  struct stat before {};
  ASSERT_EQ(::stat(settings_file(home).c_str(), &before), 0);
  mcp::sync_claude_settings(mcp::default_mcp_servers());
  struct stat after {};
  ASSERT_EQ(::stat(settings_file(home).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // a change is still written
  auto servers = mcp::default_mcp_servers();
  servers.push_back(mcp::new_mcp_server("two", "Two", "node"));
  mcp::sync_claude_settings(servers);
  ASSERT_EQ(::stat(settings_file(home).c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
}

TEST(McpSettingsSync, ASettingsFileThatIsNoObjectStaysUntouched) {
  for (const std::string before : {"[1,2]", "{oops", "\"text\"", "42"}) {
    TestHome home;
    write_file(settings_file(home), before);
    EXPECT_THROW(mcp::sync_claude_settings(mcp::default_mcp_servers()), mcp::Error) << before;
    EXPECT_EQ(read_file(settings_file(home)), before);
  }
}

TEST(McpSettingsSync, EnvironmentsLaterDuplicatesAndRemovedEntries) {
  TestHome home;
  auto servers = mcp::default_mcp_servers();
  servers[2].env["FIRECRAWL_API_KEY"] = "fc-1";
  auto two = mcp::new_mcp_server("two", "Two", "node");
  two.env = {{"A", "1"}, {"B", ""}};
  servers.push_back(two);
  auto later = mcp::new_mcp_server("two", "Two again", "bun");
  later.args = {"x"};
  mcp::sync_claude_settings(servers);
  auto doc = *json::parse(read_file(settings_file(home)));
  const json::Value* entries = doc.find("mcpServers");
  EXPECT_EQ(json::to_string(*entries->find("firecrawl")),
            R"({"args":["-y","firecrawl-mcp"],"command":"npx","env":{"FIRECRAWL_API_KEY":"fc-1"}})");
  EXPECT_EQ(json::to_string(*entries->find("two")), R"({"args":[],"command":"node","env":{"A":"1"}})");
  servers.push_back(later);
  mcp::sync_claude_settings(servers);
  doc = *json::parse(read_file(settings_file(home)));
  EXPECT_EQ(json::to_string(*doc.find("mcpServers")->find("two")), R"({"args":["x"],"command":"bun"})");

  // uninstalling: the daemon's own entry goes, one the user edited stays
  write_file(
      settings_file(home),
      R"({"mcpServers":{"two":{"args":["x"],"command":"bun"},"git":{"args":["-y","@modelcontextprotocol/server-git","--mine"],"command":"npx"}}})");
  std::vector<mcp::McpServer> rest(servers.begin(), servers.begin() + 1);
  mcp::sync_claude_settings(rest, {later, servers[1]});
  doc = *json::parse(read_file(settings_file(home)));
  EXPECT_EQ(doc.find("mcpServers")->find("two"), nullptr);
  ASSERT_NE(doc.find("mcpServers")->find("git"), nullptr);
}

}  // namespace
