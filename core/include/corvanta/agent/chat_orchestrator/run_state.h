#pragma once
// The configuration of one orchestrator turn and the context that every
// tool call of the turn receives, with the orchestrator's policy: no file
// writes and no shell of its own, a task first, work delegated to sub-agents.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/agent/chat_orchestrator/tool_limits.h"
#include "corvanta/agent/executors/executor_type.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/runtime/queue.h"

namespace corvanta::persistence::task_store {
class SqliteTaskStore;
}
namespace corvanta::persistence {
using task_store::SqliteTaskStore;
}

namespace corvanta::agent {
struct ApprovalSender;  // approvals.h
}

namespace corvanta::agent::chat_orchestrator {

// The roles an agent plays; JSON form is the name ("Orchestrator", ...).
enum class AgentRole : std::uint8_t { Orchestrator, Planner, Coder, Tester, Reviewer };
std::string_view agent_role_name(AgentRole role);
// Exact, case-sensitive name; nullopt for any other text.
std::optional<AgentRole> agent_role_from_name(std::string_view name);

struct ProviderEntry {
  std::string name;
  std::string value;
  std::optional<std::string> extra;
};

// What a caller decides about one turn; copied whole into the orchestrator.
struct OrchestratorConfig {
  // Tool names for the Claude CLI's --allowedTools / --disallowedTools (in
  // the orchestrator's words: cli_tool_names maps them). An empty
  // disallowed list means the orchestrator's blocked list.
  std::vector<std::string> allowed_tools;
  std::vector<std::string> disallowed_tools;
  // What the run's tools may do, on every road (a kid account's limits):
  // what they block goes to the Claude CLI as disallowed, what they refuse
  // is never offered to a model in the agent loop, and a call made anyway
  // is refused; the agents the run starts get them too.
  ToolLimits limits;
  std::vector<ProviderEntry> provider_entries;
  std::uint8_t provider_entry_mode = 0;
  std::optional<std::string> working_dir;
  std::optional<std::string> system_prompt;
  std::optional<std::string> model;
  std::optional<std::string> session_id;
  std::optional<std::string> mcp_config;
  std::optional<std::string> task_id;
  std::optional<std::string> gateway_url;
  std::optional<std::string> gateway_key;
  std::optional<std::string> provider;
  // One attachment as base64 text, with its MIME type.
  std::optional<std::string> attachment_data;
  std::optional<std::string> attachment_mime;
  std::uint32_t max_iterations = 50;
  bool is_first_message = true;
  executors::ExecutorType executor_type = executors::ExecutorType::ClaudeCli;
};

// Shared handles whose records belong to the tool families that use them;
// each family defines its handle. A null pointer is an absent handle.
struct SharedTaskTracker;
struct ChangelogSender;
struct SharedToolbox;
struct WorkflowSender;
struct CanvasSender;
using agent::ApprovalSender;

// The context of tool execution. Copies share the handles.
struct RunState {
  std::string working_dir = ".";
  std::optional<std::string> task_id;
  std::optional<std::string> session_id;
  // The registered project the run works for: the tasks it creates belong
  // to it (task_tracker::kProjectKey). None: tasks of no project.
  std::optional<std::string> project_id;
  std::shared_ptr<SharedTaskTracker> task_tracker;
  std::shared_ptr<ChangelogSender> changelog_sender;
  std::shared_ptr<persistence::SqliteTaskStore> task_store;
  // Task ids whose agent runs the channel's owner starts.
  std::optional<runtime::UnboundedSender<std::string>> spawn_sender;
  std::shared_ptr<SharedToolbox> toolbox;
  std::shared_ptr<WorkflowSender> workflow_sender;
  std::shared_ptr<CanvasSender> canvas_sender;
  // Where calls that need the user's approval ask for it; without it no
  // call asks.
  std::shared_ptr<ApprovalSender> approvals;
  // When it fires, running tool calls end with AGENT_LOOP_ABORTED and
  // their children are killed.
  std::optional<runtime::CancellationToken> cancellation;
  // The policy. These defaults are the orchestrator's; an agent worker
  // allows writes and bash and clears the three requirements.
  bool allow_file_writes = false;
  bool allow_bash = false;
  bool must_create_task_first = true;
  bool must_use_registered_agents = true;
  bool must_use_sub_agents = true;
  // With allow_file_writes: the file tools (is_own_file_tool) are the
  // orchestrator's own, without a task first and not handed to sub-agents,
  // while commands and the other blocked tools still are (a chat turn).
  bool edits_files_itself = false;
  // The configuration's limits: refused whatever the policy above says, and
  // held by every agent the run starts (its spawn channel's owner).
  ToolLimits limits;

  // Replaces the sender; the previous one is released (its channel closes
  // when it was the last sender).
  void set_spawn_sender(runtime::UnboundedSender<std::string> sender) { spawn_sender = std::move(sender); }
  void set_cancellation_token(runtime::CancellationToken token) { cancellation = std::move(token); }

  // The orchestrator's RunState for a configuration: its working folder
  // ("." when none) and task id, every handle absent, the default policy.
  static RunState for_config(const OrchestratorConfig& config);
};

// What the dispatcher asks the policy about.
struct PolicyAction {
  enum class Kind : std::uint8_t { FileWrite, BashCommand, TaskExecution };
  Kind kind = Kind::TaskExecution;
  // The path of a FileWrite or the command of a BashCommand; not part of
  // any refusal text.
  std::string subject;
  static PolicyAction file_write(std::string path) { return {Kind::FileWrite, std::move(path)}; }
  static PolicyAction bash_command(std::string command) { return {Kind::BashCommand, std::move(command)}; }
  static PolicyAction task_execution() { return {Kind::TaskExecution, {}}; }
};

// nullopt when the action is allowed, else the refusal:
// "ORCHESTRATOR_POLICY_VIOLATION: {reason}\nTask ID: {id or NONE}\nPolicy:
// must_create_task_first=..., must_use_sub_agents=..., must_use_registered_agents=...".
std::optional<std::string> check_orchestrator_policy(const RunState& state, const PolicyAction& action);

// The 25 tool names the orchestrator may not call itself, in table order.
const std::vector<std::string>& orchestrator_blocked_list();
inline std::vector<std::string> orchestrator_blocked_tools() { return orchestrator_blocked_list(); }
bool is_orchestrator_blocked(std::string_view tool_name);
// read_file, write_file, edit_file, glob and grep: what edits_files_itself
// lets the orchestrator call.
bool is_own_file_tool(std::string_view tool_name);
// Whether the run's limits keep the tool from running (RunState::limits).
bool forbidden_for(const RunState& state, std::string_view tool_name);
// Whether the policy keeps the tool to sub-agents.
bool blocked_for(const RunState& state, std::string_view tool_name);

// A provider or engine name, lower-cased, looked up exactly ("Claude CLI"
// gives ClaudeCli, "anthropic" the CLI too); nullopt for any other text.
// No name gives Gateway.
std::optional<executors::ExecutorType> executor_type_from_name(std::string_view name);

}  // namespace corvanta::agent::chat_orchestrator
