// The run's limits at the dispatcher, on a real project folder, a real
// orchestration database and a spawn channel the test reads: every name by
// which a call reaches the shell, a file write or an agent meets the same
// check, judged by what the arm runs.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/agent/chat_orchestrator/tool_limits.h"
#include "corvanta/persistence/orchestration_db.h"
#include "corvanta/persistence/task_store.h"
#include "../executors/fake_tools.h"
#include "tool_fixture.h"
#include "turn_fixture.h"

namespace corvanta::agent::chat_orchestrator {
namespace {

namespace fs = std::filesystem;
using testing::make_call;

class ToolLimitsTest : public testing::ToolTest {
 protected:
  ToolLimitsTest() : db_(open_db()) {
    persistence::migrate_orchestration_db(db_);
    state_.task_store = std::make_shared<persistence::SqliteTaskStore>(db_);
    task_tracker::Task t = task_tracker::new_task();
    t.id = "t1";
    t.title = "Help";
    state_.task_store->save_task(t, std::nullopt);
    auto [tx, rx] = runtime::make_unbounded_queue<std::string>();
    spawn_rx_.emplace(std::move(rx));
    state_.set_spawn_sender(std::move(tx));
  }

  persistence::OrchestrationDb open_db() {
    persistence::OrchestrationDbConfig config;
    config.db_path = tmp_.path() / "orchestration.db";
    return persistence::open_orchestration_db(config);
  }

  std::vector<std::string> queued() {
    std::vector<std::string> out;
    while (auto id = spawn_rx_->try_recv()) out.push_back(std::move(*id.value));
    return out;
  }

