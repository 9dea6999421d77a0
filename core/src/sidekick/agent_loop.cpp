#include "corvanta/sidekick/agent_loop.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>

#include "corvanta/json/write.h"
#include "corvanta/agent/tool_gate.h"
#include "corvanta/log/log.h"
#include "corvanta/sidekick/mcp_client.h"
#include "corvanta/tool_table/tool_table.h"
#include "sidekick/prompts.h"

namespace corvanta::sidekick::agent_loop {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using llm_client::ContentBlock;
using llm_client::LlmMessage;
using llm_client::Role;
using llm_client::ToolUseBlock;

spdlog::logger& lg() { return log::logger("sidekick::agent_loop"); }

// Room for this many stream events between the client and the turn.
constexpr std::size_t kStreamCapacity = 128;

// A consumer that has gone is not the turn's concern: the send is dropped.
asio::awaitable<void> emit(const EventSender& events, AgentEvent event) { co_await events.send(std::move(event)); }

std::string_view persona(const SidekickRole& role) {
  using K = SidekickRole::Kind;
  switch (role.kind) {
    case K::Storyteller: return prompts::storyteller;
    case K::Builder: return prompts::builder;
    case K::Launcher: return prompts::launcher;
    case K::Marketing: return prompts::marketing;
    case K::Community: return prompts::community;
    case K::Monitor: return prompts::monitor;
    case K::Analyst: return prompts::analyst;
    case K::Reviewer: return prompts::reviewer;
    case K::Custom: return prompts::custom_role;
  }
  return prompts::custom_role;
}

// The first limit the bot has reached, counting what it spent in the
// limit's period before this session.
const CostLimit* reached_limit(const SidekickAgent& agent) {
  for (const CostLimit& limit : agent.cost_limits)
    if (limit.spent_before_usd + agent.total_cost_usd >= limit.limit_usd) return &limit;
  return nullptr;
}

asio::awaitable<AgentRunError> stop_at_limit(const SidekickAgent& agent, const CostLimit& limit,
                                             const EventSender& events) {
  AgentEvent status = agent_event::StatusChanged{"cost_limit_hit", limit.type, limit.limit_usd};
  co_await emit(events, std::move(status));
  AgentRunError error;
  error.kind = AgentRunError::Kind::CostLimit;
  error.spent_usd = limit.spent_before_usd + agent.total_cost_usd;
  co_return error;
}

std::vector<llm_client::LlmToolDef> offered_tools(const SidekickAgent& agent) {
  std::vector<llm_client::LlmToolDef> defs = tools::tool_definitions(agent.tools);
  if (agent.mcp) {
    for (const mcp_client::McpTool& t : agent.mcp->tools)
      defs.push_back({fmt::format("mcp__{}_{}", t.server_key, t.tool_name),
                      fmt::format("[MCP:{}] {}", t.server_name, t.description), t.input_schema});
  }
  // offered: what the gate would let the call of run or ask about
  std::erase_if(defs, [&](const llm_client::LlmToolDef& d) {
    const agent::GateVerdict verdict = agent::tool_gate::gate(
        {tool_table::road::sidekick | tool_table::road::mcp, d.name, agent.account_limits, std::nullopt});
    return !std::holds_alternative<agent::Runs>(verdict);
  });
  return defs;
}

// One streamed model call: text pieces go to the user as they come; the
// answer is put together from them. A fallback voids what the failed
// attempt sent, so that neither its text nor its tool uses are kept.
asio::awaitable<std::variant<llm_client::LlmResponse, llm_client::LlmError>> streamed_call(
    const SidekickAgent& agent, const std::vector<LlmMessage>& messages,
    const std::vector<llm_client::LlmToolDef>& tools, const EventSender& events) {
  // named, not bound: clang 14 lets no lambda capture a structured binding
  auto queue = runtime::make_bounded_queue<llm_client::LlmStreamEvent>(kStreamCapacity);
  auto& tx = queue.first;
  auto& rx = queue.second;
  std::optional<llm_client::LlmError> failure;
  std::string text;
  std::vector<ToolUseBlock> uses;
  llm_client::TokenUsage usage;
  std::optional<llm_client::StopReason> stop_reason;
  std::string model = agent.client.model;

  auto call = [&](llm_client::StreamSender sender) -> asio::awaitable<void> {
    failure = co_await agent.client.stream_with_fallback(messages, tools, std::move(sender), agent.cancel);
  };
  auto drain = [&]() -> asio::awaitable<void> {
    while (auto item = co_await rx.recv()) {
      if (auto* delta = std::get_if<llm_client::stream_event::TextDelta>(&*item)) {
        text += delta->text;
        AgentEvent piece = agent_event::TextDelta{std::move(delta->text)};
        co_await emit(events, std::move(piece));
      } else if (auto* use = std::get_if<ToolUseBlock>(&*item)) {
        uses.push_back(std::move(*use));
      } else if (auto* done = std::get_if<llm_client::stream_event::Done>(&*item)) {
        usage = done->usage;
        stop_reason = done->stop_reason;
        model = done->model;
      } else {
        auto& fallback = std::get<llm_client::stream_event::Fallback>(*item);
        lg().info("Provider fallback: {} -> {} ({})", fallback.failed_provider, fallback.next_provider, fallback.reason);
        text.clear();
        uses.clear();
        AgentEvent notice = agent_event::ProviderFallback{
            std::move(fallback.failed_provider), std::move(fallback.next_provider), std::move(fallback.reason)};
        co_await emit(events, std::move(notice));
      }
    }
  };
  auto both = call(std::move(tx)) && drain();
  co_await std::move(both);

  if (failure) co_return std::move(*failure);
  llm_client::LlmResponse answer;
  if (!text.empty()) answer.content.emplace_back(llm_client::TextBlock{std::move(text)});
  for (ToolUseBlock& u : uses) answer.content.emplace_back(std::move(u));
  answer.model = std::move(model);
  answer.usage = usage;
  answer.stop_reason = stop_reason;
  co_return answer;
}

AgentRunError cancelled() { return AgentRunError{AgentRunError::Kind::Cancelled, {}, 0.0}; }

}  // namespace

