#include <gtest/gtest.h>

#include "corvanta/agent/chat_orchestrator/cli_tools.h"
#include "corvanta/agent/chat_orchestrator/run_state.h"

namespace corvanta::agent::chat_orchestrator {
namespace {

using executors::ExecutorType;

TEST(OrchestratorPolicy, RunStateOfAConfiguration) {
  OrchestratorConfig config;
  RunState state = RunState::for_config(config);
  EXPECT_EQ(state.working_dir, ".");
  EXPECT_FALSE(state.task_id);
  EXPECT_FALSE(state.allow_file_writes);
  EXPECT_FALSE(state.allow_bash);
  EXPECT_TRUE(state.must_create_task_first && state.must_use_registered_agents && state.must_use_sub_agents);
  config.working_dir = "/p";
  config.task_id = "t1";
  state = RunState::for_config(config);
  EXPECT_EQ(state.working_dir, "/p");
  EXPECT_EQ(state.task_id, "t1");
}

TEST(OrchestratorPolicy, RefusalTexts) {
  RunState state;
  const std::string flags_on =
      "\nTask ID: NONE\nPolicy: must_create_task_first=true, must_use_sub_agents=true, "
      "must_use_registered_agents=true";
  EXPECT_EQ(check_orchestrator_policy(state, PolicyAction::file_write("/x")),
            "ORCHESTRATOR_POLICY_VIOLATION: Orchestrator policy forbids direct file writes" + flags_on);
  EXPECT_EQ(check_orchestrator_policy(state, PolicyAction::bash_command("ls")),
            "ORCHESTRATOR_POLICY_VIOLATION: Orchestrator policy forbids direct bash execution" + flags_on);
  EXPECT_EQ(check_orchestrator_policy(state, PolicyAction::task_execution()),
            "ORCHESTRATOR_POLICY_VIOLATION: Orchestrator policy requires task creation before execution" + flags_on);

  state.allow_file_writes = state.allow_bash = true;
  state.task_id = "t9";
  state.must_create_task_first = false;
  auto write = check_orchestrator_policy(state, PolicyAction::file_write("/x"));
  ASSERT_TRUE(write);
  EXPECT_EQ(*write,
            "ORCHESTRATOR_POLICY_VIOLATION: Orchestrator policy requires using sub-agents for file operations\n"
            "Task ID: t9\nPolicy: must_create_task_first=false, must_use_sub_agents=true, "
            "must_use_registered_agents=true");
  EXPECT_NE(check_orchestrator_policy(state, PolicyAction::bash_command("ls"))->find("sub-agents for bash"),
            std::string::npos);
  EXPECT_FALSE(check_orchestrator_policy(state, PolicyAction::task_execution()));
  state.must_use_sub_agents = false;
  EXPECT_FALSE(check_orchestrator_policy(state, PolicyAction::file_write("/x")));
  EXPECT_FALSE(check_orchestrator_policy(state, PolicyAction::bash_command("ls")));
}

TEST(OrchestratorPolicy, BlockedList) {
  const auto names = orchestrator_blocked_tools();
  ASSERT_EQ(names.size(), 25u);
  EXPECT_EQ(names.front(), "edit_file");
  EXPECT_EQ(names.back(), "canvas_delete_node");
  EXPECT_TRUE(is_orchestrator_blocked("grep"));
  EXPECT_FALSE(is_orchestrator_blocked("Grep"));
  EXPECT_FALSE(is_orchestrator_blocked("task_create"));
}

// A run that edits files itself (a chat turn) calls the file tools and
// writes without a task, while commands and the front-end tools stay with
// sub-agents; without the write permission the file tools stay blocked.
TEST(OrchestratorPolicy, ARunThatEditsFilesItself) {
  RunState chat;
  chat.allow_file_writes = true;
  chat.edits_files_itself = true;
  RunState no_writes = chat;
  no_writes.allow_file_writes = false;
  RunState plain;
  struct Case {
    const char* tool;
    bool chat_blocked, no_writes_blocked, plain_blocked;
  };
  for (const Case& c : std::vector<Case>{{"write_file", false, true, true},
                                         {"edit_file", false, true, true},
                                         {"read_file", false, true, true},
                                         {"grep", false, true, true},
                                         {"bash", true, true, true},
                                         {"canvas_add_node", true, true, true},
                                         {"run_workflow", true, true, true},
                                         {"task_create", false, false, false}}) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(blocked_for(chat, c.tool), c.chat_blocked);
    EXPECT_EQ(blocked_for(no_writes, c.tool), c.no_writes_blocked);
    EXPECT_EQ(blocked_for(plain, c.tool), c.plain_blocked);
  }
  EXPECT_EQ(check_orchestrator_policy(chat, PolicyAction::file_write("a.txt")), std::nullopt);
  EXPECT_NE(check_orchestrator_policy(chat, PolicyAction::bash_command("ls")), std::nullopt);
  ASSERT_TRUE(check_orchestrator_policy(no_writes, PolicyAction::file_write("a.txt")));
  EXPECT_NE(check_orchestrator_policy(no_writes, PolicyAction::file_write("a.txt"))->find("forbids direct file writes"),
            std::string::npos);
}

TEST(OrchestratorPolicy, EngineNames) {
  const std::vector<std::pair<std::string, std::optional<ExecutorType>>> cases = {
      {"Claude CLI", ExecutorType::ClaudeCli},
      {"anthropic", ExecutorType::ClaudeCli},
      {"ANTHROPIC-API", ExecutorType::AnthropicApi},
      {" claude", std::nullopt},
      {"gateway", std::nullopt},
      {"local", ExecutorType::Ollama},
      {"Together AI", ExecutorType::TogetherAi},
      {"grok", ExecutorType::Xai},
      {"zhipuai", ExecutorType::Glm},
      {"mini-max", ExecutorType::MiniMax},
      {"gpt", ExecutorType::OpenAi},
      {"openai-compatible", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(executor_type_from_name(name), type) << name;
}

TEST(OrchestratorPolicy, AgentRoleNames) {
  EXPECT_EQ(agent_role_name(AgentRole::Reviewer), "Reviewer");
  EXPECT_EQ(agent_role_from_name("Planner"), AgentRole::Planner);
  EXPECT_FALSE(agent_role_from_name("orchestrator"));
}

TEST(CliTools, OrchestratorNamesBecomeTheCliNames) {
  EXPECT_EQ(cli_tool_names({"bash", "write_file", "edit_file", "create_file", "execute_command", "shell", "read_file",
                            "glob", "grep", "list_dir", "web_fetch", "web_search", "spawn_agent", "task"}),
            (std::vector<std::string>{"Bash", "Write", "Edit", "NotebookEdit", "Read", "Glob", "Grep", "LS", "WebFetch",
                                      "WebSearch", "Task", "Agent"}));
  EXPECT_EQ(cli_tool_names({"mcp__github__search", "Bash(git log:*)", "Read", "task_create", "canvas_add_node", "Bash",
                            "bash", "Bash(oops"}),
            (std::vector<std::string>{"mcp__github__search", "Bash(git log:*)", "Read", "Bash"}));
  // the orchestrator's whole blocked list leaves none of the CLI's file and shell tools offered
  const auto blocked = cli_tool_names(orchestrator_blocked_tools());
  for (const char* tool : {"Bash", "Edit", "Write", "Read", "Glob", "Grep", "WebFetch", "WebSearch", "LS"}) {
    EXPECT_NE(std::find(blocked.begin(), blocked.end(), tool), blocked.end()) << tool;
  }
}

TEST(CliTools, SessionIds) {
  EXPECT_EQ(cli_session_id("s1"), "3e16ce0e-abb7-5de8-a584-dde69f923777");
  EXPECT_EQ(cli_session_id("s1"), cli_session_id("s1"));
  EXPECT_NE(cli_session_id("worker-coder-t1"), cli_session_id("worker-coder-t2"));
  EXPECT_EQ(cli_session_id("1B4E28BA-2fa1-41d2-883f-0016d3cca427"), "1B4E28BA-2fa1-41d2-883f-0016d3cca427");
  const std::string short_one = cli_session_id("1b4e28ba-2fa1-41d2-883f-0016d3cca42");
  ASSERT_EQ(short_one.size(), 36u);
  EXPECT_EQ(short_one[14], '5');
}

}  // namespace
}  // namespace corvanta::agent::chat_orchestrator
