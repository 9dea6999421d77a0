// The toolbox, slash-command, hook and event-log requests through the real
// daemon over a real WebSocket.

#include <gtest/gtest.h>

#include <algorithm>

#include "corvanta/database/state_database.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/prompts.h"
#include "corvanta/protocol/toolbox.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/daemon.h"

#include "daemon_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace protocol = corvanta::protocol;
namespace json = corvanta::json;
using corvanta::daemon::handlers::testing::answer;
using corvanta::daemon::handlers::testing::DaemonTest;
using corvanta::testkit::Daemon;
using corvanta::testkit::read_file;
using corvanta::testkit::TempDir;
using corvanta::testkit::write_file;

const char* kCustom = R"({"custom_tools":[{"id":"mine","name":"My Checker","category":"Git","description":"checks",)"
                      R"("executor":{"tool_name":"t","type":"mcp","server_id":"s"},"enabled":true,"built_in":false,)"
                      R"("scope":"project","created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"}]})";

class ToolboxDaemon : public DaemonTest {
 protected:
  TempDir xdg_;
  TempDir project_;

  void SetUp() override {
    write_file(xdg_ / "corvanta" / "toolbox_registry.json", kCustom);
    const std::string registry = fmt::format(
        R"({{"version":"1.0.0","projects":{{"p1":{{"id":"p1","name":"P","path":"{}","created_at":"2026-01-01T00:00:00Z","last_opened":"2026-01-01T00:00:00Z"}}}}}})",
        project_.path().string());
    Daemon::Options options;
    options.env["XDG_CONFIG_HOME"] = xdg_.path().string();
    use(Daemon::with_home_files({{".corvanta/project_registry.json", registry}}, options));
  }

  std::vector<std::string> plugin_ids(const std::string& kind, const std::string& data = "") {
    std::vector<std::string> out;
    const auto r = call(kind, data);
    for (const auto& p : r.get_if<protocol::ToolboxCatalogData>()->plugins) out.push_back(p.find("id")->as_string());
    return out;
  }
};

TEST_F(ToolboxDaemon, ToolsCatalogueAndSearch) {
  const auto list = call("ToolboxListTools");
  const auto& tools = list.get_if<protocol::ToolboxToolListData>()->tools;
  ASSERT_EQ(tools.size(), 16U);
  EXPECT_EQ(tools[0].id, "read-file");
  EXPECT_EQ(tools[15].id, "mine");
  EXPECT_EQ(tools[15].scope, protocol::ToolScope::Project);

  const auto detail = call("ToolboxGetTool", R"({"tool_id":"mine"})");
  ASSERT_NE(detail.get_if<protocol::ToolboxToolDetailData>(), nullptr) << answer(detail);
  // written with its tag first, whatever the order in the file
  const std::string frame =
      *protocol::write_ws_message(d_->request(*ws_, "detail", "ToolboxGetTool", R"({"tool_id":"mine"})"));
  EXPECT_NE(frame.find(R"("executor":{"type":"mcp","server_id":"s","tool_name":"t"},"enabled":true)"), std::string::npos)
      << frame;
  EXPECT_EQ(answer(call("ToolboxGetTool", R"({"tool_id":"nope"})")), "404 Tool 'nope' not found");

  // the plugins objects list their keys in byte order
  const auto catalogue = call("GetToolboxCatalog");
  const auto& plugins = catalogue.get_if<protocol::ToolboxCatalogData>()->plugins;
  ASSERT_EQ(plugins.size(), 16U);
  EXPECT_EQ(
      json::to_string(plugins[0]),
      R"({"built_in":true,"category":"file-ops","description":"Print file contents to stdout","enabled":true,"id":"read-file","name":"Read File","scope":"global"})");

  EXPECT_EQ(plugin_ids("SearchToolbox", R"({"query":"GIT"})"),
            (std::vector<std::string>{"git-status", "git-diff", "git-log"}));
  EXPECT_EQ(plugin_ids("SearchToolbox", R"({"query":"GIT","category":"git"})"),
            (std::vector<std::string>{"git-status", "git-diff", "git-log"}));
  EXPECT_TRUE(plugin_ids("SearchToolbox", R"({"query":"GIT","category":"Git "})").empty());
  EXPECT_EQ(plugin_ids("SearchToolbox", R"({"query":"Check"})"),
            (std::vector<std::string>{"build-check", "cargo-check", "format-check", "mine"}));
  EXPECT_EQ(plugin_ids("SearchToolbox", R"({"query":"","category":"security"})"),
            (std::vector<std::string>{"npm-audit", "cargo-audit"}));
  EXPECT_EQ(plugin_ids("SearchToolbox", R"({"query":""})").size(), 16U);
}

