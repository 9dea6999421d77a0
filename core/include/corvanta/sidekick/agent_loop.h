#pragma once
// The sidekick agent loop: one turn of a bot per user message. The turn
// writes the system prompt into an empty memory, adds the message, then
// alternates model calls with tool calls until the model answers without
// tools, the iteration limit or a cost limit is reached, or a call fails.
// What the user should see goes out as AgentEvents on the bot's channel.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvanta/agent/approvals.h"
#include "corvanta/agent/chat_orchestrator/tool_limits.h"
#include "corvanta/json/value.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/runtime/queue.h"
#include "corvanta/sidekick/injection_scan.h"
#include "corvanta/sidekick/llm_client.h"
#include "corvanta/sidekick/memory.h"
#include "corvanta/sidekick/tools/tools.h"

namespace corvanta::sidekick::mcp_client {
class McpClient;
}

namespace corvanta::sidekick::agent_loop {

struct SidekickRole {
  enum class Kind { Storyteller, Builder, Launcher, Marketing, Community, Monitor, Analyst, Reviewer, Custom };
  Kind kind = Kind::Builder;
  std::string custom;  // Custom only; never shown to the model
  friend bool operator==(const SidekickRole&, const SidekickRole&) = default;
};

// One spending limit of the bot: "daily" or "monthly", in US dollars, and
// what the bot had spent in that period before this session began. The
// limit is reached when that plus the session's cost is at least `limit_usd`.
struct CostLimit {
  std::string type;
  double limit_usd = 0.0;
  double spent_before_usd = 0.0;
};

namespace agent_event {
// A whole text of the bot: a final answer, the text that came with tool
// calls of a whole answer, or a notice of the loop.
struct TextComplete {
  std::string content;
};
// A piece of a streamed answer.
struct TextDelta {
  std::string content;
};
struct ToolCallRequested {
  std::string call_id;
  std::string tool;
  json::Value args;
};
struct ToolCallCompleted {
  std::string call_id;
  std::string tool;
  std::string result;
  bool is_error = false;
  // approved when it ran after the user said yes
  agent::ApprovalOutcome approval = agent::ApprovalOutcome::not_asked;
};
// A call that waits for the user's decision before it runs: the bot
// session files it for a decision and answers through `reply` (dropping it
// unanswered when nobody can be asked).
struct ApprovalRequested {
  std::string call_id;
  std::string tool;
  json::Value args;
  runtime::BoundedSender<agent::ApprovalReply> reply;
};
// One model call: its own tokens and cost, at the model that answered.
struct CostUpdate {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_creation_tokens = 0;
  double cost_usd = 0.0;
  std::string model;
};
// "cost_limit_hit", with the limit that stopped the run.
struct StatusChanged {
  std::string status;
  std::string limit_type;
  double limit_usd = 0.0;
};
struct Error {
  std::string message;
  bool recoverable = false;
};
struct InjectionFlagged {
  std::string tool;
  std::string call_id;
  std::vector<injection_scan::InjectionThreat> threats;
};
struct ProviderFallback {
  std::string failed_provider;
  std::string next_provider;
  std::string reason;
};
// A call that did not run: refused by the bot's tool lists (not_asked), or
// kept back by its approval (denied, timed out, stopped, nobody to ask).
// `reason` is the text the model receives.
struct ToolCallDenied {
  std::string call_id;
  std::string tool;
  std::string reason;
  agent::ApprovalOutcome approval = agent::ApprovalOutcome::not_asked;
};
}  // namespace agent_event

using AgentEvent = std::variant<agent_event::TextComplete, agent_event::TextDelta, agent_event::ToolCallRequested,
                                agent_event::ToolCallCompleted, agent_event::CostUpdate, agent_event::StatusChanged,
                                agent_event::Error, agent_event::InjectionFlagged, agent_event::ProviderFallback,
                                agent_event::ToolCallDenied, agent_event::ApprovalRequested>;
using EventSender = runtime::BoundedSender<AgentEvent>;

// Told (as a recoverable Error event) when the model answers with neither
// text nor a tool call.
inline constexpr const char* kEmptyAnswerText = "The model answered with no content";

struct AgentRunError {
  enum class Kind { Llm, CostLimit, Cancelled };
  Kind kind = Kind::Cancelled;
  llm_client::LlmError llm;  // Llm
  double spent_usd = 0.0;    // CostLimit
};
// "LLM error: {}", "Cost limit reached (${:.4} spent)", "Agent run cancelled".
std::string format_agent_run_error(const AgentRunError& error);

// How a bot's calls wait for its user: which calls ask (`policy`, from the
// project's autonomy mode, which the session reads again for every
// message) and how long each waits.
struct BotApprovals {
  agent::ApprovalPolicy policy = agent::ApprovalPolicy::acting;
  std::chrono::seconds limit = agent::kDefaultApprovalLimit;
};

// The state of one bot's agent, built by the bot session and handed to every
// run of that session.
struct SidekickAgent {
  llm_client::LlmClient client;
  memory::SidekickMemory memory;
  std::uint64_t token_budget = 100'000;
  std::uint32_t max_iterations = 25;
  std::vector<CostLimit> cost_limits;
  SidekickRole role;
  std::optional<std::string> custom_instructions;
  std::string project_name;
  std::string project_line;
  bool canvas_section = true;
  tools::ToolContext tools;
  // the tools the user granted: they run without asking; with approvals,
  // any other tool asks, else (empty) the approval policy decides
  std::vector<std::string> allowed_tools;
  std::vector<std::string> denied_tools;
  // The account's (a kid account's): what they block is neither offered
  // nor run, whatever the bot's lists say ("BLOCKED: The tool '{}' is not
  // available on this account.").
  agent::chat_orchestrator::ToolLimits account_limits;
  // absent: no call asks, and a tool outside a non-empty allowed list is refused
  std::optional<BotApprovals> approvals;
  std::shared_ptr<mcp_client::McpClient> mcp;
  // Ends a run at once: the model transfer stops and the run gives Cancelled.
  runtime::CancellationToken cancel;

  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  double total_cost_usd = 0.0;
  std::chrono::steady_clock::time_point last_active{};
};

// The persona, project, instructions, canvas and rules sections.
std::string system_prompt(const SidekickAgent& agent);

struct ModelPrice {
  double input_per_million = 0.0;
  double output_per_million = 0.0;
};
// The first of opus, sonnet, haiku, gpt-4o-mini, gpt-4o, gpt-4, gpt-3.5,
// gemini found in the model name; 3/15 otherwise.
ModelPrice model_price(std::string_view model);
// Input and output at their prices, cache reads at a tenth of the input
// price; cache writes free.
double call_cost(std::string_view model, const llm_client::TokenUsage& usage);

// Runs one turn. nullopt on success (an answer, or the iteration notice).
boost::asio::awaitable<std::optional<AgentRunError>> run_agent(std::string user_message, SidekickAgent& agent,
                                                               EventSender events);

// Whether a call of this tool waits for the user under the bot's approvals:
// never for a granted tool (one its allowed_tools names; a tool outside a
// non-empty list is refused before anything asks), else by the policy and
// the tool's row in the tool table (acting: what runs commands, writes
// files or hands work over, as execute_command, write_file, git_commit, the
// designer's changes and MCP tools do; changes: every tool whose row does
// more than read).
// An MCP tool of an agent without an MCP client never asks: it runs nothing.
bool call_asks(const SidekickAgent& agent, std::string_view tool);

// Runs the tool calls of one answer in order: refusals by the tool lists,
// the user's approval where it is asked for (the call waits, raced against
// the run's cancellation), the injection scan, the MCP client or the built-in dispatcher; each
// outcome is appended to the memory as a tool result.
boost::asio::awaitable<void> execute_tool_calls(SidekickAgent& agent, const std::vector<llm_client::ToolUseBlock>& calls,
                                                const EventSender& events);

}  // namespace corvanta::sidekick::agent_loop
