// The autopilot's turns through the chat orchestrator. Each turn runs on an
// event loop of its own on the run's thread: the run loop is blocking code,
// and the turn's children and timers need a loop to run on.

#include <exception>

#include "corvanta/agent/chat_orchestrator/orchestrator.h"
#include "corvanta/runtime/block_on.h"
#include "handlers/autopilot/autopilot.h"

namespace corvanta::daemon::handlers::autopilot {

namespace orch = agent::chat_orchestrator;

TurnRunner orchestrator_turn_runner(std::shared_ptr<database::StateDatabase> state_db,
                                    std::function<orch::ToolLimits()> account_limits) {
  return [state_db = std::move(state_db), account_limits = std::move(account_limits)](
             const TurnRequest& request, const runtime::CancellationToken& cancel) -> TurnOutcome {
    orch::OrchestratorConfig config;
    if (account_limits) config.limits = account_limits();
    config.session_id = request.session_id;
    config.working_dir = request.working_dir;
    // an unattended turn gets a short leash: 20 agent-loop iterations
    config.max_iterations = 20;
    config.is_first_message = request.first_message;
    orch::OrchestratorServices services;
    services.state_db = state_db;
    orch::ChatOrchestrator orchestrator(std::move(config), std::move(services));
    orchestrator.run_state.session_id = request.session_id;
    orchestrator.run_state.set_cancellation_token(cancel);

    TurnOutcome out;
    try {
      orch::TurnResult r = runtime::run_here(orchestrator.execute(request.prompt));
      out.result = TurnResult{std::move(r.response), std::move(r.model), std::move(r.provider),
                              r.input_tokens,        r.output_tokens,    r.cached_tokens};
    } catch (const std::exception& ex) {
      out.error = ex.what();
    } catch (...) {
      out.error = "unknown error";
    }
    return out;
  };
}

}  // namespace corvanta::daemon::handlers::autopilot
