// A flow step that prints 200,000 lines, run through the generic runner and
// the flow engine, every line reaching the event callback as an Output
// event: lines per second. The same lines read straight from the child
// process (no runner, no engine) are the baseline in the same process.

#include <atomic>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "corvanta/process/child.h"
#include "corvanta/testflow/flow_engine.h"
#include "corvanta/testflow/flow_parser.h"

namespace {

namespace asio = boost::asio;
using namespace corvanta;

void BM_FlowStepLinesToEvents(benchmark::State& state) {
  const testflow::FlowDefinition flow =
      testflow::flow_parser::parse_flow_text("name: bench\nsteps:\n  - {label: print, run: 'seq 1 200000'}\n");
  std::atomic<std::int64_t> seen{0};
  for (auto _ : state) {
    asio::thread_pool pool(2);
    auto done = asio::co_spawn(
        pool,
        testflow::flow_engine::run_flow(flow, "bench", {}, {},
                                        [&seen](testflow::flow_engine::FlowEvent e) -> asio::awaitable<void> {
                                          if (std::holds_alternative<testflow::flow_engine::Output>(e)) ++seen;
                                          co_return;
                                        }),
        asio::use_future);
    done.get();
    pool.join();
  }
  state.counters["lines_per_second"] = benchmark::Counter(static_cast<double>(seen.load()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FlowStepLinesToEvents)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChildLinesBaseline(benchmark::State& state) {
  std::int64_t seen = 0;
  for (auto _ : state) {
    asio::thread_pool pool(2);
    auto done = asio::co_spawn(
        pool,
        []() -> asio::awaitable<std::int64_t> {
          const process::Command seq("sh", std::vector<std::string>{"-c", "seq 1 200000"});
          process::Child child(co_await asio::this_coro::executor, seq);
          std::int64_t n = 0;
          while (auto line = co_await child.next_line()) ++n;
          auto exited = child.wait();
          co_await std::move(exited);
          co_return n;
        },
        asio::use_future);
    seen += done.get();
    pool.join();
  }
  state.counters["lines_per_second"] = benchmark::Counter(static_cast<double>(seen), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChildLinesBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
