/*
 * Judges tool calls against a set of limits and carries those limits between tasks as JSON.
 * limit_refusal is the centre: it tests the blocked capabilities, then the denied names, then the
 * allowed list, and the first test that fails gives the refusal text. Narrowing under a parent and
 * the check of an MCP server go through the same test, so they follow its matching rules. Limits
 * travel in a task's metadata; a stored form that cannot be read becomes the kid account's limits,
 * not an empty set.
 */
#include "corvanta/agent/chat_orchestrator/tool_limits.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace corvanta::agent::chat_orchestrator {

namespace {

using tool_table::Row;

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

tool_table::DoesSet blocked_set(const ToolLimits& limits) {
  tool_table::DoesSet out = 0;
  for (Capability c : limits.blocked) out |= tool_table::bit(c);
  return out;
}

// Whether a listed name stands for the call's tool: a name of the same row,
// or, for a row of many tools (agent_<name>, an MCP server's), the same name.
bool same_tool(const Row* listed, std::string_view listed_name, const Row* row, std::string_view name) {
  if (listed_name == name) return true;
  // Tools of a prefix row share that row without being the same tool: with agent_a listed, agent_b
  // finds the same row but must not match, so only equal text counts there.
  return listed && row && listed == row && !row->prefix;
}

// Whether a call of the tool `name` (of `row`) runs the tool a limit lists as
// `listed_name`: it is that tool, or reaches it besides.
bool runs_tool(const Row* row, std::string_view name, const Row* listed, std::string_view listed_name) {
  if (same_tool(listed, listed_name, row, name)) return true;
  // Two names of one row were settled by same_tool; leaving them out here keeps the outcome from
  // hanging on whether a row reaches itself.
  return listed && row && listed != row && tool_table::reaches(*row, *listed);
}

}  // namespace

// Blocked and denied lists are united and allowed lists intersected, so a child run can only lose
// tools against its parent.
ToolLimits ToolLimits::within(const ToolLimits& parent) const {
  ToolLimits out = *this;
  for (Capability c : parent.blocked)
    if (std::find(out.blocked.begin(), out.blocked.end(), c) == out.blocked.end()) out.blocked.push_back(c);
  for (const std::string& name : parent.denied)
    if (!contains(out.denied, name)) out.denied.push_back(name);
  if (!parent.allowed) return out;
  // No list of its own means no restriction yet, so the parent's list is taken whole.
  if (!out.allowed) {
    out.allowed = parent.allowed;
    return out;
  }
  // Only the parent's allowed list is tested here; its blocked and denied entries were merged
  // above.
  const ToolLimits parents_list{{}, parent.allowed, {}};
  // Parent {A, B} and child {B, C} leave {B}. Names are compared through their rows, so another
  // alias of a listed tool stays. A list emptied here is still set, and refuses every tool.
  std::erase_if(*out.allowed, [&](const std::string& name) { return limit_refusal(parents_list, name).has_value(); });
  return out;
}

ToolLimits kid_account_limits() {
  // The second member is an unset allowed list, which restricts nothing, and not an empty one,
  // which would refuse everything.
  return ToolLimits{
      {Capability::run_commands, Capability::write_files, Capability::delegate, Capability::fetch_web}, {}, {}};
}

std::optional<std::string> limit_refusal(const ToolLimits& limits, std::string_view tool_name) {
  const Row* row = tool_table::find(tool_name);
  if (row && tool_table::reaches_any(*row, blocked_set(limits)))
    return fmt::format("BLOCKED: The tool '{}' is not available on this account.", tool_name);
  for (const std::string& name : limits.denied) {
    // A denial also covers a tool that reaches the denied one, since running it would run the
    // denied tool as well.
    if (runs_tool(row, tool_name, tool_table::find(name), name))
      return fmt::format("DENIED: Tool '{}' is denied for this run", tool_name);
  }
  if (limits.allowed) {
    // the call's own tool must be listed, by any of its names; what it
    // reaches besides (a script's shell, a delegation's agent run) must be
    // run by a listed tool
    bool listed = false;
    for (const std::string& name : *limits.allowed)
      listed = listed || same_tool(tool_table::find(name), name, row, tool_name);
    bool beside_allowed = true;
    if (row) {
      for (const Row& other : tool_table::kRows) {
        if (&other == row || !tool_table::reaches(*row, other)) continue;
        bool run_by_listed = false;
        for (const std::string& name : *limits.allowed) {
          const Row* a = tool_table::find(name);
          run_by_listed = run_by_listed || (a && tool_table::reaches(*a, other));
        }
        beside_allowed = beside_allowed && run_by_listed;
      }
    }
    if (!listed || !beside_allowed) return fmt::format("DENIED: Tool '{}' is not in the allowed tools list", tool_name);
  }
  return std::nullopt;
}

