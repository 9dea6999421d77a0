// A build that prints 500,000 lines: the time from the child's exit to the
// run's end (when BuildCompleted goes out), against a build that prints one
// line, and the process's peak memory after each.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "build_runner/build_runner.h"
#include "corvanta/runtime/block_on.h"
#include "corvanta/runtime/runtime.h"
#include "corvanta/testkit/temp.h"

namespace {

using namespace corvanta;

void run_lines(benchmark::State& state) {
  static runtime::Runtime& rt = []() -> runtime::Runtime& {
    static runtime::Runtime started(2);
    started.start();
    return started;
  }();
  testkit::TempDir dir("build-bench");
  daemon::build_runner::BuildRunner runner{dir.path()};
  // the child notes its exit time last, so the rest is the runner's
  const std::string command = "seq 1 " + std::to_string(state.range(0)) + "; date +%s%N > exited";
  double exit_to_done_ms = 0;
  std::uint64_t lines = 0;
  for (auto _ : state) {
    auto outcome = runtime::block_on(
        rt, daemon::build_runner::run_build(runner, command, [&](std::string_view, bool) { ++lines; }));
    const auto done = std::chrono::system_clock::now().time_since_epoch();
    if (!outcome.result) state.SkipWithError(outcome.error.c_str());
    const auto exited = std::chrono::nanoseconds(std::stoll(testkit::read_file(dir.path() / "exited")));
    exit_to_done_ms += std::chrono::duration<double, std::milli>(done - exited).count();
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["exit_to_done_ms"] = benchmark::Counter(exit_to_done_ms, benchmark::Counter::kAvgIterations);
  state.counters["lines_handed_on"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kAvgIterations);
  state.counters["peak_rss_kib"] = static_cast<double>(usage.ru_maxrss);
}
// the baseline first: one line
BENCHMARK(run_lines)->Arg(1)->Arg(500'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
