#pragma once
// The orchestrator's words as the Claude CLI reads them: tool names for
// --allowedTools / --disallowedTools, and session ids for --session-id.

#include <string>
#include <string_view>
#include <vector>

namespace corvanta::agent::chat_orchestrator {

// Tool names as the CLI's, by the names their rows in the tool table give
// the CLI: read_file → Read; write_file, create_file → Write; edit_file →
// Edit and NotebookEdit; bash, execute_command, shell → Bash; glob → Glob;
// grep → Grep; list_dir → LS; web_fetch → WebFetch; web_search →
// WebSearch; spawn_agent, task → Task; ... "mcp__" names and the CLI's own
// names (also with a "(...)" rule, as in "Bash(git:*)") pass unchanged;
// names whose rows give the CLI none are dropped. First-seen order, no
// repeats.
std::vector<std::string> cli_tool_names(const std::vector<std::string>& names);

// A UUID passes unchanged (the CLI takes nothing else); any other id gives
// the version-5 UUID of "corvanta-chat:" + id in the URL namespace, so one
// conversation always maps to the same CLI session.
std::string cli_session_id(std::string_view session_id);

}  // namespace corvanta::agent::chat_orchestrator
