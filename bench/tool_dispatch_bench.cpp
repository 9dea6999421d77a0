// The tool handler's cost per call: an unknown name (the handler and
// dispatcher alone), a small read_file through the handler (blocking-pool
// hop included) against the same work done directly (the baseline), and a
// glob of a 1,000-file tree. Items are tool calls; each batch of 1,000
// calls runs inside one coroutine, so the runtime hand-off of the batch is
// spread over it.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "corvanta/agent/chat_orchestrator/security.h"
#include "corvanta/agent/chat_orchestrator/tool_executor.h"
#include "corvanta/runtime/block_on.h"
#include "corvanta/runtime/runtime.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/text/utf8.h"

namespace {

namespace co = corvanta::agent::chat_orchestrator;
namespace fs = std::filesystem;
constexpr int batch = 1000;

struct Project {
  corvanta::testkit::TempDir dir{"corvanta-bench-tools"};
  co::RunState state;
  Project() {
    state.working_dir = dir.path().string();
    state.allow_file_writes = state.allow_bash = true;
    state.must_create_task_first = state.must_use_registered_agents = state.must_use_sub_agents = false;
    std::ofstream(dir.path() / "small.txt") << std::string(2048, 'x') << "\n";
    for (int d = 0; d < 10; ++d) {
      fs::create_directories(dir.path() / "tree" / std::to_string(d));
      for (int f = 0; f < 100; ++f)
        std::ofstream(dir.path() / "tree" / std::to_string(d) / (std::to_string(f) + ".rs")) << "x";
    }
  }
};

co::ToolCall call_of(std::string name, std::map<std::string, corvanta::json::Value> args) {
  co::ToolCall call;
  call.id = "bench";
  call.name = std::move(name);
  call.arguments = std::move(args);
  return call;
}

boost::asio::awaitable<void> run_batch(const co::RunState& state, const co::ToolCall& call, int n) {
  for (int i = 0; i < n; ++i) {
    auto one = co::tool_executor::execute_tool_call(state, call);
    auto outcome = co_await std::move(one);
    benchmark::DoNotOptimize(outcome);
  }
}

void handler(benchmark::State& st, const co::ToolCall& call, int n) {
  Project project;
  corvanta::runtime::Runtime rt(1);
  rt.start();
  for (auto _ : st) corvanta::runtime::block_on(rt, run_batch(project.state, call, n));
  st.SetItemsProcessed(st.iterations() * n);
}

void BM_HandlerUnknownTool(benchmark::State& st) { handler(st, call_of("no_such_tool", {}), batch); }
BENCHMARK(BM_HandlerUnknownTool)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HandlerReadFile(benchmark::State& st) {
  handler(st, call_of("read_file", {{"file_path", "small.txt"}}), batch);
}
BENCHMARK(BM_HandlerReadFile)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The baseline: read_file's own work without the handler.
void BM_ReadFileDirect(benchmark::State& st) {
  Project project;
  for (auto _ : st) {
    for (int i = 0; i < batch; ++i) {
      auto path = co::resolve_tool_path(project.state.working_dir, "small.txt");
      auto text = co::security::sanitize_tool_output(corvanta::text::read_utf8_file(path));
      benchmark::DoNotOptimize(text);
    }
  }
  st.SetItemsProcessed(st.iterations() * batch);
}
BENCHMARK(BM_ReadFileDirect)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HandlerGlob1000Files(benchmark::State& st) { handler(st, call_of("glob", {{"pattern", "**/*.rs"}}), 10); }
BENCHMARK(BM_HandlerGlob1000Files)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