std::vector<std::string> blocked_tool_names(const ToolLimits& limits) {
  std::vector<std::string> out;
  const tool_table::DoesSet blocked = blocked_set(limits);
  // Only blocked capabilities count here, not limits.denied; cli_blocked_names adds the denied
  // names itself.
  if (blocked == 0) return out;
  for (const Row& row : tool_table::kRows) {
    // a prefix row's names are its servers' and agents' own: the engines
    // are kept from them otherwise (no MCP server is configured for them)
    if (row.prefix || !tool_table::reaches_any(row, blocked)) continue;
    out.emplace_back(row.name);
    for (std::string_view alias : row.aliases)
      if (!alias.empty()) out.emplace_back(alias);
  }
  // unique drops only neighbours that are equal, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool mcp_server_allowed(const ToolLimits& limits, std::string_view server) {
  // The name has no tool part, so in a prefix row a list entry for the whole server matches by its
  // exact text, and an entry for one of its tools does not.
  return !limit_refusal(limits, fmt::format("{}{}", kMcpToolPrefix, server)).has_value();
}

namespace {

// These words are the stored form, read back by limits_from_json: renaming one makes limits
// already stored under the old word unreadable. A capability without an entry here is left out by
// limits_to_json.
constexpr std::array<std::pair<Capability, std::string_view>, tool_table::kDoesCount> kDoesNames = {{
    {Capability::read, "read"},
    {Capability::keep_records, "keep_records"},
    {Capability::ask_models, "ask_models"},
    {Capability::write_files, "write_files"},
    {Capability::run_commands, "run_commands"},
    {Capability::fetch_web, "fetch_web"},
    {Capability::delegate, "delegate"},
    {Capability::drive_window, "drive_window"},
}};

json::Value names_json(const std::vector<std::string>& names) {
  json::Array out;
  for (const std::string& n : names) out.emplace_back(n);
  return json::Value(std::move(out));
}

// The strings of a JSON array; false when it is no array of strings.
bool read_names(const json::Value* value, std::vector<std::string>& out) {
  // A missing member arrives as null and fails, which makes "blocked" and "denied" mandatory even
  // when they are empty.
  if (!value || !value->is_array()) return false;
  for (const json::Value& v : value->as_array()) {
    // The strings before the bad one stay in `out`; the caller has to drop them on false.
    if (!v.is_string()) return false;
    out.push_back(v.as_string());
  }
  return true;
}

}  // namespace

json::Value limits_to_json(const ToolLimits& limits) {
  json::Array blocked;
  for (Capability c : limits.blocked)
    for (const auto& [does, name] : kDoesNames)
      if (does == c) blocked.emplace_back(std::string(name));
  json::Object out;
  out.push_back({"blocked", json::Value(std::move(blocked))});
  // Leaving the key out keeps "no list" apart from an empty list, which is written as [] and
  // refuses every tool when read back.
  if (limits.allowed) out.push_back({"allowed", names_json(*limits.allowed)});
  out.push_back({"denied", names_json(limits.denied)});
  return json::Value(std::move(out));
}

ToolLimits limits_from_json(const json::Value& value) {
  ToolLimits out;
  std::vector<std::string> blocked;
  bool ok =
      value.is_object() && read_names(value.find("blocked"), blocked) && read_names(value.find("denied"), out.denied);
  for (const std::string& name : blocked) {
    const auto it = std::find_if(kDoesNames.begin(), kDoesNames.end(), [&](const auto& p) { return p.second == name; });
    // An unknown word fails the whole value, because skipping it would loosen the limits without a
    // trace.
    if (it == kDoesNames.end()) {
      ok = false;
      break;
    }
    out.blocked.push_back(it->first);
  }
  // `value` is known to be an object only while ok holds, so the lookup must stay inside this
  // test.
  if (ok) {
    if (const json::Value* allowed = value.find("allowed")) {
      out.allowed.emplace();
      ok = read_names(allowed, *out.allowed);
    }
  }
  // Whatever was read so far is dropped, so half-read limits are never returned.
  if (!ok) return kid_account_limits();
  return out;
}

void carry_limits(std::map<std::string, json::Value>& task_metadata, const ToolLimits& limits) {
  // Default limits write nothing; carried_limits reads a missing key back as the same default.
  if (limits == ToolLimits{}) return;
  task_metadata.insert_or_assign(std::string(kTaskLimitsKey), limits_to_json(limits));
}

ToolLimits carried_limits(const std::map<std::string, json::Value>& task_metadata) {
  const auto it = task_metadata.find(std::string(kTaskLimitsKey));
  return it == task_metadata.end() ? ToolLimits{} : limits_from_json(it->second);
}

bool runs_unlisted_tools(executors::ExecutorType type) {
  return type == executors::ExecutorType::Gemini || type == executors::ExecutorType::Codex;
}

}  // namespace corvanta::agent::chat_orchestrator
