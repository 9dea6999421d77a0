/*
 * Turns the Claude CLI's stream events into progress records for the caller and into notes about
 * sub-agents. One object serves a whole turn: it gathers the answer text, remembers the name of
 * each open tool call by id, and keeps the latest token counts. A tool call's start must pass
 * through before its result, because the result carries only the id and the name is looked up from
 * the start. The caller hands in the two output lists, sends on what was added, and stops reading
 * when an event returns false.
 */
#include "corvanta/agent/chat_orchestrator/cli_progress.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "corvanta/json/parse.h"
#include "corvanta/log/log.h"
#include "corvanta/tool_table/tool_table.h"

namespace corvanta::agent::chat_orchestrator {

namespace {

namespace p = harness::progress;
using executors::claude::CliStreamEvent;

spdlog::logger& lg() { return log::logger("corvanta_core::agent::chat_orchestrator::streaming"); }

constexpr std::string_view kAgentName = "Orchestrator";

// The first `n` characters of valid UTF-8 text (never half a character).
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == n) return std::string(text.substr(0, i));
    ++chars;
  }
  return std::string(text);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A call that starts a sub-agent, by its row: the CLI's Task and Agent are
// spawn_agent's, an engine's task hands work over as it does.
bool is_delegation(std::string_view name) {
  const tool_table::Row* row = tool_table::find_cli_call(name);
  // The CLI's own spelling is tried first; only then is the name lowered and looked up among the
  // table's own names.
  if (!row) row = tool_table::find(ascii_lower(name));
  const tool_table::Row* spawn = tool_table::find("spawn_agent");
  return row && !row->prefix && spawn && tool_table::reaches(*row, *spawn);
}

}  // namespace

// Judges by wording alone, since the content is all it is given. The first list counts only at the
// very start of the text, the second anywhere in it, so "exit code: 127" is a failure too, through
// "exit code: 1". Both lists must stay in lower case, as they are compared with lowered text.
bool tool_result_failed(std::string_view content) {
  static constexpr std::array<std::string_view, 5> starts = {"error:", "error ", "failed:", "failed ", "exception:"};
  static constexpr std::array<std::string_view, 5> holds = {"permission denied", "no such file or directory",
                                                            "command not found", "exit code: 1", "exit code: 2"};
  const std::string lower = ascii_lower(content);
  for (std::string_view s : starts) {
    if (lower.starts_with(s)) return true;
  }
  for (std::string_view s : holds) {
    if (lower.find(s) != std::string::npos) return true;
  }
  return false;
}

std::string cli_tool_blocked_message(std::string_view tool_name) {
  return fmt::format(
      "Tool '{}' is blocked in orchestrator mode. Use spawn_agent to delegate this operation to a subagent.", tool_name);
}

CliProgress::CliProgress(std::vector<std::string> blocked_cli_names) : blocked_(std::move(blocked_cli_names)) {}

bool CliProgress::on_event(const CliStreamEvent& event, std::vector<harness::AgentProgressEvent>& out,
                           std::vector<SubAgentNote>& notes) {
  if (auto* t = std::get_if<CliStreamEvent::Text>(&event.event)) {
    // Kept as well as reported: the turn takes the joined text as its answer and falls back to the
    // run's own output only when this is empty.
    text_ += t->text;
    out.emplace_back(p::AssistantText{t->text, 1});
    return true;
  }
  if (auto* use = std::get_if<CliStreamEvent::ToolUse>(&event.event)) {
    // Stored before the block check, so that the result of a blocked call still finds its name.
    // Blocked calls count in tool_calls_ too.
    tool_names_.insert_or_assign(use->id, use->name);
    ++tool_calls_;
    // An exact, case-sensitive comparison. A blocked call yields ToolBlocked in place of
    // ToolCallStarted, and no sub-agent records.
    if (std::find(blocked_.begin(), blocked_.end(), use->name) != blocked_.end()) {
      std::string message = cli_tool_blocked_message(use->name);
      lg().warn("SECURITY: Blocked tool call '{}' (id: {}) in orchestrator mode: {}", use->name, use->id, message);
      out.emplace_back(p::ToolBlocked{use->name, std::move(message)});
      return true;
    }
    out.emplace_back(p::ToolCallStarted{use->name, use->id, use->input, std::string(kAgentName), 1});
    if (!is_delegation(use->name)) return true;
    current_subagent_ = use->id;
    std::string description = "Executing delegated task...";
    std::string agent_type = "Subagent";
    // Input that does not parse, or is no object, leaves the two default texts standing. "prompt"
    // wins over "description", which is read only when "prompt" is absent, not when it has another
    // type.
    if (auto input = json::parse(use->input); input && input->is_object()) {
      const json::Value* text = input->find("prompt");
      if (!text) text = input->find("description");
      if (text && text->is_string()) description = text->as_string();
      if (const json::Value* type = input->find("subagent_type"); type && type->is_string()) {
        agent_type = type->as_string();
      }
    }
    std::string name = fmt::format("{} Agent", agent_type);
    // Takes copies, because description and agent_type are moved into the note just below.
    out.emplace_back(p::SubAgentSpawned{use->id, name, agent_type, description});
    json::Object data;
    data.push_back({"name", json::Value(name)});
    data.push_back({"task_description", json::Value(std::move(description))});
    notes.push_back({true, use->id, std::move(agent_type), false, json::Value(std::move(data)), std::nullopt});
    return true;
  }
  if (auto* result = std::get_if<CliStreamEvent::ToolResult>(&event.event)) {
    std::string name = "unknown";
    if (auto it = tool_names_.find(result->tool_use_id); it != tool_names_.end()) {
      // The entry leaves the map with its result, so the map holds only open calls; a second
      // result for the same id would be reported as "unknown".
      name = std::move(it->second);
      tool_names_.erase(it);
    }
    const bool success = !tool_result_failed(result->content);
    // Must be worked out before the next statement moves the name away.
    const bool delegation = is_delegation(name);
    out.emplace_back(p::ToolCallCompleted{std::move(name), result->tool_use_id, first_chars(result->content, 2000),
                                          std::string(), std::string(kAgentName), 0, 1, success});
    if (!delegation) return true;
    // Cleared only by its own result: if B started after A, A's end leaves B as the current one.
    if (current_subagent_ == result->tool_use_id) current_subagent_.reset();
    out.emplace_back(p::SubAgentCompleted{result->tool_use_id, first_chars(result->content, 200), success});
    json::Object data;
    data.push_back({"output_preview", json::Value(first_chars(result->content, 500))});
    notes.push_back({false, result->tool_use_id, std::string(), success, json::Value(std::move(data)), std::nullopt});
    return true;
  }
  if (auto* usage = std::get_if<CliStreamEvent::Usage>(&event.event)) {
    lg().debug("Token usage: input={}, output={}, subagent={}", usage->input_tokens, usage->output_tokens,
               current_subagent_ ? fmt::format("Some(\"{}\")", *current_subagent_) : std::string("None"));
    // Each usage event replaces the counts rather than adding to them, so the last one stands.
    input_tokens_ = usage->input_tokens;
    output_tokens_ = usage->output_tokens;
    // the counts travel as their low 32 bits
    out.emplace_back(p::UsageReported{std::nullopt, static_cast<std::uint32_t>(usage->input_tokens),
                                      static_cast<std::uint32_t>(usage->output_tokens)});
    return true;
  }
  if (auto* error = std::get_if<CliStreamEvent::Error>(&event.event)) {
    out.emplace_back(p::ErrorOccurred{error->message, 0, false});
    return true;
  }
  return false;  // Done
}

}  // namespace corvanta::agent::chat_orchestrator
