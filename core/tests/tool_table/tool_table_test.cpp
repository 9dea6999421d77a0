// The one table of tools against every dispatcher that offers or runs
// tools: each one's names, walked from the dispatcher's own lists, have
// their rows on its road, and each road's rows are tools the dispatcher
// has; then what the rows of the tools that write or run through families
// of their own decide for the limits, the policy and the approvals.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "corvanta/agent/chat_orchestrator/cli_tools.h"
#include "corvanta/agent/chat_orchestrator/run_state.h"
#include "corvanta/agent/chat_orchestrator/tool_channels.h"
#include "corvanta/agent/chat_orchestrator/tool_definitions.h"
#include "corvanta/agent/chat_orchestrator/tool_executor.h"
#include "corvanta/agent/chat_orchestrator/tool_limits.h"
#include "corvanta/agent/harness/agent_loop.h"
#include "corvanta/agent/ptc/ptc.h"
#include "corvanta/sidekick/agent_loop.h"
#include "corvanta/sidekick/llm_client.h"
#include "corvanta/sidekick/tools/tools.h"
#include "corvanta/tool_table/tool_table.h"
#include "corvanta/toolbox/toolbox.h"

namespace corvanta::tool_table {
namespace {

namespace orch = agent::chat_orchestrator;

struct Dispatcher {
  const char* what;
  Roads road;
  std::vector<std::string> names;
  // every row of the road is one of these names: the table claims no tool
  // the dispatcher does not have
  bool whole_road;
};

template <class Range, class Name>
std::vector<std::string> names_of(const Range& range, Name name) {
  std::vector<std::string> out;
  for (const auto& item : range) out.emplace_back(name(item));
  return out;
}

std::vector<Dispatcher> dispatchers() {
  std::vector<Dispatcher> out;
  out.push_back({"the orchestrator's dispatcher", road::orchestrator,
                 names_of(orch::tool_executor::dispatched_tool_names(), [](std::string_view n) { return n; }), true});
  for (const auto* offered :
       {&orch::orchestrator_tool_registry(), &orch::file_tool_registry(), &orch::build_tool_registry()})
    out.push_back({"a selection the orchestrator's runs are offered", road::orchestrator,
                   names_of(*offered, [](const auto& spec) { return spec.name; }), false});
  out.push_back({"the orchestrator's catalogue", road::catalogue,
                 names_of(orch::tool_definitions(), [](const auto& entry) { return entry.first; }), true});
  out.push_back({"the sidekick's dispatcher", road::sidekick,
                 names_of(sidekick::tools::dispatched_tool_names(), [](std::string_view n) { return n; }), true});
  out.push_back({"the sidekick's catalogue", road::sidekick,
                 names_of(sidekick::tools::tool_definitions(true, true), [](const auto& d) { return d.name; }), true});
  out.push_back({"the script host", road::script,
                 names_of(agent::ptc::host_function_names(), [](std::string_view n) { return n; }), true});
  toolbox::Toolbox box;
  toolbox::load_builtin_tools(box);
  out.push_back(
      {"the toolbox's built-ins", road::toolbox, names_of(box.tools, [](const auto& t) { return t.id; }), true});
  // the names an MCP server's tools get in a chat turn's CLI and in a bot's loop
  out.push_back({"an MCP server", road::mcp, {"mcp__github__search", "mcp__files_write"}, false});
  return out;
}

TEST(ToolTable, EveryDispatchersToolsHaveTheirRowsOnItsRoadAndNoRowIsLeftOver) {
  for (const Dispatcher& d : dispatchers()) {
    SCOPED_TRACE(d.what);
    ASSERT_FALSE(d.names.empty());
    std::set<const Row*> seen;
    for (const std::string& name : d.names) {
      const Row* row = find_on(d.road, name);
      EXPECT_NE(row, nullptr) << name << " has no row on its road";
      if (row) seen.insert(row);
    }
    if (!d.whole_road) continue;
    for (const Row& row : kRows)
      if (on(row, d.road)) {
        EXPECT_TRUE(seen.contains(&row)) << row.name << " is no tool of it";
      }
  }
}

TEST(ToolTable, TheNamesHandedToTheClaudeCliAreTheCliNamesOfRows) {
  // what a kid's turn tells the CLI it may not use, and what an agent may
  orch::OrchestratorConfig kid;
  kid.limits = orch::kid_account_limits();
  std::vector<std::string> told = orch::cli_tool_names(orch::blocked_tool_names(kid.limits));
  const auto offered = orch::cli_tool_names(names_of(orch::build_tool_registry(), [](const auto& s) { return s.name; }));
  told.insert(told.end(), offered.begin(), offered.end());
  ASSERT_FALSE(told.empty());
  for (const std::string& name : told) EXPECT_NE(find_cli(name), nullptr) << name;
  // every CLI tool that writes, runs or hands over is among the names a kid's CLI is refused
  const auto refused = orch::cli_tool_names(orch::blocked_tool_names(kid.limits));
  for (const Row& row : kRows)
    for (std::string_view cli : row.cli)
      if (!cli.empty() && reaches_any(row, bit(Does::write_files) | bit(Does::run_commands) | bit(Does::delegate))) {
        EXPECT_NE(std::find(refused.begin(), refused.end(), cli), refused.end()) << cli << " of " << row.name;
      }
  // the orchestrator's blocked list names tools of the table only
  for (const std::string& name : orch::orchestrator_blocked_tools()) EXPECT_NE(find(name), nullptr) << name;
}

TEST(ToolTable, EveryNameIsOneToolsAndEveryReachIsARow) {
  std::set<std::string_view> names;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    EXPECT_NE(row.roads, 0) << "a row of no road";
    EXPECT_TRUE(names.insert(row.name).second) << "a second row of the name";
    for (std::string_view alias : row.aliases) {
      if (!alias.empty()) {
        EXPECT_TRUE(names.insert(alias).second) << alias << " names two tools";
      }
    }
    if (!row.reaches.empty()) {
      EXPECT_NE(find(row.reaches), nullptr) << row.reaches;
    }
    EXPECT_EQ(find(row.prefix ? std::string(row.name) + "x" : std::string(row.name)), &row);
  }
}

// The rows of tools that write files or run commands through families of
// their own, as every reader of the table judges them: the account's
// limits refuse them, the acting approvals ask for them, and a run's
// deny-list of the writing tool it stands for does not catch them (they
// are tools of their own), while the orchestrator's policy counts the
// skills as writes.
TEST(ToolTable, WhatTheRowsOfToolsThatWriteOrRunThroughTheirOwnFamiliesDecide) {
  struct Case {
    const char* tool;
    bool sidekick;  // a bot's tool, else the orchestrator's
  };
  const Case cases[] = {{"skill_create", false},
                        {"skill_improve", false},
                        {"designer_generate", true},
                        {"designer_set_tokens", true},
                        {"designer_refine", true},
                        {"designer_apply_style_guide", true},
                        {"canvas_run_widget_command", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(orch::limit_refusal(orch::kid_account_limits(), c.tool),
              "BLOCKED: The tool '" + std::string(c.tool) + "' is not available on this account.");
    EXPECT_FALSE(agent::harness::is_read_only_tool(c.tool));
    if (c.sidekick) {
      sidekick::agent_loop::SidekickAgent bot;
      bot.approvals = sidekick::agent_loop::BotApprovals{agent::ApprovalPolicy::acting, std::chrono::seconds(1)};
      EXPECT_TRUE(sidekick::agent_loop::call_asks(bot, c.tool));
    } else {
      EXPECT_TRUE(orch::needs_approval(agent::ApprovalPolicy::acting, c.tool));
    }
  }
  // what only reads stays free for a kid and runs beside the answer's other reads
  for (const char* tool : {"read_file", "designer_get_tokens", "canvas_list_widget_types", "git_log", "skill_search"})
    EXPECT_FALSE(orch::limit_refusal(orch::kid_account_limits(), tool)) << tool;
  EXPECT_TRUE(agent::harness::is_read_only_tool("skill_search"));
  EXPECT_FALSE(agent::harness::is_read_only_tool("consult_panel"));
}

}  // namespace
}  // namespace corvanta::tool_table
