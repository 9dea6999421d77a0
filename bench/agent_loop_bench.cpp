// What the agent loop costs per iteration on top of its model and its tools
// (items per second are loop iterations):
// a model that answers at once and tools that return at once, so the time is
// the loop's own (events, conversation upkeep, tool phases, tasks). The
// baseline makes the same model and tool calls without the loop.

#include "corvanta/agent/harness/agent_loop.h"

#include <benchmark/benchmark.h>

#include "corvanta/runtime/block_on.h"
#include "corvanta/runtime/runtime.h"

namespace {

using namespace corvanta::agent::harness;
using namespace corvanta;
namespace asio = boost::asio;

constexpr std::uint32_t kIterations = 50;

// Always asks for the same tools; a read-only call runs as a task of its own.
class InstantModel final : public ModelProvider {
 public:
  explicit InstantModel(bool with_read) {
    answer_.text = "working on it";
    answer_.stop_reason = CompletionStopReason::of(CompletionStopReason::Kind::ToolUse);
    answer_.usage = CompletionUsage{std::nullopt, std::nullopt, 1000, 50};
    if (with_read) answer_.tool_uses.push_back({"r", "read_file", json::Object{{"path", "src/main.rs"}}, std::nullopt});
    answer_.tool_uses.push_back({"b", "bash", json::Object{{"command", "cargo test"}}, std::nullopt});
  }
  std::string name() const override { return "instant"; }
  ExecutorType provider_type() const override { return ExecutorType::AnthropicApi; }
  std::string model() const override { return "instant-1"; }
  ModelCapabilities capabilities() const override { return {200'000}; }
  bool is_available() const override { return true; }
  asio::awaitable<CompletionOutcome> complete(const Conversation&, const std::vector<ToolSpec>&,
                                              runtime::CancellationToken) const override {
    co_return answer_;
  }

 private:
  CompletionResponse answer_;
};

class InstantTools final : public ToolHandler {
 public:
  asio::awaitable<ToolOutcome> execute(ToolInvocation inv) override {
    co_return ToolOutput{"ok " + inv.id + std::string(200, '.'), std::nullopt, true};
  }
  std::unique_ptr<ToolHandler> clone() const override { return std::make_unique<InstantTools>(*this); }

 private:
  std::vector<std::string> context_{"task-1", "task-2"};
};

void BM_AgentLoopIteration(benchmark::State& state) {
  static runtime::Runtime runtime(2);
  runtime.start();
  auto model = std::make_shared<InstantModel>(state.range(0) != 0);
  for (auto _ : state) {
    auto [tx, rx] = runtime::make_unbounded_queue<AgentProgressEvent>();
    AgentLoopConfig config;
    config.max_iterations = kIterations;
    config.progress = tx;
    AgentLoop loop(model, std::make_unique<InstantTools>(), Conversation(200'000), config);
    auto outcome = runtime::block_on(runtime, loop.run("Make the tests pass"));
    benchmark::DoNotOptimize(outcome);
    benchmark::DoNotOptimize(rx.size());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kIterations);
  state.SetLabel(state.range(0) ? "read_file + bash per answer" : "bash per answer");
}
// Wall time: the run's work happens on the runtime's threads, not this one.
BENCHMARK(BM_AgentLoopIteration)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same model and tool calls, one after the other, without the loop.
void BM_AgentLoopBaseline(benchmark::State& state) {
  static runtime::Runtime runtime(2);
  runtime.start();
  auto model = std::make_shared<InstantModel>(state.range(0) != 0);
  for (auto _ : state) {
    auto work = [](std::shared_ptr<InstantModel> m) -> asio::awaitable<std::size_t> {
      InstantTools tools;
      Conversation conv(200'000);
      std::vector<ToolSpec> none;
      runtime::CancellationToken never;
      std::size_t bytes = 0;
      for (std::uint32_t i = 0; i < kIterations; ++i) {
        auto out = co_await m->complete(conv, none, never);
        for (const ToolCall& call : out.response().tool_uses) {
          auto r = co_await tools.execute(ToolInvocation::from_call(call));
          bytes += r.output().output.size();
        }
      }
      co_return bytes;
    };
    benchmark::DoNotOptimize(runtime::block_on(runtime, work(model)));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kIterations);
}
BENCHMARK(BM_AgentLoopBaseline)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
