/*
 * Runs one bot session as a coroutine: wait for a message, refresh the approval policy, run the
 * agent, repeat. The loop is left when the senders are gone or a run fails, and then the error is
 * reported and the session ended on the blocking pool. Cancellation returns early instead, leaving
 * the session's stored status untouched here.
 */
#include "sidekick_bots/runs.h"

#include "corvanta/log/log.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/runtime/until_cancelled.h"
#include "checkpoints_context/checkpoints_context.h"
#include "sidekick_bots/sessions.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::sidekick_bots {

namespace {

namespace agent_loop = sidekick::agent_loop;

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::sidekick"); }

// Marks the run finished however its frame goes (an ending, a cancellation,
// the runtime stopping).
struct FinishedMark {
  std::shared_ptr<std::atomic<bool>> flag;
  ~FinishedMark() {
    if (flag) flag->store(true);
  }
};

}  // namespace

bots::BotStatus ending_status(const std::optional<agent_loop::AgentRunError>& error) {
  if (!error) return bots::BotStatus::Stopped;
  switch (error->kind) {
    case agent_loop::AgentRunError::Kind::Llm: return bots::BotStatus::Failed;
    case agent_loop::AgentRunError::Kind::CostLimit: return bots::BotStatus::CostLimitHit;
    case agent_loop::AgentRunError::Kind::Cancelled: break;
  }
  return bots::BotStatus::Stopped;
}

boost::asio::awaitable<void> run_bot_agent(RunInputs in) {
  // Declared first, so it is destroyed after the other locals, on each way out of the coroutine.
  FinishedMark mark{in.finished};
  std::optional<agent_loop::AgentRunError> failure;
  for (;;) {
    auto next = runtime::until_cancelled(in.inbox.recv(), in.cancel);
    std::optional<std::optional<std::string>> message = co_await std::move(next);
    if (!message) co_return;  // cancelled: pause, stop, deletion or shutdown
    if (!*message) break;     // every sender gone
    if (in.agent.approvals) {
      // the project's mode as it is now: a change reaches the bot's next message
      auto read = [state = in.state, project_id = in.project_id] {
        return checkpoints_context::approval_policy_in_force(*state, project_id);
      };
      in.agent.approvals->policy = co_await runtime::spawn_blocking(std::move(read));
    }
    auto turn = agent_loop::run_agent(std::move(**message), in.agent, in.events);
    failure = co_await std::move(turn);
    // Tested before failure: a run cut short by cancellation may also return an error, which must
    // be neither reported nor stored as the session's ending.
    if (in.cancel.is_cancelled()) co_return;
    if (failure) break;
  }
  in.inbox.close();
  if (failure) {
    const std::string text = agent_loop::format_agent_run_error(*failure);
    lg().error("Sidekick agent error for bot {}: {}", in.bot_id, text);
    // The event queue is bounded, so this send may have to wait for the consumer; tying it to the
    // token keeps a cancelled session from hanging here.
    auto sent = runtime::until_cancelled(
        in.events.send(agent_loop::AgentEvent{agent_loop::agent_event::Error{text, false}}), in.cancel);
    if (!co_await std::move(sent)) co_return;
  }
  // Set now rather than left to the mark, which would act only after the ending steps had run.
  in.finished->store(true);
  auto state = in.state;
  const bots::BotStatus status = ending_status(failure);
  // Captures copies, with a shared_ptr to the state, so the work on the pool does not depend on
  // this frame.
  auto ending = [state, bot_id = in.bot_id, project_id = in.project_id, generation = in.generation, status] {
    end_own_session(*state, bot_id, generation, project_id, status);
  };
  co_await runtime::spawn_blocking(std::move(ending));
}

}  // namespace corvanta::daemon::sidekick_bots
