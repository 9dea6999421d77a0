// The one gate every tool call passes, walked over every road the table
// names: a kid's account is refused each tool that writes, runs or hands
// work over, a name the road has no tool for is "Unknown tool" and asks
// nothing, and a call that runs keeps no more output than its row's limit.
// Then the roads' own dispatchers, which answer what the gate answers.

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "corvanta/agent/chat_orchestrator/cli_progress.h"
#include "corvanta/agent/chat_orchestrator/run_state.h"
#include "corvanta/agent/chat_orchestrator/tool_channels.h"
#include "corvanta/agent/chat_orchestrator/tool_executor.h"
#include "corvanta/agent/chat_orchestrator/tool_limits.h"
#include "corvanta/agent/tool_gate.h"
#include "corvanta/sidekick/agent_loop.h"
#include "corvanta/tool_table/tool_table.h"

namespace corvanta::tool_table {
namespace {

namespace orch = agent::chat_orchestrator;
using agent::ApprovalPolicy;

// what a kid's account is kept from: writes, commands, hand-overs (and the web)
DoesSet kid_blocked() {
  DoesSet out = 0;
  for (Does d : agent::chat_orchestrator::kid_account_limits().blocked) out |= bit(d);
  return out;
}

// A name of the row as its road calls it: the CLI's by its CLI name, a
// prefix row's by one of its tools.
std::string call_name(const Row& row, Road road) {
  if (road == road::claude_cli && !row.prefix && !row.cli[0].empty()) return std::string(row.cli[0]);
  if (row.prefix) return std::string(row.name) + "helper";
  return std::string(row.name);
}

TEST(ToolGate, EveryRoadRefusesAKidEachToolThatWritesRunsOrHandsOver) {
  const orch::ToolLimits kid = orch::kid_account_limits();
  const DoesSet kept_from = kid_blocked();
  ASSERT_EQ(kept_from & acting, acting);
  for (Road road : road::kAll) {
    for (const Row& row : kRows) {
      if (!on(row, road)) continue;
      if (road == road::claude_cli && !row.prefix && row.cli[0].empty()) continue;
      const std::string name = call_name(row, road);
      SCOPED_TRACE(name + " on road " + std::to_string(road));
      for (ApprovalPolicy policy : {ApprovalPolicy::none, ApprovalPolicy::acting, ApprovalPolicy::changes}) {
        const agent::GateVerdict verdict = agent::tool_gate::gate({road, name, kid, policy});
        if ((reached(row) & kept_from) != 0) {
          ASSERT_TRUE(std::holds_alternative<agent::Refused>(verdict));
          EXPECT_TRUE(std::get<agent::Refused>(verdict).text.starts_with("BLOCKED: The tool '"));
        } else {
          EXPECT_FALSE(std::holds_alternative<agent::Refused>(verdict));
          EXPECT_FALSE(std::holds_alternative<agent::UnknownTool>(verdict));
        }
      }
    }
  }
}

TEST(ToolGate, AnUnknownNameIsUnknownAtOnceOnEveryRoadButTheCli) {
  const orch::ToolLimits kid = orch::kid_account_limits();
  const orch::ToolLimits none;
  for (Road road : road::kAll) {
    SCOPED_TRACE(road);
    for (const orch::ToolLimits* limits : {&kid, &none}) {
      const agent::GateVerdict verdict =
          agent::tool_gate::gate({road, "no_such_tool", *limits, ApprovalPolicy::changes});
      if (road == road::claude_cli) {
        // the CLI runs what it has whatever we answer: a kid never gets it, anyone else is asked
        if (limits == &kid)
          EXPECT_TRUE(std::holds_alternative<agent::Refused>(verdict));
        else
          EXPECT_TRUE(std::holds_alternative<agent::AsksFirst>(verdict));
        continue;
      }
      ASSERT_TRUE(std::holds_alternative<agent::UnknownTool>(verdict));
      EXPECT_EQ(std::get<agent::UnknownTool>(verdict).text, "Unknown tool: no_such_tool");
    }
  }
  // another road's tool is unknown here and asks nothing, though its own road would ask
  for (const char* name : {"designer_generate", "edit_file", "git_commit"}) {
    const Roads road = find(name)->roads & road::sidekick ? road::orchestrator : road::sidekick;
    SCOPED_TRACE(name);
    EXPECT_TRUE(
        std::holds_alternative<agent::UnknownTool>(agent::tool_gate::gate({road, name, none, ApprovalPolicy::changes})));
  }
}

TEST(ToolGate, WhatRunsKeepsItsRowsOutputLimitOnEveryRoad) {
  const orch::ToolLimits none;
  for (Road road : road::kAll) {
    for (const Row& row : kRows) {
      if (!on(row, road) || (road == road::claude_cli && !row.prefix && row.cli[0].empty())) continue;
      const std::string name = call_name(row, road);
      SCOPED_TRACE(name);
      const agent::GateVerdict verdict = agent::tool_gate::gate({road, name, none, std::nullopt});
      ASSERT_TRUE(std::holds_alternative<agent::Runs>(verdict));
      const agent::Runs& runs = std::get<agent::Runs>(verdict);
      EXPECT_EQ(runs.output_limit(), row.output_limit);
      const std::string output(row.output_limit + 10, 'x');
      const std::string kept = runs.cut(output);
      if (row.output_limit == 0) {
        EXPECT_EQ(kept, output);
      } else {
        EXPECT_EQ(kept, output.substr(0, row.output_limit) + "\n\n[output truncated — " + std::to_string(output.size()) +
                            " chars total, showing first " + std::to_string(row.output_limit) + "]");
      }
    }
  }
}

TEST(ToolGate, ThePolicyAsksByWhatTheRowDoes) {
  const orch::ToolLimits none;
  struct Case {
    const char* name;
    ApprovalPolicy policy;
    bool asks;
  };
  const Case cases[] = {
      {"read_file", ApprovalPolicy::changes, false},  {"task_create", ApprovalPolicy::changes, true},
      {"task_create", ApprovalPolicy::acting, false}, {"bash", ApprovalPolicy::acting, true},
      {"agent_helper", ApprovalPolicy::acting, true}, {"execute_script", ApprovalPolicy::acting, true},
      {"write_file", ApprovalPolicy::none, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const agent::GateVerdict verdict = agent::tool_gate::gate({road::orchestrator, c.name, none, c.policy});
    EXPECT_EQ(std::holds_alternative<agent::AsksFirst>(verdict), c.asks);
    EXPECT_EQ(std::holds_alternative<agent::Runs>(verdict), !c.asks);
  }
}

// The bots' dispatcher has no arm for the shell's other names: the gate
// answers "Unknown tool" for them on its road and nothing asks.
TEST(ToolGate, TheBotsRoadAsksNothingOfANameItHasNoArmFor) {
  sidekick::agent_loop::SidekickAgent bot;
  bot.approvals = sidekick::agent_loop::BotApprovals{ApprovalPolicy::changes, std::chrono::seconds(1)};
  EXPECT_FALSE(sidekick::agent_loop::call_asks(bot, "bash"));
  EXPECT_FALSE(sidekick::agent_loop::call_asks(bot, "edit_file"));
  EXPECT_TRUE(sidekick::agent_loop::call_asks(bot, "execute_command"));
}

// The orchestrator's blocked list is the table's: every name of the rows
// whose work goes to sub-agents, and only those.
TEST(ToolGate, TheOrchestratorsBlockedListIsTheTables) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    if (row.prefix) continue;
    EXPECT_EQ(orch::is_orchestrator_blocked(row.name), row.sub_agent_work != 0);
    for (std::string_view alias : row.aliases) {
      if (!alias.empty()) {
        EXPECT_EQ(orch::is_orchestrator_blocked(alias), row.sub_agent_work != 0);
      }
    }
  }
  EXPECT_FALSE(orch::is_orchestrator_blocked("agent_helper"));
  EXPECT_TRUE(hands_task_over("agent_helper"));
  EXPECT_TRUE(hands_task_over("spawn_agent"));
  EXPECT_FALSE(hands_task_over("task_create"));
}

// A call of the CLI's stream starts a sub-agent when its row hands work to
// an agent run: the CLI's Task and Agent, an engine's task; not a tool that
// only reads, not an MCP server's tool.
TEST(ToolGate, TheCliStreamsSubAgentsAreTheRowsThatHandWorkToAnAgent) {
  struct Case {
    const char* name;
    bool sub_agent;
  };
  const Case cases[] = {{"Task", true},  {"Agent", true}, {"task", true},          {"spawn_agent", true},
                        {"Read", false}, {"Bash", false}, {"mcp__x__task", false}, {"Skill", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orch::CliProgress progress({});
    std::vector<agent::harness::AgentProgressEvent> out;
    std::vector<orch::SubAgentNote> notes;
    using Event = agent::executors::claude::CliStreamEvent;
    progress.on_event(Event{Event::ToolUse{"t1", c.name, R"({"description":"Fix tests"})"}}, out, notes);
    EXPECT_EQ(progress.current_subagent().has_value(), c.sub_agent);
    EXPECT_EQ(notes.size(), c.sub_agent ? 1u : 0u);
  }
}

}  // namespace
}  // namespace corvanta::tool_table
