#pragma once
// What stands between the model and the outside world that the tools
// touch: the filter for text handed back to the model, and the short list
// of commands that never run. The list is a tripwire, not a safety
// boundary: the policy and the sub-agents' own checks are.

#include <string>
#include <string_view>

namespace corvanta::agent::chat_orchestrator::security {

// The text with each chat-role marker ("<|system|>", "<|assistant|>",
// "<|user|>", "SYSTEM:", "Human:", "Assistant:") replaced by "[FILTERED]",
// then cut to 100000 bytes on a character boundary with
// "...\n[OUTPUT TRUNCATED: {n} bytes total]" appended.
std::string sanitize_tool_output(std::string_view text);

// Whether the command, lower-cased and trimmed, contains one of the
// patterns that are always refused ("rm -rf /", "mkfs", "chown -r", ...).
bool is_blocked_command(std::string_view command);

}  // namespace corvanta::agent::chat_orchestrator::security
