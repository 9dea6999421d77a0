#include "corvanta/agent/tool_gate.h"

#include <fmt/format.h>

namespace corvanta::agent {

std::string Runs::cut(std::string output) const {
  const std::size_t limit = output_limit();
  if (limit == 0 || output.size() <= limit) return output;
  std::size_t keep = limit;
  while (keep > 0 && (static_cast<unsigned char>(output[keep]) & 0xC0) == 0x80) --keep;
  return fmt::format("{}\n\n[output truncated — {} chars total, showing first {}]",
                     std::string_view(output).substr(0, keep), output.size(), keep);
}

namespace tool_gate {

namespace {

bool asks(std::optional<ApprovalPolicy> policy, const tool_table::Row* row) {
  if (!policy) return false;
  switch (*policy) {
    case ApprovalPolicy::none: return false;
    case ApprovalPolicy::acting: return !row || tool_table::reaches_any(*row, tool_table::acting);
    case ApprovalPolicy::changes: return !row || !tool_table::reads_only(*row);
  }
  return true;
}

}  // namespace

GateVerdict gate(const GateCall& call) {
  const bool cli = (call.roads & tool_table::road::claude_cli) != 0;
  // the limits judge a name by its row whichever road has it: a kid's call
  // of another road's writing tool is refused in the account's words
  const tool_table::Row* row = cli ? tool_table::find_cli_call(call.name) : tool_table::find(call.name);
  if (cli && !row) {
    // the CLI runs it whatever we answer: what no row says may do anything
    if (!call.limits.blocked.empty())
      return Refused{fmt::format("BLOCKED: The tool '{}' is not available on this account.", call.name)};
    if (std::optional<std::string> refusal = chat_orchestrator::limit_refusal(call.limits, call.name))
      return Refused{std::move(*refusal)};
    if (asks(call.policy, nullptr)) return AsksFirst{Runs(nullptr)};
    return Runs(nullptr);
  }
  // a CLI name stands for its row's own name in the limits' lists; a tool of
  // a prefix row (an MCP server's, an agent_<name>) keeps its own
  const std::string_view judged = !row || row->prefix || tool_table::names(*row, call.name) ? call.name : row->name;
  if (std::optional<std::string> refusal = chat_orchestrator::limit_refusal(call.limits, judged))
    return Refused{std::move(*refusal)};
  // a name the road has no tool for runs nothing and asks nothing, whatever
  // another road's row of that name would ask
  if (!cli && (!row || !tool_table::on(*row, call.roads) || (call.dispatches && !call.dispatches(call.name))))
    return UnknownTool{fmt::format("Unknown tool: {}", call.name)};
  if (asks(call.policy, row)) return AsksFirst{Runs(row)};
  return Runs(row);
}

}  // namespace tool_gate
}  // namespace corvanta::agent
