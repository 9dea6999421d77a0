#pragma once
// The screen of tool-call arguments for shell injection (shell tools only)
// and for phrases that try to override the model's instructions (every
// tool). It only warns: the call runs whatever it finds.

#include <string>
#include <string_view>
#include <vector>

#include "corvanta/json/value.h"
#include "corvanta/text/pattern_set.h"

namespace corvanta::sidekick::injection_scan {

enum class ThreatSeverity { Low, Medium, High };
// "low", "medium", "high".
std::string_view severity_word(ThreatSeverity severity);

struct InjectionThreat {
  std::string threat_type;  // "Shell Injection" or "Role Hijack"
  std::string description;
  ThreatSeverity severity = ThreatSeverity::Low;
  friend bool operator==(const InjectionThreat&, const InjectionThreat&) = default;
};

// Built once, on first use, and shared read-only.
const text::PatternSet& shell_injection_set();
const text::PatternSet& role_hijack_set();

// The string values of `value`, depth first: arrays in order, objects by
// ascending key (keys themselves are not collected).
std::vector<std::string> collect_strings(const json::Value& value);

// At most one "Shell Injection" (High, shell tools "bash", "shell",
// "execute_command" only) and one "Role Hijack" (Medium) per text, shell
// first, texts in collect_strings order.
std::vector<InjectionThreat> scan_tool_arguments(std::string_view tool_name, const json::Value& input);

}  // namespace corvanta::sidekick::injection_scan
