// Scripted tool programs: what one call of a host function costs inside a
// script, against a call of a plain Lua function in the same loop (the
// baseline), and what building and closing one sandboxed engine costs.
// Items per second are calls; the per-call overhead of the host boundary is
// 1 / HostCall rate - 1 / LuaCall rate.

#include <benchmark/benchmark.h>

#include <string>

#include "corvanta/agent/ptc/ptc.h"
#include "corvanta/testkit/temp.h"

namespace {

using corvanta::agent::ptc::run_script;

constexpr int kCalls = 100'000;

void run_loop(benchmark::State& state, const std::string& script) {
  corvanta::testkit::TempDir dir;
  for (auto _ : state) {
    auto r = run_script(script, dir.path());
    if (r.status != 0) state.SkipWithError(r.errors.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}

void BM_LuaCall(benchmark::State& state) {
  run_loop(state, "local function join(a, b) return a end local x for i = 1, " + std::to_string(kCalls) +
                      " do x = join('src', 'main.rs') end");
}
BENCHMARK(BM_LuaCall)->Unit(benchmark::kMillisecond);

void BM_HostCall(benchmark::State& state) {
  run_loop(state, "local x for i = 1, " + std::to_string(kCalls) + " do x = path_join('src', 'main.rs') end");
}
BENCHMARK(BM_HostCall)->Unit(benchmark::kMillisecond);

void BM_EmptyScript(benchmark::State& state) {
  corvanta::testkit::TempDir dir;
  for (auto _ : state) benchmark::DoNotOptimize(run_script("", dir.path()));
}
BENCHMARK(BM_EmptyScript)->Unit(benchmark::kMicrosecond);

}  // namespace
