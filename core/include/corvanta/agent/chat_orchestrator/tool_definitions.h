#pragma once
// The catalogue of tools offered to models: 45 definitions built in code,
// and the two selections that are actually offered (the orchestrator's task
// and agent tools, and an agent's working tools). The catalogue is built
// afresh for each call; the selections are made once and shared, read-only.

#include <map>
#include <string>
#include <vector>

#include "corvanta/agent/harness/tool_format.h"

namespace corvanta::agent::chat_orchestrator {

using harness::ToolSpec;

// The whole catalogue by name; every entry carries cache_control "ephemeral".
std::map<std::string, ToolSpec> tool_definitions();

// The orchestrator's 10 task and agent tools, in ascending name order.
const std::vector<ToolSpec>& orchestrator_tool_registry();
// The file tools a run that may change files itself is offered besides:
// read_file, write_file, edit_file, glob and grep, in ascending name order.
const std::vector<ToolSpec>& file_tool_registry();

// The 26 tools an agent works with, in ascending name order.
const std::vector<ToolSpec>& build_tool_registry();

}  // namespace corvanta::agent::chat_orchestrator
