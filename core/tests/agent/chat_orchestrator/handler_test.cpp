#include <gtest/gtest.h>

#include "corvanta/agent/chat_orchestrator/security.h"
#include "tool_fixture.h"

namespace corvanta::agent::chat_orchestrator {
namespace {

using testing::make_call;

class ToolHandler : public testing::ToolTest {};

TEST_F(ToolHandler, BlockedListComesBeforeArguments) {
  state_.must_use_sub_agents = true;
  auto r = result(make_call("read_file"));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error,
            "BLOCKED: The orchestrator cannot use 'read_file' directly. Create a task with `task_create` and spawn a "
            "sub-agent with `spawn_agent` to do this work.");
  EXPECT_EQ(result(make_call("shell")).error->rfind("BLOCKED: ", 0), 0u);
}

TEST_F(ToolHandler, UnknownNames) {
  // "agent" is one letter short of the delegation prefix "agent_"
  for (const char* name :
       {"shell", "Bash", "agent", "Agent_x", "create_file", "list_registered_agents", "list_tasks", ""}) {
    auto r = result(make_call(name));
    EXPECT_FALSE(r.success) << name;
    EXPECT_EQ(r.error, std::string("Unknown tool: ") + name);
  }
}

TEST_F(ToolHandler, OutputLimitsPerTool) {
  using tool_executor::truncate_tool_output;
  const std::string exact(30000, 'x');
  EXPECT_EQ(truncate_tool_output("bash", exact), exact);
  EXPECT_EQ(truncate_tool_output("bash", exact + "y"),
            exact + "\n\n[output truncated — 30001 chars total, showing first 30000]");
  // byte 10000 inside a two-byte character: the cut moves before it
  const std::string wide = std::string(9999, 'a') + "é" + "tail";
  EXPECT_EQ(truncate_tool_output("list_dir", wide),
            std::string(9999, 'a') + "\n\n[output truncated — 10005 chars total, showing first 9999]");
  EXPECT_EQ(truncate_tool_output("read_file", wide), wide);
  // through the handler: list_dir is cut, the error text never is
  for (int i = 0; i < 400; ++i) testing::write(project() / ("file-with-a-long-name-" + std::to_string(i)), "");
  auto listed = result(make_call("list_dir")).output;
  EXPECT_NE(listed.find("[output truncated — "), std::string::npos);
}

TEST(Sanitiser, MarkersAndCap) {
  using security::sanitize_tool_output;
  EXPECT_EQ(sanitize_tool_output("Human: hi"), "[FILTERED] hi");
  EXPECT_EQ(sanitize_tool_output("<|user|>a<|user|>SYSTEM:"), "[FILTERED]a[FILTERED][FILTERED]");
  const std::string big = std::string(99999, 'a') + "éz";
  EXPECT_EQ(sanitize_tool_output(big), std::string(99999, 'a') + "...\n[OUTPUT TRUNCATED: 100002 bytes total]");
  EXPECT_EQ(sanitize_tool_output(std::string(100000, 'b')), std::string(100000, 'b'));
}

TEST(ToolArguments, JsonCarriedAsText) {
  ToolArguments args{{"config_json", ""}, {"other", "{"}};
  EXPECT_TRUE(std::holds_alternative<std::monostate>(tool_executor::parse_tool_arguments(args, "config_json")));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(tool_executor::parse_tool_arguments(args, "missing")));
  auto bad = tool_executor::parse_tool_arguments(args, "other");
  ASSERT_TRUE(std::holds_alternative<std::string>(bad));
  EXPECT_EQ(std::get<std::string>(bad).rfind("Invalid JSON for 'other': ", 0), 0u);
  args["config_json"] = "{\"a\":1}";
  auto good = tool_executor::parse_tool_arguments(args, "config_json");
  ASSERT_TRUE(std::holds_alternative<json::Value>(good));
  EXPECT_EQ(std::get<json::Value>(good).find("a")->as_u64(), 1u);
  EXPECT_GT(std::stoll(tool_executor::unix_timestamp_string()), 1700000000);
}

}  // namespace
}  // namespace corvanta::agent::chat_orchestrator