std::string format_agent_run_error(const AgentRunError& error) {
  switch (error.kind) {
    case AgentRunError::Kind::Llm: return fmt::format("LLM error: {}", llm_client::format_llm_error(error.llm));
    case AgentRunError::Kind::CostLimit: return fmt::format("Cost limit reached (${:.4f} spent)", error.spent_usd);
    case AgentRunError::Kind::Cancelled: return "Agent run cancelled";
  }
  return {};
}

std::string system_prompt(const SidekickAgent& agent) {
  std::string out(persona(agent.role));
  out += "\n\n## Project: ";
  out += agent.project_name;
  out += "\n\n";
  out += agent.project_line;
  out += "\n";
  if (agent.custom_instructions) {
    out += "\n## Additional Instructions\n\n";
    out += *agent.custom_instructions;
    out += "\n";
  }
  if (agent.canvas_section) {
    out += "\n\n";
    out += prompts::canvas_section;
    out += "\n";
  }
  out += "\n\n";
  out += prompts::rules_section;
  out += "\n";
  return out;
}

ModelPrice model_price(std::string_view model) {
  struct Row {
    std::string_view text;
    ModelPrice price;
  };
  // first match wins: the longer names come before their prefixes
  static constexpr Row rows[] = {
      {"opus", {15.00, 75.00}},  {"sonnet", {3.00, 15.00}}, {"haiku", {0.25, 1.25}},   {"gpt-4o-mini", {0.15, 0.60}},
      {"gpt-4o", {2.50, 10.00}}, {"gpt-4", {10.00, 30.00}}, {"gpt-3.5", {0.15, 0.60}}, {"gemini", {1.25, 5.00}},
  };
  for (const Row& r : rows)
    if (model.find(r.text) != std::string_view::npos) return r.price;
  return {3.00, 15.00};
}

double call_cost(std::string_view model, const llm_client::TokenUsage& usage) {
  const ModelPrice p = model_price(model);
  return static_cast<double>(usage.input_tokens) / 1'000'000.0 * p.input_per_million +
         static_cast<double>(usage.output_tokens) / 1'000'000.0 * p.output_per_million +
         static_cast<double>(usage.cache_read_tokens) / 1'000'000.0 * p.input_per_million * 0.1;
}

