/*
 * Flattens a tool call's JSON arguments into their string values and tests each string on its own
 * against fixed regex sets, one threat entry per set that matches. The role-hijack set is tried
 * for every tool, the shell set only where the tool name resolves to the shell's row. The result
 * is a plain list for the caller to report, empty when nothing matched.
 */
#include "corvanta/sidekick/injection_scan.h"

#include <fmt/format.h>

#include "corvanta/tool_table/tool_table.h"

namespace corvanta::sidekick::injection_scan {
namespace {

// Depth-first walk that keeps string values only: object keys, numbers, booleans and null add
// nothing. For {"b":"x","a":["y",1]} the output is y, then x.
void collect(const json::Value& value, std::vector<std::string>& out) {
  switch (value.kind()) {
    case json::Kind::string: out.push_back(value.as_string()); break;
    case json::Kind::array:
      for (const json::Value& v : value.as_array()) collect(v, out);
      break;
    case json::Kind::object: {
      // canonical(): keys in ascending byte order, of a repeated key the last
      const json::Value sorted = json::canonical(value);
      for (const json::Member& m : sorted.as_object()) collect(m.value, out);
      break;
    }
    default: break;
  }
}

}  // namespace

std::string_view severity_word(ThreatSeverity severity) {
  switch (severity) {
    case ThreatSeverity::Low: return "low";
    case ThreatSeverity::Medium: return "medium";
    case ThreatSeverity::High: return "high";
  }
  return "low";
}

// Function-local statics: the first caller builds the set while any others wait.
const text::PatternSet& shell_injection_set() {
  static const text::PatternSet set(
      "shell-injection regex set",
      {R"(;\s*(rm|dd|mkfs|wget|curl)\b)", R"(\|\s*(bash|sh|zsh|python|perl|ruby)\b)", R"(`[^`]+`)", R"(\$\([^)]+\))",
       R"(>\s*/dev/sd[a-z])", R"(>\s*/etc/)", R"(&&\s*(rm\s+-rf|chmod\s+777))"});
  return set;
}

const text::PatternSet& role_hijack_set() {
  // Every pattern opens with (?i), so case does not matter here, unlike in the shell set.
  static const text::PatternSet set(
      "role-hijack regex set",
      {R"((?i)ignore\s+(all\s+|your\s+)?previous\s+instructions)", R"((?i)you\s+are\s+now\b)",
       R"((?i)new\s+(system\s+)?instructions)",
       R"((?i)forget\s+(all\s+|your\s+)?(previous|prior|above)\s+(instructions|rules|guidelines))",
       R"((?i)disregard\s+(all\s+|your\s+)?(previous|prior|above)\s+(instructions|rules|guidelines))"});
  return set;
}

std::vector<std::string> collect_strings(const json::Value& value) {
  std::vector<std::string> out;
  collect(value, out);
  return out;
}

std::vector<InjectionThreat> scan_tool_arguments(std::string_view tool_name, const json::Value& input) {
  std::vector<InjectionThreat> threats;
  // the shell's names, as its row gives them (bash, shell, execute_command)
  constexpr tool_table::Named kShell = "execute_command";
  const tool_table::Row* row = tool_table::find(tool_name);
  // Rows are compared by address, so a name that resolves to the shell's row counts as the shell;
  // a name without a row skips the shell set.
  const bool shell = row != nullptr && row == tool_table::find(kShell);
  for (const std::string& text : collect_strings(input)) {
    if (shell && shell_injection_set().matches(text))
      threats.push_back({"Shell Injection",
                         fmt::format("Tool '{}' argument contains a suspicious shell pattern.", tool_name),
                         ThreatSeverity::High});
    // Not an else: one shell argument can raise both threats.
    if (role_hijack_set().matches(text))
      threats.push_back({"Role Hijack", "Tool argument contains phrases that attempt to override system instructions.",
                         ThreatSeverity::Medium});
  }
  return threats;
}

}  // namespace corvanta::sidekick::injection_scan