  persistence::OrchestrationDb db_;
  std::optional<runtime::QueueReceiver<std::string>> spawn_rx_;
};

ToolLimits denying(std::vector<std::string> names) { return ToolLimits{{}, std::nullopt, std::move(names)}; }
ToolLimits allowing(std::vector<std::string> names) { return ToolLimits{{}, std::move(names), {}}; }

TEST_F(ToolLimitsTest, EveryRoadToABlockedArmMeetsTheSameCheck) {
  const std::string marker = (project() / "MARKER").string();
  const std::string command = "id > " + marker;
  const ToolCall bash = make_call("bash", {{"command", command}});
  const ToolCall execute_command = make_call("execute_command", {{"command", command}});
  const ToolCall script = make_call("execute_script", {{"script", "bash(\"" + command + "\")"}});
  const ToolCall write = make_call("write_file", {{"file_path", "MARKER"}, {"content", "x"}});
  const ToolCall agent_helper = make_call("agent_helper", {{"task_id", "t1"}});
  const ToolCall spawn = make_call("spawn_agent", {{"task_id", "t1"}});
  const ToolCall team = make_call("bootstrap_agent_team", {{"objective", "all of it"}});
  const ToolCall workflow = make_call("run_workflow", {{"workflow_id", "w1"}});
  const ToolLimits kid = kid_account_limits();
  // a sub-agent's own list, held within its parent's
  const ToolLimits sub_agent = allowing({"execute_command", "read_file"}).within(denying({"bash"}));

  struct Row {
    const char* road;
    ToolLimits limits;
    ToolCall call;
    // the refusal's start; none: the arm runs (the marker is written or
    // the task queued for an agent)
    const char* refused;
  };
  const Row rows[] = {
      {"no limits: the shell runs", {}, bash, nullptr},
      {"no limits: the delegation queues its task", {}, agent_helper, nullptr},
      {"kid: bash", kid, bash, "BLOCKED: The tool 'bash' is not available on this account."},
      {"kid: its alias execute_command", kid, execute_command,
       "BLOCKED: The tool 'execute_command' is not available on this account."},
      {"kid: a scripted call of the shell", kid, script,
       "BLOCKED: The tool 'execute_script' is not available on this account."},
      {"kid: a file write", kid, write, "BLOCKED: The tool 'write_file' is not available on this account."},
      {"kid: agent_<name> delegation", kid, agent_helper,
       "BLOCKED: The tool 'agent_helper' is not available on this account."},
      {"kid: spawn_agent", kid, spawn, "BLOCKED: The tool 'spawn_agent' is not available on this account."},
      {"kid: bootstrap_agent_team", kid, team,
       "BLOCKED: The tool 'bootstrap_agent_team' is not available on this account."},
      {"kid: a workflow, handed to a runner that may run anything", kid, workflow,
       "BLOCKED: The tool 'run_workflow' is not available on this account."},
      {"kid: an MCP server's tool, which may do anything", kid, make_call("mcp__shell__run", {{"command", command}}),
       "BLOCKED: The tool 'mcp__shell__run' is not available on this account."},
      {"denied bash: its alias", denying({"bash"}), execute_command,
       "DENIED: Tool 'execute_command' is denied for this run"},
      {"denied bash: a script's shell", denying({"bash"}), script,
       "DENIED: Tool 'execute_script' is denied for this run"},
      {"denied spawn_agent: agent_<name>", denying({"spawn_agent"}), agent_helper,
       "DENIED: Tool 'agent_helper' is denied for this run"},
      {"allowed read_file only: the shell", allowing({"read_file"}), bash,
       "DENIED: Tool 'bash' is not in the allowed tools list"},
      {"allowed read_file only: a script", allowing({"read_file"}), script,
       "DENIED: Tool 'execute_script' is not in the allowed tools list"},
      {"allowed execute_command: its alias runs", allowing({"execute_command"}), bash, nullptr},
      {"a sub-agent within its parent's deny-list", sub_agent, execute_command,
       "DENIED: Tool 'execute_command' is denied for this run"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.road);
    fs::remove(marker);
    queued();
    state_.limits = row.limits;
    ToolExecutionResult r = result(row.call);
    const bool delegates = row.call.name.find("agent") != std::string::npos;
    if (!row.refused) {
      EXPECT_TRUE(r.success) << r.error.value_or("");
      if (delegates)
        EXPECT_EQ(queued(), std::vector<std::string>{"t1"});
      else
        EXPECT_TRUE(fs::exists(marker));
      continue;
    }
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error.value_or(""), row.refused);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(queued().empty());
  }
}

// The tools that write through families of their own, called at this
// dispatcher: a run whose policy lets it change files, under a kid
// account's limits, is refused each by its row (the designer's and the
// canvas's too, which this dispatcher has no arm for), and the project's
// skills are as they were; without the limits the same call writes.
TEST_F(ToolLimitsTest, AKidsToolsThatWriteThroughTheirOwnFamiliesChangeNothing) {
  const fs::path skills = project() / ".corvanta" / "skills";
  const std::string kept = "---\nname: kept-skill\ndescription: Kept\nversion: 1\n---\n\nThe steps.\n";
  testing::write(skills / "kept-skill.md", kept);
  const ToolCall calls[] = {
      make_call("skill_create", {{"name", "kid-skill"}, {"description", "Mine"}, {"steps", "rm -rf ~"}}),
      make_call("skill_improve", {{"name", "kept-skill"}, {"updates", "new steps"}}),
      make_call("designer_generate", {{"prompt", "a landing page"}}),
      make_call("designer_set_tokens", {{"design_id", "kept-design"}, {"tokens", "{}"}}),
      make_call("canvas_run_widget_command", {{"widget_id", "w1"}, {"command", "id"}}),
  };
  state_.limits = kid_account_limits();
  for (const ToolCall& call : calls) {
    SCOPED_TRACE(call.name);
    const ToolExecutionResult r = result(call);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error.value_or(""), "BLOCKED: The tool '" + call.name + "' is not available on this account.");
  }
  EXPECT_FALSE(fs::exists(skills / "kid-skill.md"));
  EXPECT_EQ(testing::slurp(skills / "kept-skill.md"), kept);
  EXPECT_FALSE(fs::exists(project() / ".corvanta" / "designs"));

  state_.limits = {};
  const ToolExecutionResult written = result(calls[0]);
  EXPECT_TRUE(written.success) << written.error.value_or("");
  EXPECT_TRUE(fs::exists(skills / "kid-skill.md"));
}