TEST_F(ToolboxDaemon, SwitchingDraftsAndPlugins) {
  const fs::path file = xdg_ / "corvanta" / "toolbox_registry.json";
  auto r = call("ToolboxSetEnabled", R"({"tool_id":"read-file","enabled":false})");
  EXPECT_EQ(r.kind, protocol::ResponseKind::ToolboxSetEnabledOk);
  EXPECT_FALSE(r.get_if<protocol::ToolIdEnabledData>()->enabled);
  EXPECT_EQ(read_file(file), kCustom);
  r = call("ToggleToolboxPlugin", R"({"plugin_id":"mine","enabled":false})");
  EXPECT_EQ(r.get_if<protocol::ToolIdEnabledData>()->tool_id, "mine");
  EXPECT_EQ(call("GetToolboxCatalog").get_if<protocol::ToolboxCatalogData>()->plugins[15].find("enabled")->as_bool(),
            false);
  EXPECT_NE(read_file(file), kCustom);

  EXPECT_TRUE(call("ToolboxListDrafts").get_if<protocol::ToolboxDraftListData>()->drafts.empty());
  EXPECT_EQ(answer(call("ToolboxApproveDraft", R"({"draft_id":"d1"})")), "400 Draft 'd1' not found");
  EXPECT_EQ(answer(call("ToolboxRejectDraft", R"({"draft_id":"d1","extra":1})")), "400 Draft 'd1' not found");

  EXPECT_EQ(answer(call("InstallToolboxPlugin", R"({"plugin_id":"x","config":{"a":"b"},"scope":"global"})")),
            "Ok Plugin x install queued");
  EXPECT_EQ(answer(call("UninstallToolboxPlugin", R"({"plugin_id":"x"})")), "Ok Plugin x uninstalled");
  EXPECT_EQ(answer(call("UpdateToolboxPluginConfig", R"({"plugin_id":"x","config":{}})")), "Ok Plugin x config updated");
  EXPECT_EQ(call("GetToolboxCatalog").get_if<protocol::ToolboxCatalogData>()->plugins.size(), 16U);
}

// The toolbox's plugins and the daemon's plugin registry are two lists:
// an install in either is seen in that one only.
TEST_F(ToolboxDaemon, ToolboxPluginsAndThePluginRegistryShareNothing) {
  EXPECT_EQ(answer(call("InstallToolboxPlugin", R"({"plugin_id":"x","config":{},"scope":"global"})")),
            "Ok Plugin x install queued");
  EXPECT_TRUE(call("ListPlugins").get_if<protocol::PluginListData>()->plugins.empty());
  EXPECT_EQ(answer(call("GetPlugin", R"({"plugin_id":"x"})")), "404 Plugin 'x' not found");

  const auto installed = call("InstallPlugin", R"({"source":"mine","source_type":"local"})");
  ASSERT_EQ(installed.kind, protocol::ResponseKind::PluginInstalled) << answer(installed);
  const std::string id = installed.get_if<protocol::PluginIdData>()->plugin_id;
  const auto tools = call("ToolboxListTools");
  for (const auto& t : tools.get_if<protocol::ToolboxToolListData>()->tools) EXPECT_NE(t.id, id);
  EXPECT_EQ(call("ToolboxListTools").get_if<protocol::ToolboxToolListData>()->tools.size(), 16U);
  const auto catalogue = plugin_ids("GetToolboxCatalog");
  EXPECT_EQ(catalogue.size(), 16U);
  EXPECT_EQ(std::count(catalogue.begin(), catalogue.end(), id), 0);
  EXPECT_EQ(call("ListPlugins").get_if<protocol::PluginListData>()->plugins.size(), 1U);
}

