#pragma once
// The orchestrator's task tools: the model plans work as stored tasks and
// hands stored tasks to agents. Store calls run on the blocking pool; the
// tracker is changed under its shared lock.
//
// Arguments are read strictly: a text counts only as a JSON string, a list
// only as a JSON array (its strings, in order), a flag only as a JSON bool
// and an integer only as a JSON number written as a non-negative integer
// (10.0, -1 and "5" take the default).

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "corvanta/agent/chat_orchestrator/tool_executor.h"
#include "corvanta/agent/task_tracker/task.h"

namespace corvanta::persistence {
struct ChangelogRecord;
}

namespace corvanta::agent::chat_orchestrator {

namespace task_tools {

// done/complete/completed Completed, doing/inprogress/in_progress
// InProgress, failed/blocked Failed, any other text Pending.
task_tracker::TaskStatus status_from_column(std::string_view column);
// plan/planning/research Planning, test/testing/qa Testing,
// review/code-review Review, done/complete Complete, else Implementation.
task_tracker::TaskPhase phase_from_task_type(std::string_view task_type);

// Each returns the tool's result or throws its hard error (the dispatcher
// turns what() into a ToolCallError). The arguments must outlive the await.
boost::asio::awaitable<ToolExecutionResult> task_create_tool(const RunState& state, const ToolArguments& arguments);
boost::asio::awaitable<ToolExecutionResult> task_update_tool(const RunState& state, const ToolArguments& arguments);
boost::asio::awaitable<ToolExecutionResult> task_get_tool(const RunState& state, const ToolArguments& arguments);
boost::asio::awaitable<ToolExecutionResult> task_list_tool(const RunState& state, const ToolArguments& arguments);
boost::asio::awaitable<ToolExecutionResult> task_complete_tool(const RunState& state, const ToolArguments& arguments);
boost::asio::awaitable<ToolExecutionResult> task_add_dependency_tool(const RunState& state,
                                                                     const ToolArguments& arguments);
boost::asio::awaitable<ToolExecutionResult> task_remove_dependency_tool(const RunState& state,
                                                                        const ToolArguments& arguments);
boost::asio::awaitable<ToolExecutionResult> task_add_subtask_tool(const RunState& state, const ToolArguments& arguments);

}  // namespace task_tools

namespace tool_executor {

// Hands the entry, stamped with the run's session id, to the run's
// changelog channel; without one it is dropped, and a closed channel only
// logs a warning. Never fails.
void emit_changelog_entry(const RunState& state, persistence::ChangelogRecord entry);

// spawn_agent: prepares the stored task (agent id, instructions, context,
// files to touch) and queues its id on the run's spawn channel.
boost::asio::awaitable<ToolExecutionResult> spawn_agent_tool(const RunState& state, const ToolArguments& arguments);
// agent_<name>: spawn_agent for a stored task under the agent name; the
// call's context becomes the instructions.
boost::asio::awaitable<ToolExecutionResult> delegate_to_agent(const RunState& state, std::string_view tool_name,
                                                              const ToolArguments& arguments);
// bootstrap_agent_team: queues every pending task whose dependencies are done.
boost::asio::awaitable<ToolExecutionResult> bootstrap_agent_team_tool(const RunState& state,
                                                                      const ToolArguments& arguments);

}  // namespace tool_executor
}  // namespace corvanta::agent::chat_orchestrator