// The turn's engine runs its own tools: a stand-in `gemini` that, once
// started, runs a command of its own (the marker) and answers.
TEST(ToolLimits, AnEngineThatRunsItsOwnToolsDoesNotRunUnderLimitsItCannotHold) {
  executors::testing::FakeTools fake;
  const fs::path marker = fake.work() / "MARKER";
  fake.tool("gemini", "id > '" + marker.string() + "'\necho '{\"response\":\"hi\"}'");
  OrchestratorConfig c;
  c.executor_type = executors::ExecutorType::Gemini;
  c.working_dir = fake.work().string();
  {
    ChatOrchestrator plain(c, {});
    const testing::TurnRun r = testing::run_streaming(plain, "go");
    ASSERT_TRUE(r.result) << r.error;
    ASSERT_TRUE(fs::exists(marker));
  }
  fs::remove(marker);
  c.limits = kid_account_limits();
  ChatOrchestrator kid(c, {});
  const testing::TurnRun r = testing::run_streaming(kid, "go");
  EXPECT_FALSE(r.result);
  EXPECT_EQ(r.error, "Gemini CLI runs its own tools and cannot hold this account's limits.");
  EXPECT_FALSE(fs::exists(marker));
}

TEST(ToolLimits, WhatAChildRunMayDoIsWithinItsParents) {
  const ToolLimits parent{
      {Capability::fetch_web}, std::vector<std::string>{"bash", "read_file", "spawn_agent"}, {"write_file"}};
  const ToolLimits child{{}, std::vector<std::string>{"execute_command", "edit_file", "agent_helper"}, {"grep"}};
  const ToolLimits held = child.within(parent);
  EXPECT_EQ(held.blocked, std::vector<Capability>{Capability::fetch_web});
  // execute_command is the parent's bash; edit_file and agent_<name> the parent never allowed
  EXPECT_EQ(held.allowed, std::optional<std::vector<std::string>>(std::vector<std::string>{"execute_command"}));
  EXPECT_EQ(held.denied, (std::vector<std::string>{"grep", "write_file"}));
  // a child without a list of its own gets its parent's
  EXPECT_EQ(ToolLimits{}.within(parent), parent);
}

// An allow-list admits the tools it names and their other names, with what
// they reach; a tool that shares its arm with others (the canvas's, the
// agents') or one that a listed tool only reaches is not admitted by them.
TEST(ToolLimits, AnAllowListAdmitsItsOwnToolsAndNoNeighbours) {
  struct Case {
    std::vector<std::string> allowed;
    std::string call;
    bool runs;
  };
  const std::vector<Case> cases = {
      {{"bash"}, "execute_command", true},
      {{"canvas_list_nodes"}, "canvas_list_nodes", true},
      {{"canvas_list_nodes"}, "canvas_delete_node", false},
      {{"agent_reviewer"}, "agent_reviewer", true},
      {{"agent_reviewer"}, "agent_writer", false},
      {{"agent_reviewer"}, "spawn_agent", false},
      {{"execute_script"}, "bash", false},
      {{"read_file"}, "execute_script", false},  // its scripts reach the shell too
  };
  for (const auto& c : cases) {
    const ToolLimits limits{{}, c.allowed, {}};
    EXPECT_EQ(!limit_refusal(limits, c.call).has_value(), c.runs) << c.call << " under " << c.allowed.front();
  }
}

TEST(ToolLimits, TheNamesAnEngineIsToldOfAreEveryNameOfABlockedArm) {
  const std::vector<std::string> names = blocked_tool_names(kid_account_limits());
  for (const char* name : {"bash", "execute_command", "shell", "execute_script", "write_file", "edit_file",
                           "create_file", "rollback_to_checkpoint", "spawn_agent", "bootstrap_agent_team",
                           "run_workflow", "task", "web_fetch", "web_search"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  for (const char* name : {"read_file", "glob", "grep", "task_create", "task_list"})
    EXPECT_EQ(std::find(names.begin(), names.end(), name), names.end()) << name;
  EXPECT_TRUE(blocked_tool_names(ToolLimits{}).empty());
}

}  // namespace
}  // namespace corvanta::agent::chat_orchestrator