TEST_F(ToolboxDaemon, SlashCommandsHooksAndTheEventLog) {
  write_file(project_ / ".corvanta" / "commands" / "plan.md", "Do X\n");
  auto r = call("ListSlashCommands", R"({"project_id":"p1"})");
  const auto& listed = r.get_if<protocol::SlashCommandListData>()->commands;
  ASSERT_EQ(listed.size(), 4U);
  EXPECT_EQ(listed[1].name, "plan");
  EXPECT_EQ(listed[1].source, "project");
  EXPECT_EQ(
      call("ListSlashCommands", R"({"project_id":"unknown"})").get_if<protocol::SlashCommandListData>()->commands[1].source,
      "builtin");
  const auto run = call("RunSlashCommand", R"({"command":"plan","args":"ignored","project_id":"p1"})");
  EXPECT_EQ(run.get_if<protocol::SlashCommandResultData>()->output, "Do X");
  EXPECT_EQ(call("ExecuteSlashCommand", R"({"project_id":"p1","command":"plan"})")
                .get_if<protocol::SlashCommandResultData>()
                ->output,
            "Do X");
  EXPECT_EQ(answer(call("ExecuteSlashCommand", R"({"command":"nope"})")), "404 Unknown command: /nope");

  const std::string path = project_.path().string();
  r = call("ToggleHook", fmt::format(R"({{"project_path":"{}","name":"a.sh","enabled":false}})", path));
  EXPECT_EQ(r.get_if<protocol::HookToggledData>()->name, "a.sh");
  write_file(project_ / ".corvanta/hooks/pre-tool-use/a.sh", "");
  r = call("ListHooks", fmt::format(R"({{"project_path":"{}"}})", path));
  ASSERT_EQ(r.get_if<protocol::HookListData>()->hooks.size(), 1U);
  EXPECT_FALSE(r.get_if<protocol::HookListData>()->hooks[0].enabled);

  {
    auto db = corvanta::database::open(xdg_ / "corvanta" / "state.db");
    db->ensure_chat_session("s1");
    for (int i = 1; i <= 3; ++i) {
      corvanta::database::ChatMessageRow row;
      row.session_id = "s1";
      row.message_id = i;
      row.sender = i == 2 ? "assistant" : "user";
      row.content = fmt::format("m{}", i);
      row.created_at = "2026-01-01T00:00:00Z";
      db->insert_chat_message(row);
    }
  }
  r = call("GetEventLog", R"({"session_id":"s1","filter":{"role":"user"},"limit":1})");
  const auto* log = r.get_if<protocol::EventLogResultData>();
  ASSERT_NE(log, nullptr) << answer(r);
  EXPECT_EQ(log->total, 2U);
  EXPECT_TRUE(log->has_more);
  EXPECT_EQ(json::to_string(log->events[0]),
            R"({"content":"m1","id":1,"role":"user","session_id":"s1","timestamp":"2026-01-01T00:00:00Z"})");
  EXPECT_EQ(call("GetEventLog", R"({"session_id":"nobody"})").get_if<protocol::EventLogResultData>()->total, 0U);
}

TEST_F(ToolboxDaemon, HooksAreSwitchedOnlyInARegisteredProject) {
  TempDir other;
  fs::create_directories(project_ / "sub");
  fs::create_symlink(project_.path(), other / "link-to-project");
  struct Case {
    fs::path folder;
    bool registered;
  };
  const Case cases[] = {
      {project_.path(), true},
      {project_.path().string() + "/", true},
      {other / "link-to-project", true},  // the same folder through a link
      {other.path(), false},
      {project_ / "sub", false},
      {other / "missing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string());
    std::string path_json;
    json::write_string(path_json, c.folder.string());
    const auto r = call("ToggleHook", R"({"project_path":)" + path_json + R"(,"name":"a.sh","enabled":false})");
    if (c.registered) {
      EXPECT_EQ(answer(r), "HookToggled");
      EXPECT_EQ(read_file(project_ / ".corvanta/hooks/.disabled"), "a.sh\n");
    } else {
      EXPECT_EQ(answer(r), "404 Project not found: " + c.folder.string() + ". Please re-open the project.");
      EXPECT_FALSE(fs::exists(c.folder / ".corvanta"));
    }
  }
}

}  // namespace
