// The prompt-injection scan of long chat messages (100 KB and 1 MB of prose
// without a threat, so that every check reads the whole text). Baseline, in
// the same process: one pass of std::count over the same text.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "injection_scanner/injection_scanner.h"

namespace {

std::string prose(std::size_t bytes) {
  static const std::string kSentence =
      "The parser reads each line, keeps the names it knows and reports the rest. Ünïcödé text — too. ";
  std::string out;
  while (out.size() < bytes) out += kSentence;
  out.resize(bytes);
  return out;
}

void BM_InjectionScan(benchmark::State& state) {
  const std::string text = prose(static_cast<std::size_t>(state.range(0)));
  corvanta::daemon::injection_scanner::scan("warm up");  // the sets are built once, not measured
  for (auto _ : state) benchmark::DoNotOptimize(corvanta::daemon::injection_scanner::scan(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_InjectionScan)->Arg(100 * 1024)->Arg(1024 * 1024);

void BM_BaselineOnePass(benchmark::State& state) {
  const std::string text = prose(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(std::count(text.begin(), text.end(), '\n'));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BaselineOnePass)->Arg(100 * 1024)->Arg(1024 * 1024);

}  // namespace
