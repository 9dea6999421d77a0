#pragma once
// What a run's tool calls may do, judged by the tool's row in the tool table
// (corvanta/tool_table/tool_table.h), not by the name it is called by or
// the dispatcher that runs it: `bash` and `execute_command` are one shell,
// every `agent_<name>` and `bootstrap_agent_team` hand work to an agent as
// `spawn_agent` does, `execute_script` runs the shell and the file tools
// from its script, a bot's `designer_generate` writes a file as
// `write_file` does. A run started by another run (a delegated or spawned
// agent, an agent's sub-agents, a swarm's run of a task a run made) gets
// its limits within its parent's, never more.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/agent/executors/executor_type.h"
#include "corvanta/json/value.h"
#include "corvanta/tool_table/tool_table.h"

namespace corvanta::agent::chat_orchestrator {

// What an account may be kept from doing, whichever tool does it: what
// the table says tools do.
using Capability = tool_table::Does;

struct ToolLimits {
  // The account's: a call that does one of these is refused with
  // "BLOCKED: The tool '{}' is not available on this account."
  std::vector<Capability> blocked;
  // Tool names the run may use (none: every tool); a call is allowed when
  // its tool is listed (by any of its names) and everything it reaches
  // besides is run by a listed tool.
  std::optional<std::vector<std::string>> allowed;
  // Tool names the run may not use; a call that runs a listed tool (itself,
  // or one it reaches) is refused.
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
// nullopt when they let it run. A name of no row is judged by name alone:
// refused when denied or when an allow-list leaves it out (its dispatcher
// then refuses it as unknown).
std::optional<std::string> limit_refusal(const ToolLimits& limits, std::string_view tool_name);

// The names of every tool (every row's names, the Claude CLI's own tools
// among them) that the limits refuse, for the lists handed to engines that
// dispatch their own tools (the Claude CLI's disallowed list).
std::vector<std::string> blocked_tool_names(const ToolLimits& limits);

// The prefix of an MCP server's tools: "mcp__{server}__{tool}" in a chat
// turn's CLI, "mcp__{server}_{tool}" in a bot's loop.
inline constexpr std::string_view kMcpToolPrefix = "mcp__";
// Whether the limits let an MCP server's tools run (the server is then
// started for the run at all): its tools' row and the server's own name,
// "mcp__{server}", judged as a tool.
bool mcp_server_allowed(const ToolLimits& limits, std::string_view server);

// The limits as a task keeps them for the runs started for it later (a
// swarm's, a board's): {"blocked":[...],"allowed":[...] or absent,
// "denied":[...]}, blocked things by name ("write_files", ...).
json::Value limits_to_json(const ToolLimits& limits);
// Read back; what cannot be read counts as the kid account's limits, so
// that a damaged record never gives a run more than it had.
ToolLimits limits_from_json(const json::Value& value);

// The metadata key under which a task made by a run under limits keeps
// them: every run started for the task later holds them.
inline constexpr std::string_view kTaskLimitsKey = "tool_limits";
// Records the run's limits in a task it makes (nothing for no limits).
void carry_limits(std::map<std::string, json::Value>& task_metadata, const ToolLimits& limits);
// The limits the task carries from the run that made it; none when it
// carries none.
ToolLimits carried_limits(const std::map<std::string, json::Value>& task_metadata);

// Whether the engine runs tools of its own and takes no list of what it may
// not do (Gemini's CLI, run with --yolo, and Codex's): under limits that
// block anything it does not run at all, with "{engine} runs its own tools
// and cannot hold this account's limits."
bool runs_unlisted_tools(executors::ExecutorType type);

}  // namespace corvanta::agent::chat_orchestrator
