#include "corvanta/agent/chat_orchestrator/orchestrator.h"

namespace corvanta::agent::chat_orchestrator {

boost::asio::awaitable<TurnResult> ChatOrchestrator::execute(std::string) {
  throw TurnError("The orchestrator turn is not available in this build yet");
  co_return TurnResult{};
}

boost::asio::awaitable<TurnResult> ChatOrchestrator::execute_streaming(std::string, ProgressSender) {
  throw TurnError("The orchestrator turn is not available in this build yet");
  co_return TurnResult{};
}

}  // namespace corvanta::agent::chat_orchestrator