asio::awaitable<std::optional<AgentRunError>> run_agent(std::string user_message, SidekickAgent& agent,
                                                        EventSender events) {
  agent.last_active = std::chrono::steady_clock::now();
  if (agent.memory.messages.empty()) memory::push(agent.memory, LlmMessage{Role::System, system_prompt(agent)});
  memory::push(agent.memory, LlmMessage{Role::User, std::move(user_message)});

  // what the model may call does not change within a run
  const std::vector<llm_client::LlmToolDef> tools = offered_tools(agent);
  for (std::uint32_t iteration = 1; iteration <= agent.max_iterations; ++iteration) {
    if (agent.cancel.is_cancelled()) co_return cancelled();
    // a bot at its limit pays for no further call
    if (const CostLimit* limit = reached_limit(agent)) co_return co_await stop_at_limit(agent, *limit, events);
    lg().debug("Agent loop iteration {}/{}", iteration, agent.max_iterations);

    // only this run changes the memory, and never while a call is out: no copy
    const std::vector<LlmMessage>& messages = agent.memory.messages;
    std::variant<llm_client::LlmResponse, llm_client::LlmError> outcome;
    if (agent.client.stream) {
      outcome = co_await streamed_call(agent, messages, tools, events);
    } else {
      outcome = co_await agent.client.complete_with_fallback(messages, tools, agent.cancel);
    }
    if (agent.cancel.is_cancelled()) co_return cancelled();
    if (auto* error = std::get_if<llm_client::LlmError>(&outcome))
      co_return AgentRunError{AgentRunError::Kind::Llm, std::move(*error), 0.0};
    llm_client::LlmResponse& answer = std::get<llm_client::LlmResponse>(outcome);

    const double cost = call_cost(answer.model, answer.usage);
    agent.total_input_tokens += answer.usage.input_tokens;
    agent.total_output_tokens += answer.usage.output_tokens;
    agent.total_cost_usd += cost;
    AgentEvent report = agent_event::CostUpdate{answer.usage.input_tokens,
                                                answer.usage.output_tokens,
                                                answer.usage.cache_read_tokens,
                                                answer.usage.cache_creation_tokens,
                                                cost,
                                                answer.model};
    co_await emit(events, std::move(report));
    // the answer that crossed the limit is neither shown nor kept
    if (const CostLimit* limit = reached_limit(agent)) co_return co_await stop_at_limit(agent, *limit, events);

    std::vector<ToolUseBlock> calls;
    for (const ContentBlock& b : answer.content)
      if (const auto* u = std::get_if<ToolUseBlock>(&b)) calls.push_back(*u);
    std::string text = answer.text();

    if (calls.empty()) {
      if (!text.empty()) {
        AgentEvent whole = agent_event::TextComplete{text};
        co_await emit(events, std::move(whole));
        memory::push(agent.memory, LlmMessage{Role::Assistant, std::move(text)});
      } else {
        // an answer with neither text nor a call would end the run in
        // silence: the user is told, and the bot waits for the next message
        lg().warn("The model {} answered with no content", answer.model);
        AgentEvent told = agent_event::Error{kEmptyAnswerText, true};
        co_await emit(events, std::move(told));
      }
      agent.last_active = std::chrono::steady_clock::now();
      co_return std::nullopt;
    }

    std::vector<ContentBlock> uses(calls.begin(), calls.end());
    memory::push(agent.memory, LlmMessage{Role::Assistant, std::move(uses)});
    if (!text.empty() && !agent.client.stream) {
      AgentEvent whole = agent_event::TextComplete{std::move(text)};
      co_await emit(events, std::move(whole));
    }
    co_await execute_tool_calls(agent, calls, events);
    if (agent.cancel.is_cancelled()) co_return cancelled();
    memory::compact_if_needed(agent.memory, agent.token_budget);
  }

  lg().warn("Agent loop hit max iterations ({})", agent.max_iterations);
  AgentEvent notice = agent_event::TextComplete{fmt::format(
      "\n\n[Sidekick reached maximum iterations ({}). Stopping to avoid runaway costs.]", agent.max_iterations)};
  co_await emit(events, std::move(notice));
  co_return std::nullopt;
}

