#pragma once
// What the turn tests share: a turn run on a real runtime with its progress
// records collected, and each record as one line of text to compare.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "corvanta/agent/chat_orchestrator/orchestrator.h"
#include "corvanta/runtime/queue.h"

namespace corvanta::agent::chat_orchestrator::testing {

namespace p = harness::progress;

// The Claude CLI release the tests that run the real tool install, as
// testkit/model_cli pins it.
inline constexpr const char* kClaudeCliVersion = "2.1.349";

inline std::string describe(const harness::AgentProgressEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, p::IterationStarted>) {
          return fmt::format("IterationStarted {}/{}", e.iteration, e.max_iterations);
        } else if constexpr (std::is_same_v<T, p::ModelRequestStarted>) {
          return fmt::format("ModelRequestStarted {} {}", e.message_length, e.iteration);
        } else if constexpr (std::is_same_v<T, p::AssistantText>) {
          return fmt::format("AssistantText {}", e.text);
        } else if constexpr (std::is_same_v<T, p::ModelResponded>) {
          return fmt::format("ModelResponded {}", e.text_length);
        } else if constexpr (std::is_same_v<T, p::ToolCallStarted>) {
          return fmt::format("ToolCallStarted {} {} {} {}", e.tool_name, e.tool_call_id, e.input_json, e.provider_name);
        } else if constexpr (std::is_same_v<T, p::ToolCallCompleted>) {
          return fmt::format("ToolCallCompleted {} {} {} {} {}", e.tool_name, e.tool_call_id, e.result_preview,
                             e.provider_name, e.success);
        } else if constexpr (std::is_same_v<T, p::LoopFinished>) {
          return fmt::format("LoopFinished {}", e.max_iterations);
        } else if constexpr (std::is_same_v<T, p::ErrorOccurred>) {
          return fmt::format("ErrorOccurred {} {}", e.message, e.run_failed);
        } else if constexpr (std::is_same_v<T, p::UsageReported>) {
          return fmt::format("UsageReported {}/{}", e.input_tokens, e.output_tokens);
        } else if constexpr (std::is_same_v<T, p::SubAgentSpawned>) {
          return fmt::format("SubAgentSpawned {} {} {} {}", e.agent_id, e.name, e.agent_type, e.description);
        } else if constexpr (std::is_same_v<T, p::SubAgentCompleted>) {
          return fmt::format("SubAgentCompleted {} {} {}", e.agent_id, e.result_preview, e.success);
        } else if constexpr (std::is_same_v<T, p::ToolBlocked>) {
          return fmt::format("ToolBlocked {} {}", e.tool_name, e.message);
        } else {
          return fmt::format("record #{}", harness::AgentProgressEvent(e).index());
        }
      },
      event);
}

struct TurnRun {
  std::optional<TurnResult> result;
  std::string error;
  bool cancelled = false;
  std::vector<std::string> progress;
};

// Runs one coroutine on a pool of two threads and returns its result.
template <class T>
T on_pool(boost::asio::awaitable<T> task) {
  boost::asio::thread_pool pool(2);
  auto fut = boost::asio::co_spawn(pool, std::move(task), boost::asio::use_future);
  T value = fut.get();
  pool.join();
  return value;
}

// One streaming turn; the records are read after it returned, which also
// shows that the turn gave up its sender.
// GCC 12 at -O1 (the tests' level) reads Asio's recycled coroutine frame,
// taken from aligned_alloc, as freed by a mismatched operator delete, though
// the frame's own delete frees it (a false report): not reported here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
inline boost::asio::awaitable<TurnRun> streaming_turn(ChatOrchestrator& orch, std::string message) {
  auto [tx, rx] = runtime::make_unbounded_queue<harness::AgentProgressEvent>();
  TurnRun r;
  try {
    auto turn = orch.execute_streaming(std::move(message), std::move(tx));
    r.result = co_await std::move(turn);
  } catch (const TurnError& e) {
    r.error = e.what();
    r.cancelled = e.cancelled();
  }
  for (;;) {
    auto next = rx.recv();
    auto e = co_await std::move(next);
    if (!e) break;
    r.progress.push_back(describe(*e));
  }
  co_return r;
}
#pragma GCC diagnostic pop

inline TurnRun run_streaming(ChatOrchestrator& orch, std::string message) {
  return on_pool(streaming_turn(orch, std::move(message)));
}

inline TurnRun run_execute(ChatOrchestrator& orch, std::string message) {
  return on_pool([](ChatOrchestrator& o, std::string m) -> boost::asio::awaitable<TurnRun> {
    TurnRun r;
    try {
      auto turn = o.execute(std::move(m));
      r.result = co_await std::move(turn);
    } catch (const TurnError& e) {
      r.error = e.what();
      r.cancelled = e.cancelled();
    }
    co_return r;
  }(orch, std::move(message)));
}

}  // namespace corvanta::agent::chat_orchestrator::testing
