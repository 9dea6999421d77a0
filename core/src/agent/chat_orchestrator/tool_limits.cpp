#include "corvanta/agent/chat_orchestrator/tool_limits.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include <fmt/format.h>

#include "agent/chat_orchestrator/arm_table.h"

namespace corvanta::agent::chat_orchestrator {

namespace {

const std::unordered_map<std::string_view, Arm>& arm_table() {
  static const std::unordered_map<std::string_view, Arm> table = {
      {"read_file", Arm::read_file},
      {"write_file", Arm::write_file},
      {"edit_file", Arm::edit_file},
      {"list_dir", Arm::list_dir},
      {"glob", Arm::glob},
      {"grep", Arm::grep},
      {"bash", Arm::shell},
      {"execute_command", Arm::shell},
      {"web_fetch", Arm::web_fetch},
      {"task_create", Arm::task_create},
      {"create_task", Arm::task_create},
      {"task_update", Arm::task_update},
      {"update_task", Arm::task_update},
      {"task_get", Arm::task_get},
      {"task_list", Arm::task_list},
      {"task_complete", Arm::task_complete},
      {"task_add_dependency", Arm::task_add_dependency},
      {"task_remove_dependency", Arm::task_remove_dependency},
      {"task_add_subtask", Arm::task_add_subtask},
      {"spawn_agent", Arm::spawn_agent},
      {"bootstrap_agent_team", Arm::bootstrap_agent_team},
      {"canvas_add_node", Arm::canvas},
      {"canvas_connect_ports", Arm::canvas},
      {"canvas_set_node_config", Arm::canvas},
      {"canvas_set_trigger", Arm::canvas},
      {"canvas_list_nodes", Arm::canvas},
      {"canvas_delete_node", Arm::canvas},
      {"list_workflows", Arm::list_workflows},
      {"run_workflow", Arm::run_workflow},
      {"skill_search", Arm::skill_search},
      {"skill_create", Arm::skill_create},
      {"skill_improve", Arm::skill_improve},
      {"list_checkpoints", Arm::list_checkpoints},
      {"rollback_to_checkpoint", Arm::rollback_to_checkpoint},
      {"consult_panel", Arm::consult_panel},
      {"execute_script", Arm::execute_script},
      {"search_sessions", Arm::search_sessions},
      {"toolbox_search", Arm::toolbox_search},
  };
  return table;
}

}  // namespace

std::optional<Arm> find_arm(std::string_view name) {
  auto it = arm_table().find(name);
  if (it != arm_table().end()) return it->second;
  if (name.starts_with("agent_")) return Arm::delegate_to_agent;
  return std::nullopt;
}

namespace {

using ArmSet = std::uint64_t;
static_assert(static_cast<unsigned>(kLastArm) < 64, "an arm set holds every arm");

constexpr ArmSet bit(Arm arm) { return ArmSet{1} << static_cast<unsigned>(arm); }

// What a call of the arm runs: the arm itself, and the arms a composite one
// reaches (a script's host functions, the agent run a delegation starts).
// Every arm is named: a new one does not build until it says.
ArmSet runs(Arm arm) {
  switch (arm) {
    case Arm::execute_script:
      return bit(arm) | bit(Arm::shell) | bit(Arm::read_file) | bit(Arm::write_file) | bit(Arm::edit_file) |
             bit(Arm::grep) | bit(Arm::glob) | bit(Arm::list_dir);
    case Arm::delegate_to_agent:
    case Arm::bootstrap_agent_team: return bit(arm) | bit(Arm::spawn_agent);
    case Arm::read_file:
    case Arm::write_file:
    case Arm::edit_file:
    case Arm::list_dir:
    case Arm::glob:
    case Arm::grep:
    case Arm::shell:
    case Arm::web_fetch:
    case Arm::task_create:
    case Arm::task_update:
    case Arm::task_get:
    case Arm::task_list:
    case Arm::task_complete:
    case Arm::task_add_dependency:
    case Arm::task_remove_dependency:
    case Arm::task_add_subtask:
    case Arm::spawn_agent:
    case Arm::canvas:
    case Arm::list_workflows:
    case Arm::run_workflow:
    case Arm::skill_search:
    case Arm::skill_create:
    case Arm::skill_improve:
    case Arm::list_checkpoints:
    case Arm::rollback_to_checkpoint:
    case Arm::consult_panel:
    case Arm::search_sessions:
    case Arm::toolbox_search: return bit(arm);
  }
  return bit(arm);
}

// An arm several tools go through, told apart by their names.
bool shared_by_tools(Arm arm) { return arm == Arm::canvas || arm == Arm::delegate_to_agent; }

// What the arm does itself, in an account's words (none: nothing an
// account is kept from). A workflow is handed to the window's runner, which
// may run anything: it is a hand-over as an agent's is. Every arm is named.
std::optional<Capability> does(Arm arm) {
  switch (arm) {
    case Arm::shell: return Capability::run_commands;
    case Arm::write_file:
    case Arm::edit_file:
    case Arm::rollback_to_checkpoint: return Capability::write_files;
    case Arm::spawn_agent:
    case Arm::run_workflow: return Capability::delegate;
    case Arm::web_fetch: return Capability::fetch_web;
    case Arm::read_file:
    case Arm::list_dir:
    case Arm::glob:
    case Arm::grep:
    case Arm::task_create:
    case Arm::task_update:
    case Arm::task_get:
    case Arm::task_list:
    case Arm::task_complete:
    case Arm::task_add_dependency:
    case Arm::task_remove_dependency:
    case Arm::task_add_subtask:
    case Arm::bootstrap_agent_team:
    case Arm::delegate_to_agent:
    case Arm::canvas:
    case Arm::list_workflows:
    case Arm::skill_search:
    case Arm::skill_create:
    case Arm::skill_improve:
    case Arm::list_checkpoints:
    case Arm::consult_panel:
    case Arm::execute_script:
    case Arm::search_sessions:
    case Arm::toolbox_search: return std::nullopt;
  }
  return std::nullopt;
}

// Names of tools that do the same without an arm here: the words of
// engines that run their own tools.
std::vector<std::string_view> other_names(Capability what) {
  switch (what) {
    case Capability::run_commands:
      return {"shell", "git_status", "git_diff", "git_log", "cloudflared_tunnel_start", "cloudflared_tunnel_stop"};
    case Capability::write_files:
      return {"create_file", "delete_file", "move_file", "copy_file", "create_directory", "git_commit"};
    case Capability::delegate: return {"task"};
    case Capability::fetch_web: return {"web_search"};
  }
  return {};
}

ArmSet blocked_arms(const ToolLimits& limits) {
  ArmSet out = 0;
  for (unsigned i = 0; i <= static_cast<unsigned>(kLastArm); ++i) {
    const std::optional<Capability> c = does(static_cast<Arm>(i));
    if (c && std::find(limits.blocked.begin(), limits.blocked.end(), *c) != limits.blocked.end())
      out |= bit(static_cast<Arm>(i));
  }
  return out;
}

bool blocked_by_name(const ToolLimits& limits, std::string_view name) {
  // an MCP server's tool may do anything: calling one hands work over
  const bool hands_over = name.starts_with("mcp__");
  for (Capability c : limits.blocked) {
    if (hands_over && c == Capability::delegate) return true;
    const auto names = other_names(c);
    if (std::find(names.begin(), names.end(), name) != names.end()) return true;
  }
  return false;
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

ToolLimits ToolLimits::within(const ToolLimits& parent) const {
  ToolLimits out = *this;
  for (Capability c : parent.blocked)
    if (std::find(out.blocked.begin(), out.blocked.end(), c) == out.blocked.end()) out.blocked.push_back(c);
  for (const std::string& name : parent.denied)
    if (!contains(out.denied, name)) out.denied.push_back(name);
  if (!parent.allowed) return out;
  if (!out.allowed) {
    out.allowed = parent.allowed;
    return out;
  }
  const ToolLimits parents_list{{}, parent.allowed, {}};
  std::erase_if(*out.allowed, [&](const std::string& name) { return limit_refusal(parents_list, name).has_value(); });
  return out;
}

ToolLimits kid_account_limits() {
  return ToolLimits{
      {Capability::run_commands, Capability::write_files, Capability::delegate, Capability::fetch_web}, {}, {}};
}

std::optional<std::string> limit_refusal(const ToolLimits& limits, std::string_view tool_name) {
  const std::optional<Arm> arm = find_arm(tool_name);
  const ArmSet reached = arm ? runs(*arm) : 0;
  if (arm ? (reached & blocked_arms(limits)) != 0 : blocked_by_name(limits, tool_name))
    return fmt::format("BLOCKED: The tool '{}' is not available on this account.", tool_name);
  for (const std::string& name : limits.denied) {
    const std::optional<Arm> denied = find_arm(name);
    if (denied ? (reached & bit(*denied)) != 0 : name == tool_name)
      return fmt::format("DENIED: Tool '{}' is denied for this run", tool_name);
  }
  if (limits.allowed) {
    // the call's own tool must be listed, by its name or another name of
    // it (an arm the canvas's tools or the agents share is one tool per
    // name); what it reaches besides (a script's shell, a delegation's
    // agent run) must be within what the listed tools run
    ArmSet allowed = 0;
    bool listed = false;
    for (const std::string& name : *limits.allowed) {
      const std::optional<Arm> a = find_arm(name);
      listed = listed || name == tool_name || (a && arm && *a == *arm && !shared_by_tools(*a));
      if (a) allowed |= runs(*a);
    }
    const ArmSet beside = arm ? reached & ~bit(*arm) : 0;
    if (!listed || (beside & ~allowed) != 0)
      return fmt::format("DENIED: Tool '{}' is not in the allowed tools list", tool_name);
  }
  return std::nullopt;
}

std::vector<std::string> blocked_tool_names(const ToolLimits& limits) {
  std::vector<std::string> out;
  const ArmSet blocked = blocked_arms(limits);
  for (const auto& [name, arm] : arm_table())
    if ((runs(arm) & blocked) != 0) out.emplace_back(name);
  for (Capability c : limits.blocked)
    for (std::string_view name : other_names(c)) out.emplace_back(name);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool runs_unlisted_tools(executors::ExecutorType type) {
  return type == executors::ExecutorType::Gemini || type == executors::ExecutorType::Codex;
}

}  // namespace corvanta::agent::chat_orchestrator
