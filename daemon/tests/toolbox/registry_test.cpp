// The toolbox registry on real files.

#include <gtest/gtest.h>

#include <thread>

#include "corvanta/json/parse.h"
#include "corvanta/testkit/log_capture.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/testkit/pattern.h"
#include "toolbox/registry.h"

namespace tb = corvanta::daemon::toolbox;
namespace fs = std::filesystem;
using corvanta::testkit::LogCapture;
using corvanta::testkit::read_file;
using corvanta::testkit::TempDir;
using corvanta::testkit::write_file;

namespace {

const char* kEntry = R"({"id":"mine","name":"Mine","category":"git","description":"my tool",)"
                     R"("executor":{"server_id":"s","tool_name":"t","type":"mcp"},"enabled":true,"built_in":false,)"
                     R"("scope":"project","created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"})";

std::vector<std::string> ids(const std::vector<tb::ToolSummary>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.id);
  return out;
}

TEST(ToolboxRegistry, FileVariantsAtStartUp) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::size_t custom;
    const char* log;  // a line that must be there, or nullptr for none
  };
  const Case cases[] = {
      {"no file", std::nullopt, 0, nullptr},
      {"empty list", R"({"custom_tools":[]})", 0, "Loaded 0 custom toolbox entries from disk"},
      {"one entry", std::string(R"({"custom_tools":[)") + kEntry + "]}", 1, "Loaded 1 custom toolbox entries from disk"},
      {"empty object", "{}", 0, "Failed to parse toolbox registry: missing field `custom_tools`"},
      {"no scope",
       R"({"custom_tools":[{"id":"x","name":"X","category":"c","description":"d","executor":{"type":"bash","command":"ls"},"enabled":true,"built_in":false,"created_at":"t","updated_at":"t"}]})",
       0, "Failed to parse toolbox registry: missing field `scope`"},
      {"shell executor",
       R"({"custom_tools":[{"id":"x","name":"X","category":"c","description":"d","executor":{"type":"shell","command":"ls"},"enabled":true,"built_in":false,"scope":"global","created_at":"t","updated_at":"t"}]})",
       0, "Failed to parse toolbox registry: unknown variant `shell`"},
      {"empty file", "", 0, "Failed to parse toolbox registry: "},
      {"not JSON", "{x", 0, "Failed to parse toolbox registry: "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path file = dir / "corvanta" / "toolbox_registry.json";
    if (c.file) write_file(file, *c.file);
    LogCapture logs;
    auto registry = tb::load_registry(file);
    const auto list = registry->list_tools();
    EXPECT_EQ(list.size(), 15U + c.custom) << c.name;
    EXPECT_EQ(list.front().id, "read-file");
    EXPECT_EQ(list[14].id, "bundle-size");
    if (c.log) {
      EXPECT_TRUE(logs.contains(c.log)) << c.name << "\n" << logs.text();
    } else {
      EXPECT_TRUE(logs.lines().empty()) << c.name << "\n" << logs.text();
    }
    // loading never writes; a file that does not load is kept aside whole,
    // so that the next save cannot replace it
    if (c.file) {
      std::vector<fs::path> aside;
      for (const auto& e : fs::directory_iterator(file.parent_path())) {
        if (e.path().filename().string().rfind("toolbox_registry.json.bak.", 0) == 0) aside.push_back(e.path());
      }
      const bool broken = c.log != nullptr && std::string_view(c.log).starts_with("Failed to");
      ASSERT_EQ(aside.size(), broken ? 1U : 0U) << c.name;
      EXPECT_EQ(read_file(broken ? aside[0] : file), *c.file) << c.name;
      EXPECT_EQ(fs::exists(file), !broken) << c.name;
    }
  }
}

