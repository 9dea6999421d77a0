/*
 * Translates what the orchestrator is configured with into the forms the Claude CLI takes: tool
 * names into the CLI's names, and a chat session's id into a UUID. Both are computed from their
 * arguments and the tool table, with no state kept between calls.
 */
#include "corvanta/agent/chat_orchestrator/cli_tools.h"

#include <algorithm>
#include <array>
#include <utility>

#include "corvanta/crypto/crypto.h"
#include "corvanta/tool_table/tool_table.h"

namespace corvanta::agent::chat_orchestrator {

namespace {

bool is_cli_name(std::string_view name) {
  // a rule such as "Bash(git log:*)" names the tool before the parenthesis
  const std::size_t paren = name.find('(');
  if (paren != std::string_view::npos) {
    // An opened rule must also be closed: "Bash(git" is refused, while "Bash(git log:*)" is looked
    // up as "Bash".
    if (!name.ends_with(")")) return false;
    name = name.substr(0, paren);
  }
  // the CLI's names are those the tool table gives its rows
  return tool_table::find_cli(name) != nullptr;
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
    // MCP names and CLI names pass through unchanged, a rule's parenthesis included. Other names
    // become the CLI names of their table row, possibly several; a name without a row adds
    // nothing.
    if (name.starts_with("mcp__") || is_cli_name(name)) {
      add(name);
      continue;
    }
    if (const tool_table::Row* row = tool_table::find(name))
      for (std::string_view cli : row->cli) add(cli);
  }
  return out;
}

// The same session id must give the same UUID every time, or a later turn could not resume the CLI
// session an earlier one began.
std::string cli_session_id(std::string_view session_id) {
  if (is_uuid(session_id)) return std::string(session_id);
  // the URL namespace, 6ba7b811-9dad-11d1-80b4-00c04fd430c8, as bytes
  static const std::string url_namespace("\x6b\xa7\xb8\x11\x9d\xad\x11\xd1\x80\xb4\x00\xc0\x4f\xd4\x30\xc8", 16);
  return crypto::uuid_v5(url_namespace, std::string("corvanta-chat:").append(session_id));
}

}  // namespace corvanta::agent::chat_orchestrator