namespace {

// The names the bots' dispatcher has an arm for: its own and its MCP servers'.
bool has_arm(std::string_view name) { return name.starts_with("mcp__") || tools::dispatches(name); }

constexpr tool_table::Roads kRoads = tool_table::road::sidekick | tool_table::road::mcp;

std::optional<agent::ApprovalPolicy> policy_of(const SidekickAgent& agent) {
  if (!agent.approvals) return std::nullopt;
  return agent.approvals->policy;
}

// Whether a call the gate let through asks, with the bot's own list: what
// the gate asks about (`gate_asks`) unless the list granted it.
bool asks_past_gate(const SidekickAgent& agent, std::string_view tool, bool gate_asks) {
  // an MCP tool without a client runs nothing: it is only told so
  if (!agent.approvals || (tool.starts_with("mcp__") && !agent.mcp)) return false;
  // a tool the bot's list names was granted by the user; one it does not
  // name is refused before it could ask (execute_tool_calls), and would
  // never pass without the user here either
  const auto& granted = agent.allowed_tools;
  if (std::find(granted.begin(), granted.end(), tool) != granted.end()) return false;
  if (!granted.empty()) return true;
  return gate_asks;
}

}  // namespace

bool call_asks(const SidekickAgent& agent, std::string_view tool) {
  // a name this road has no arm for runs nothing: it is answered "Unknown
  // tool" at once, whatever another road's row of that name would ask
  const agent::chat_orchestrator::ToolLimits none;
  const agent::GateVerdict verdict = agent::tool_gate::gate({kRoads, tool, none, policy_of(agent), &has_arm});
  if (std::holds_alternative<agent::UnknownTool>(verdict)) return false;
  return asks_past_gate(agent, tool, std::holds_alternative<agent::AsksFirst>(verdict));
}

