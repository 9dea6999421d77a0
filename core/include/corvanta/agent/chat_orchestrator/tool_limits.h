#pragma once
// What a run's tool calls may do, judged by what each tool runs (its arm),
// not by the name it is called by: `bash` and `execute_command` are one
// shell, every `agent_<name>` and `bootstrap_agent_team` hand work to an
// agent as `spawn_agent` does, and `execute_script` runs the shell and the
// file tools from its script. A run started by another run (a delegated or
// spawned agent, an agent's sub-agents) gets its limits within its
// parent's, never more.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/agent/executors/executor_type.h"

namespace corvanta::agent::chat_orchestrator {

// What an account may be kept from doing, whichever tool does it.
enum class Capability : std::uint8_t { run_commands, write_files, delegate, fetch_web };

struct ToolLimits {
  // The account's: a call that does one of these is refused with
  // "BLOCKED: The tool '{}' is not available on this account."
  std::vector<Capability> blocked;
  // Tool names the run may use (none: every tool); a call is allowed when
  // everything its arm runs is run by a listed tool's arm.
  std::optional<std::vector<std::string>> allowed;
  // Tool names the run may not use; a call whose arm runs a listed tool's
  // arm is refused.
  std::vector<std::string> denied;

  bool operator==(const ToolLimits&) const = default;

  // These limits held within `parent`'s: what either blocks or denies, and
  // only what both allow.
  ToolLimits within(const ToolLimits& parent) const;
};

// A kid account's limits: no commands, no file changes, no agents (an agent
// may run on an engine that runs its own tools), no web.
ToolLimits kid_account_limits();

// The refusal the model reads for a call the limits keep from running;
// nullopt when they let it run. Names without an arm are judged by name:
// refused when a blocked capability names them (blocked_tool_names; an
// MCP server's "mcp__" tool counts as handing work over), when denied, or
// when an allow-list leaves them out.
std::optional<std::string> limit_refusal(const ToolLimits& limits, std::string_view tool_name);

// The tool names (the orchestrator's, and those of the tools other engines
// know by other names) whose tools do a blocked thing, for the lists handed
// to engines that dispatch their own tools (the Claude CLI's disallowed
// list).
std::vector<std::string> blocked_tool_names(const ToolLimits& limits);

// Whether the engine runs tools of its own and takes no list of what it may
// not do (Gemini's CLI, run with --yolo, and Codex's): under limits that
// block anything it does not run at all, with "{engine} runs its own tools
// and cannot hold this account's limits."
bool runs_unlisted_tools(executors::ExecutorType type);

}  // namespace corvanta::agent::chat_orchestrator
