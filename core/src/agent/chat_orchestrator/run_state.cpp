/*
 * Decides which tools and actions a run may use, and turns names into roles and engines. Nothing
 * here is remembered between calls except constant tables; the checks read their flags from the
 * RunState passed in, so a changed flag counts from the next call. Two gates stand side by side:
 * blocked_for goes by tool name and joins the tool table's marks with the flags, while
 * check_orchestrator_policy goes by kind of action and words the refusal. Both lift the sub-agent
 * rule for a run with edits_files_itself only on file work, and only while allow_file_writes is
 * set.
 */
#include "corvanta/agent/chat_orchestrator/run_state.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "corvanta/text/unicode_case.h"
#include "corvanta/text/utf8.h"
#include "corvanta/tool_table/tool_table.h"

namespace corvanta::agent::chat_orchestrator {

namespace {
// The position is the enum value: both conversions below index by it, so the order must follow
// AgentRole.
constexpr std::array<std::string_view, 5> role_names = {"Orchestrator", "Planner", "Coder", "Tester", "Reviewer"};
}

// at() throws std::out_of_range for a value cast from outside the five roles.
std::string_view agent_role_name(AgentRole role) { return role_names.at(static_cast<std::size_t>(role)); }

// The match is exact, case included: "Coder" gives index 2 as a role, "coder" gives nullopt.
std::optional<AgentRole> agent_role_from_name(std::string_view name) {
  for (std::size_t i = 0; i < role_names.size(); ++i) {
    if (role_names[i] == name) return static_cast<AgentRole>(i);
  }
  return std::nullopt;
}

// Fields not assigned here, the policy flags among them, keep the defaults of RunState.
RunState RunState::for_config(const OrchestratorConfig& config) {
  RunState state;
  state.working_dir = config.working_dir.value_or(".");
  state.task_id = config.task_id;
  state.limits = config.limits;
  return state;
}

// nullopt means the action may go on. The outright ban is tested before the sub-agent rule, so
// when both apply the text names the ban. edits_files_itself excuses file writes but not bash,
// which stays refused as long as must_use_sub_agents is set.
std::optional<std::string> check_orchestrator_policy(const RunState& state, const PolicyAction& action) {
  const char* reason = nullptr;
  switch (action.kind) {
    case PolicyAction::Kind::FileWrite:
      if (!state.allow_file_writes) {
        reason = "Orchestrator policy forbids direct file writes";
      } else if (state.must_use_sub_agents && !state.edits_files_itself) {
        reason = "Orchestrator policy requires using sub-agents for file operations";
      }
      break;
    case PolicyAction::Kind::BashCommand:
      if (!state.allow_bash) {
        reason = "Orchestrator policy forbids direct bash execution";
      } else if (state.must_use_sub_agents) {
        reason = "Orchestrator policy requires using sub-agents for bash operations";
      }
      break;
    case PolicyAction::Kind::TaskExecution:
      if (state.must_create_task_first) reason = "Orchestrator policy requires task creation before execution";
      break;
  }
  if (!reason) return std::nullopt;
  return fmt::format(
      "ORCHESTRATOR_POLICY_VIOLATION: {}\nTask ID: {}\nPolicy: must_create_task_first={}, must_use_sub_agents={}, "
      "must_use_registered_agents={}",
      reason, state.task_id.value_or("NONE"), state.must_create_task_first, state.must_use_sub_agents,
      state.must_use_registered_agents);
}

const std::vector<std::string>& orchestrator_blocked_list() {
  // every name of the rows whose work goes to sub-agents, in their order
  static const std::vector<std::string> list = [] {
    std::vector<const tool_table::Row*> rows;
    for (const tool_table::Row& row : tool_table::kRows)
      if (row.sub_agent_work != 0) rows.push_back(&row);
    // The sort must be stable to keep table order within one rank: rows ranked 2, 1, 2 come out as
    // the 1, then both 2s as they stood.
    std::stable_sort(rows.begin(), rows.end(), [](const tool_table::Row* a, const tool_table::Row* b) {
      return a->sub_agent_work < b->sub_agent_work;
    });
    std::vector<std::string> out;
    for (const tool_table::Row* row : rows) {
      out.emplace_back(row->name);
      for (std::string_view alias : row->aliases)
        if (!alias.empty()) out.emplace_back(alias);
    }
    return out;
  }();
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  return list;
}

// Unknown names and names that resolve to a prefix row are not blocked.
bool is_orchestrator_blocked(std::string_view tool_name) {
  const tool_table::Row* row = tool_table::find(tool_name);
  return row && !row->prefix && row->sub_agent_work != 0;
}

bool is_own_file_tool(std::string_view tool_name) {
  static constexpr std::array<tool_table::On<tool_table::road::orchestrator>, 5> names = {"read_file", "write_file",
                                                                                          "edit_file", "glob", "grep"};
  return std::find(names.begin(), names.end(), tool_name) != names.end();
}

bool forbidden_for(const RunState& state, std::string_view tool_name) {
  return limit_refusal(state.limits, tool_name).has_value();
}

// With all three flags set, "edit_file" passes, while a blocked tool outside the five own file
// tools stays blocked. Without allow_file_writes the exception falls away for the reading tools
// too.
bool blocked_for(const RunState& state, std::string_view tool_name) {
  if (!state.must_use_sub_agents || !is_orchestrator_blocked(tool_name)) return false;
  return !(state.edits_files_itself && state.allow_file_writes && is_own_file_tool(tool_name));
}

std::optional<executors::ExecutorType> executor_type_from_name(std::string_view name) {
  using executors::ExecutorType;
  // Keys must be lower case, since the name is lowered before the comparison; a key with a capital
  // would match nothing.
  static const std::vector<std::pair<std::string_view, ExecutorType>> table = {
      {"claude", ExecutorType::ClaudeCli},
      {"anthropic", ExecutorType::ClaudeCli},
      {"claude-cli", ExecutorType::ClaudeCli},
      {"claude cli", ExecutorType::ClaudeCli},
      {"gemini", ExecutorType::Gemini},
      {"google", ExecutorType::Gemini},
      {"gemini-cli", ExecutorType::Gemini},
      {"gemini cli", ExecutorType::Gemini},
      {"codex", ExecutorType::Codex},
      {"codex-cli", ExecutorType::Codex},
      {"codex cli", ExecutorType::Codex},
      {"ollama", ExecutorType::Ollama},
      {"local", ExecutorType::Ollama},
      {"groq", ExecutorType::Groq},
      {"deepinfra", ExecutorType::DeepInfra},
      {"deep-infra", ExecutorType::DeepInfra},
      {"cerebras", ExecutorType::Cerebras},
      {"together", ExecutorType::TogetherAi},
      {"togetherai", ExecutorType::TogetherAi},
      {"together-ai", ExecutorType::TogetherAi},
      {"together ai", ExecutorType::TogetherAi},
      {"deepseek", ExecutorType::DeepSeek},
      {"deep-seek", ExecutorType::DeepSeek},
      {"claude-api", ExecutorType::AnthropicApi},
      {"anthropic-api", ExecutorType::AnthropicApi},
      {"anthropic_api", ExecutorType::AnthropicApi},
      {"gpt", ExecutorType::OpenAi},
      {"openai", ExecutorType::OpenAi},
      {"openai-api", ExecutorType::OpenAi},
      {"openai_api", ExecutorType::OpenAi},
      {"openrouter", ExecutorType::OpenRouter},
      {"open-router", ExecutorType::OpenRouter},
      {"mistral", ExecutorType::Mistral},
      {"xai", ExecutorType::Xai},
      {"grok", ExecutorType::Xai},
      {"glm", ExecutorType::Glm},
      {"glm-4", ExecutorType::Glm},
      {"zhipu", ExecutorType::Glm},
      {"zhipuai", ExecutorType::Glm},
      {"minimax", ExecutorType::MiniMax},
      {"mini-max", ExecutorType::MiniMax},
  };
  // names that are not UTF-8 name no engine; to_lower needs valid text
  if (!text::is_valid_utf8(name)) return std::nullopt;
  const std::string lower = text::to_lower(name);
  // Whole names are compared, not prefixes: "Claude CLI" is lowered to "claude cli" and gives
  // ClaudeCli, while "claude-api" gives AnthropicApi.
  for (const auto& [key, type] : table) {
    if (key == lower) return type;
  }
  return std::nullopt;
}

}  // namespace corvanta::agent::chat_orchestrator
