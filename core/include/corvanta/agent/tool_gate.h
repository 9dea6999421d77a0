#pragma once
// The one gate every tool call passes, whichever road (dispatcher) it comes
// by: the tool's row on that road, the account's limits, the approval
// policy and the row's output limit, judged in one place and answered as
// one value. A dispatcher runs a tool only with the gate's `Runs`, which
// nothing but the gate makes: a road that skips the gate does not build.
//
//   GateVerdict v = tool_gate::gate({tool_table::road::sidekick, name, limits, policy});
//   if (const Runs* runs = std::get_if<Runs>(&v)) out = runs->cut(co_await run(*runs, ...));

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "corvanta/agent/approval_policy.h"
#include "corvanta/agent/chat_orchestrator/tool_limits.h"
#include "corvanta/tool_table/tool_table.h"

namespace corvanta::agent {

struct GateCall;
class Runs;
struct UnknownTool;
struct Refused;
struct AsksFirst;
using GateVerdict = std::variant<UnknownTool, Refused, AsksFirst, Runs>;

namespace tool_gate {
GateVerdict gate(const GateCall& call);
}

// A call the gate lets run: its row (none for a tool the Claude CLI runs
// itself that no row names) and the row's output limit.
class Runs {
 public:
  const tool_table::Row* row() const { return row_; }
  // the bytes of output a dispatcher keeps (0: all)
  std::uint32_t output_limit() const { return row_ ? row_->output_limit : 0; }
  // `output` cut to the output limit on a character boundary, with
  // "\n\n[output truncated — {total} chars total, showing first {kept}]"
  std::string cut(std::string output) const;

 private:
  explicit Runs(const tool_table::Row* row) : row_(row) {}
  friend GateVerdict tool_gate::gate(const GateCall& call);
  const tool_table::Row* row_;
};

// A name the road has no tool for: "Unknown tool: {name}", at once, never
// put to the user.
struct UnknownTool {
  std::string text;
};
// A call the limits keep from running, in the limit's words.
struct Refused {
  std::string text;
};
// A call the policy asks the user about; with a yes it runs as `runs`.
struct AsksFirst {
  Runs runs;
};

struct GateCall {
  // the dispatcher's roads (a bot's dispatcher offers its MCP servers' tools too)
  tool_table::Roads roads;
  std::string_view name;
  const chat_orchestrator::ToolLimits& limits;
  // none: the road has nobody to ask, and a call the limits let through runs
  std::optional<ApprovalPolicy> policy;
  // the names the road's dispatcher has an arm for, when it has not every
  // name of its rows (a row's alias another road takes); none: every name
  bool (*dispatches)(std::string_view name) = nullptr;
};

namespace tool_gate {

// Unknown on the road, refused, asks first or runs: the road's row of the
// name (on the Claude CLI's road, by its CLI names and "mcp__" names), the
// limits judged by the row, then the policy by what the row does, followed
// through. A tool the Claude CLI runs that no row names may do anything: it
// is refused when the account is kept from anything, asked about otherwise.
GateVerdict gate(const GateCall& call);

}  // namespace tool_gate
}  // namespace corvanta::agent