TEST(ToolboxRegistry, SwitchingApprovingAndSaving) {
  TempDir dir;
  const fs::path file = dir / "corvanta" / "toolbox_registry.json";
  write_file(file, std::string(R"({"custom_tools":[)") + kEntry + "]}");
  auto registry = tb::load_registry(file);
  const std::string before = read_file(file);

  // built-in and unknown ids change and save nothing
  registry->set_tool_enabled("read-file", false);
  registry->set_tool_enabled("nope", false);
  EXPECT_TRUE(registry->get_tool("read-file")->enabled);
  EXPECT_EQ(read_file(file), before);

  registry->set_tool_enabled("mine", false);
  EXPECT_FALSE(registry->get_tool("mine")->enabled);
  auto saved = *corvanta::json::parse(read_file(file));
  EXPECT_FALSE(saved.find("custom_tools")->as_array()[0].find("enabled")->as_bool());

  EXPECT_THROW(registry->approve_draft("d1"), tb::Error);
  EXPECT_THROW(registry->reject_draft("d1"), tb::Error);
  registry->add_draft(
      tb::ToolboxDraft{"d1", "Draft", "misc", "a draft", tb::bash_executor("echo hi"), "agent", "s1", "t"});
  registry->add_draft(
      tb::ToolboxDraft{"d2", "Other", "misc", "other", tb::mcp_executor("srv", "tool"), "agent", "s1", "t"});
  EXPECT_THROW(registry->approve_draft("D1"), tb::Error);
  const std::string id = registry->approve_draft("d1");
  EXPECT_TRUE(corvanta::testkit::full_match(id, "custom-[0-9a-f]+")) << id;
  const auto entry = registry->get_tool(id);
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->built_in);
  EXPECT_TRUE(entry->enabled);
  EXPECT_EQ(entry->scope, tb::ToolScope::Global);
  EXPECT_EQ(entry->executor, tb::bash_executor("echo hi"));
  EXPECT_TRUE(corvanta::testkit::full_match(entry->created_at, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"));
  EXPECT_EQ(corvanta::json::parse(read_file(file))->find("custom_tools")->as_array().size(), 2U);
  registry->reject_draft("d2");
  EXPECT_TRUE(registry->list_drafts().empty());
  EXPECT_THROW(registry->approve_draft("d1"), tb::Error);

  // the file holds the custom entries only, in field order, executor tag first
  EXPECT_NE(read_file(file).find("\"executor\": {\n        \"type\": \"mcp\",\n        \"server_id\": \"s\""),
            std::string::npos);
  EXPECT_EQ(read_file(file).back(), '}');
  EXPECT_EQ(ids(registry->list_tools()).size(), 17U);
}

TEST(ToolboxRegistry, ABuiltinIdAlsoUsedByACustomEntry) {
  TempDir dir;
  const fs::path file = dir / "toolbox_registry.json";
  std::string shadow = kEntry;
  shadow.replace(shadow.find("\"mine\""), 6, "\"lint\"");
  write_file(file, R"({"custom_tools":[)" + shadow + "]}");
  auto registry = tb::load_registry(file);
  EXPECT_TRUE(registry->get_tool("lint")->built_in);
  registry->set_tool_enabled("lint", false);
  EXPECT_TRUE(registry->get_tool("lint")->enabled);
  EXPECT_FALSE(registry->list_tools().back().enabled);
}

TEST(ToolboxRegistry, ConcurrentTogglesLeaveOneWholeFile) {
  // 8 threads, 1,000 switches between them
  TempDir dir;
  const fs::path file = dir / "toolbox_registry.json";
  write_file(file, std::string(R"({"custom_tools":[)") + kEntry + "]}");
  auto registry = tb::load_registry(file);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 125; ++i) registry->set_tool_enabled("mine", (i + t) % 2 == 0);
    });
  }
  for (auto& th : threads) th.join();
  auto doc = corvanta::json::parse(read_file(file));
  ASSERT_TRUE(doc) << read_file(file);
  const bool last = registry->get_tool("mine")->enabled;
  EXPECT_EQ(doc->find("custom_tools")->as_array()[0].find("enabled")->as_bool(), last);
  // no temporary file is left behind
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1U);
}

TEST(ToolboxRegistry, TimestampsAreWholeSecondsInUtc) {
  EXPECT_TRUE(corvanta::testkit::full_match(tb::utc_timestamp_now(), R"(20\d\d-\d\d-\d\dT\d\d:\d\d:\d\dZ)"));
}

}  // namespace
