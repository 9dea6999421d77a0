/*
 * Cleans tool output of chat role markers and spots destructive shell commands, both by plain
 * substring search against fixed lists. The two functions share no state and call only text
 * helpers, so they can be used in any order.
 */
#include "corvanta/agent/chat_orchestrator/security.h"

#include <array>

#include <fmt/format.h>

#include "corvanta/text/unicode_case.h"
#include "corvanta/text/utf8.h"

namespace corvanta::agent::chat_orchestrator::security {

namespace {

constexpr std::size_t sanitize_cap = 100000;

constexpr std::array<std::string_view, 6> role_markers = {"<|system|>", "<|assistant|>", "<|user|>",
                                                          "SYSTEM:",    "Human:",        "Assistant:"};

// Already lower case, as the command is compared.
constexpr std::array<std::string_view, 12> nuclear_patterns = {
    "rm -rf /",        "rm -rf /*",     "rm -fr /",       "rm -fr /*",       "mkfs",     "> /dev/sda",
    "dd if=/dev/zero", ":(){ :|:& };:", "chmod -r 777 /", "chmod -r 777 /*", "chown -r", "format c:"};

}  // namespace

// Markers are matched with their case. Each pass copies into a new string and resumes after the
// marker, so the inserted text is not searched again for that marker.
std::string sanitize_tool_output(std::string_view text) {
  std::string out(text);
  for (std::string_view marker : role_markers) {
    std::size_t pos = out.find(marker);
    if (pos == std::string::npos) continue;
    std::string replaced;
    replaced.reserve(out.size());
    std::size_t from = 0;
    for (; pos != std::string::npos; pos = out.find(marker, from)) {
      replaced.append(out, from, pos - from);
      replaced += "[FILTERED]";
      from = pos + marker.size();
    }
    replaced.append(out, from);
    out = std::move(replaced);
  }
  if (out.size() <= sanitize_cap) return out;
  // The total is the size after replacement: each "Human:" adds four bytes. The notice comes on
  // top of the cap.
  return fmt::format("{}...\n[OUTPUT TRUNCATED: {} bytes total]", text::utf8_prefix(out, sanitize_cap), out.size());
}

bool is_blocked_command(std::string_view command) {
  // lower-casing needs valid text; a command that is not UTF-8 is compared
  // on its repaired form, which keeps every ASCII pattern intact
  const std::string valid = text::utf8_lossy(command);
  // Lowering lets "chmod -R 777 /" meet its pattern; inner spacing must still match exactly.
  const std::string lower = text::to_lower(text::trim_unicode_whitespace(valid));
  for (std::string_view pattern : nuclear_patterns) {
    if (lower.find(pattern) != std::string::npos) return true;
  }
  return false;
}

}  // namespace corvanta::agent::chat_orchestrator::security