asio::awaitable<void> execute_tool_calls(SidekickAgent& agent, const std::vector<ToolUseBlock>& calls,
                                         const EventSender& events) {
  for (const ToolUseBlock& call : calls) {
    // every call keeps its result, so that the memory never holds a tool use
    // without one (providers refuse such a conversation)
    if (agent.cancel.is_cancelled()) {
      memory::add_tool_result(agent.memory, call.id, "ERROR: Agent run cancelled", true);
      continue;
    }
    // the gate: a name this road has no arm for is answered "Unknown tool"
    // at once, whatever another road's row of that name would ask; then the
    // account's limits and the policy by the row
    agent::GateVerdict verdict =
        agent::tool_gate::gate({kRoads, call.name, agent.account_limits, policy_of(agent), &has_arm});
    if (auto* unknown = std::get_if<agent::UnknownTool>(&verdict)) {
      AgentEvent requested = agent_event::ToolCallRequested{call.id, call.name, call.input};
      co_await emit(events, std::move(requested));
      std::string told = "ERROR: " + unknown->text;
      AgentEvent completed = agent_event::ToolCallCompleted{call.id, call.name, told, true};
      co_await emit(events, std::move(completed));
      memory::add_tool_result(agent.memory, call.id, std::move(told), true);
      continue;
    }
    // the bot's own lists, judged by the tool's row as the account's limits
    // are, in the words of each
    using agent::chat_orchestrator::limit_refusal;
    using agent::chat_orchestrator::ToolLimits;
    std::optional<std::string> refusal;
    if (auto* refused = std::get_if<agent::Refused>(&verdict)) {
      lg().warn("Tool '{}' refused: the account may not use it", call.name);
      refusal = std::move(refused->text);
    } else if (limit_refusal(ToolLimits{{}, std::nullopt, agent.denied_tools}, call.name)) {
      lg().warn("Tool '{}' denied by config", call.name);
      refusal = fmt::format("DENIED: Tool '{}' is not allowed for this bot role", call.name);
      // a call the bot's role denies is still a call the model made: it is
      // told as every call is, and then its refusal
      AgentEvent requested = agent_event::ToolCallRequested{call.id, call.name, call.input};
      co_await emit(events, std::move(requested));
    } else if (!agent.allowed_tools.empty() && limit_refusal(ToolLimits{{}, agent.allowed_tools, {}}, call.name)) {
      // a limit whatever the autonomy mode: a tool outside the list is
      // refused, never put to the user
      lg().warn("Tool '{}' not in allowlist", call.name);
      refusal = fmt::format("DENIED: Tool '{}' is not in the allowed tools list", call.name);
    }
    if (refusal) {
      AgentEvent denied = agent_event::ToolCallDenied{call.id, call.name, *refusal};
      co_await emit(events, std::move(denied));
      memory::add_tool_result(agent.memory, call.id, std::move(*refusal), true);
      continue;
    }

    agent::ApprovalOutcome approval = agent::ApprovalOutcome::not_asked;
    const bool gate_asks = std::holds_alternative<agent::AsksFirst>(verdict);
    const agent::Runs runs = gate_asks ? std::get<agent::AsksFirst>(verdict).runs : std::get<agent::Runs>(verdict);
    if (asks_past_gate(agent, call.name, gate_asks)) {
      // nothing of the call happens before the user's word: the session
      // files it (its row, the event that it waits) and answers through the reply
      std::map<std::string, json::Value> arguments;
      if (call.input.is_object())
        for (const auto& m : call.input.as_object()) arguments.insert_or_assign(m.name, m.value);
      agent::ApprovalView view = agent::approval_view(call.name, arguments);
      // noted before the question goes out: a save after it is the user's
      auto noting = agent::note_files_at_question(agent.tools.project_root, call.name, arguments);
      agent::FilesAtQuestion files = co_await std::move(noting);
      auto [reply_tx, reply_rx] = runtime::make_bounded_queue<agent::ApprovalReply>(1);
      std::atomic<bool> timed_out{false};
      AgentEvent asked = agent_event::ApprovalRequested{call.id, call.name, call.input, std::move(reply_tx)};
      co_await emit(events, std::move(asked));
      const std::chrono::seconds limit = agent.approvals->limit;
      agent::ApprovalAnswer answer = co_await agent::await_approval(reply_rx, limit, timed_out, &agent.cancel);
      agent::log_approval_outcome(answer.outcome, call.name, view.target, limit);
      approval = answer.outcome;
      if (!agent::lets_run(approval)) {
        std::string told = agent::approval_refusal_text(answer, call.name, limit);
        AgentEvent denied = agent_event::ToolCallDenied{call.id, call.name, told, approval};
        co_await emit(events, std::move(denied));
        memory::add_tool_result(agent.memory, call.id, std::move(told), true);
        continue;
      }
      // the yes holds for the file the question showed
      auto unchanged = agent::files_changed_since_question(agent.tools.project_root, std::move(files), call.name);
      if (std::optional<std::string> changed = co_await std::move(unchanged)) {
        std::string told = "ERROR: " + *changed;
        AgentEvent failed = agent_event::ToolCallCompleted{call.id, call.name, told, true, approval};
        co_await emit(events, std::move(failed));
        memory::add_tool_result(agent.memory, call.id, std::move(told), true);
        continue;
      }
    } else {
      AgentEvent requested = agent_event::ToolCallRequested{call.id, call.name, call.input};
      co_await emit(events, std::move(requested));
    }

    std::vector<injection_scan::InjectionThreat> threats = injection_scan::scan_tool_arguments(call.name, call.input);
    if (!threats.empty()) {
      // the scan only warns: the call runs as it would have
      lg().info("Injection scan flagged {} threat(s) in tool '{}' (call {})", threats.size(), call.name, call.id);
      AgentEvent flagged = agent_event::InjectionFlagged{call.name, call.id, std::move(threats)};
      co_await emit(events, std::move(flagged));
    }
    lg().debug("Executing tool: {} (call {}, arguments of {} bytes)", call.name, call.id,
               json::to_string(call.input).size());

    std::string result;
    if (call.name.starts_with("mcp__")) {
      if (!agent.mcp) {
        result = fmt::format("ERROR: MCP not configured but tool '{}' requested", call.name);
      } else {
        auto answer = co_await agent.mcp->call_tool(call.name, call.input);
        if (auto* text = std::get_if<std::string>(&answer))
          result = std::move(*text);
        else
          result = fmt::format("ERROR: MCP tool failed: {}",
                               mcp_client::format_mcp_error(std::get<mcp_client::McpError>(answer)));
      }
    } else {
      result = co_await tools::execute_tool(agent.tools, call.name, call.input);
    }
    result = runs.cut(std::move(result));
    const bool is_error = result.starts_with("ERROR:");
    AgentEvent completed = agent_event::ToolCallCompleted{call.id, call.name, result, is_error, approval};
    co_await emit(events, std::move(completed));
    memory::add_tool_result(agent.memory, call.id, std::move(result), is_error);
  }
}

}  // namespace corvanta::sidekick::agent_loop
