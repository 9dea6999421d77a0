/*
 * Joins the orchestrator to the agent loop: a handler passes the loop's tool calls to the
 * dispatcher together with a run state and turns the answers into the loop's outcomes. The
 * orchestrator's construction and the settings key of a CLI session are here too.
 */
#include "corvanta/agent/chat_orchestrator/orchestrator.h"

#include <fmt/format.h>

#include "corvanta/agent/chat_orchestrator/tool_executor.h"
#include "corvanta/agent/harness/agent_loop.h"

namespace corvanta::agent::chat_orchestrator {

namespace {

// The orchestrator's dispatcher as the agent loop's tool handler. Each
// handler owns its run state; copies share the state's handles.
class OrchestratorToolHandler final : public harness::ToolHandler {
 public:
  explicit OrchestratorToolHandler(RunState state) : state_(std::move(state)) {}

  boost::asio::awaitable<harness::ToolOutcome> execute(harness::ToolInvocation invocation) override {
    ToolCallOutcome outcome = co_await tool_executor::execute_tool_call(state_, invocation);
    // Only a dispatcher error becomes a failure outcome. A tool that ran and refused returns a
    // result, which goes on as one, with its own success flag.
    if (auto* error = std::get_if<ToolCallError>(&outcome))
      co_return harness::ToolOutcome::failure(std::move(error->message));
    co_return harness::ToolOutcome(std::get<ToolExecutionResult>(std::move(outcome)));
  }

  // the snapshot comes after the approval the dispatcher asks for
  boost::asio::awaitable<harness::ToolOutcome> execute_changing(harness::ToolInvocation invocation,
                                                                harness::BeforeRun before_run) override {
    ToolCallOutcome outcome = co_await tool_executor::execute_tool_call(state_, invocation, std::move(before_run));
    if (auto* error = std::get_if<ToolCallError>(&outcome))
      co_return harness::ToolOutcome::failure(std::move(error->message));
    co_return harness::ToolOutcome(std::get<ToolExecutionResult>(std::move(outcome)));
  }

  std::unique_ptr<harness::ToolHandler> clone() const override {
    return std::make_unique<OrchestratorToolHandler>(state_);
  }

 private:
  RunState state_;
};

}  // namespace

std::unique_ptr<harness::ToolHandler> make_tool_handler(RunState state) {
  return std::make_unique<OrchestratorToolHandler>(std::move(state));
}

// The turn reads and writes its mark of a started CLI session under this key. A changed format
// would orphan the saved marks, and those conversations would count as new.
std::string cli_session_setting_key(std::string_view session_id) {
  return fmt::format("claude_cli_session:{}", session_id);
}

// run_state is built from the member `config`, as config_in has been moved from by then; this
// needs `config` to be declared before run_state.
ChatOrchestrator::ChatOrchestrator(OrchestratorConfig config_in, OrchestratorServices services)
    : config(std::move(config_in)), run_state(RunState::for_config(config)), services_(std::move(services)) {}

ChatOrchestrator::~ChatOrchestrator() = default;
// A running turn holds a reference to its orchestrator, so do not move or destroy one before its
// turn has finished.
ChatOrchestrator::ChatOrchestrator(ChatOrchestrator&&) noexcept = default;
ChatOrchestrator& ChatOrchestrator::operator=(ChatOrchestrator&&) noexcept = default;

}  // namespace corvanta::agent::chat_orchestrator
