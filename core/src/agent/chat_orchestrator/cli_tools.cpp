#include "corvanta/agent/chat_orchestrator/cli_tools.h"

#include <algorithm>
#include <array>
#include <utility>

#include "corvanta/crypto/crypto.h"

namespace corvanta::agent::chat_orchestrator {

namespace {

struct Mapping {
  std::string_view ours;
  std::array<std::string_view, 2> cli;
};

constexpr std::array<Mapping, 14> mappings = {{
    {"read_file", {"Read", {}}},
    {"write_file", {"Write", {}}},
    {"create_file", {"Write", {}}},
    {"edit_file", {"Edit", "NotebookEdit"}},
    {"bash", {"Bash", {}}},
    {"execute_command", {"Bash", {}}},
    {"shell", {"Bash", {}}},
    {"glob", {"Glob", {}}},
    {"grep", {"Grep", {}}},
    {"list_dir", {"LS", {}}},
    {"web_fetch", {"WebFetch", {}}},
    {"web_search", {"WebSearch", {}}},
    {"spawn_agent", {"Task", {}}},
    {"task", {"Task", {}}},
}};

constexpr std::array<std::string_view, 19> cli_names = {
    "Bash",      "BashOutput", "Edit",      "ExitPlanMode", "Glob",         "Grep", "KillBash",
    "KillShell", "LS",         "MultiEdit", "NotebookEdit", "NotebookRead", "Read", "SlashCommand",
    "Task",      "TodoWrite",  "WebFetch",  "WebSearch",    "Write"};

bool is_cli_name(std::string_view name) {
  // a rule such as "Bash(git log:*)" names the tool before the parenthesis
  const std::size_t paren = name.find('(');
  if (paren != std::string_view::npos) {
    if (!name.ends_with(")")) return false;
    name = name.substr(0, paren);
  }
  return std::find(cli_names.begin(), cli_names.end(), name) != cli_names.end();
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> cli_tool_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  auto add = [&out](std::string_view name) {
    if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) out.emplace_back(name);
  };
  for (const std::string& name : names) {
    if (name.starts_with("mcp__") || is_cli_name(name)) {
      add(name);
      continue;
    }
    for (const Mapping& m : mappings) {
      if (m.ours == name) {
        for (std::string_view cli : m.cli) add(cli);
        break;
      }
    }
  }
  return out;
}

std::string cli_session_id(std::string_view session_id) {
  if (is_uuid(session_id)) return std::string(session_id);
  // the URL namespace, 6ba7b811-9dad-11d1-80b4-00c04fd430c8, as bytes
  static const std::string url_namespace("\x6b\xa7\xb8\x11\x9d\xad\x11\xd1\x80\xb4\x00\xc0\x4f\xd4\x30\xc8", 16);
  return crypto::uuid_v5(url_namespace, std::string("corvanta-chat:").append(session_id));
}

}  // namespace corvanta::agent::chat_orchestrator
