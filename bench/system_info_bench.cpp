// GetSystemInfo waits 200 ms between its two processor samples. Eight
// requests at once on a runtime of one worker thread against one request
// alone: with the wait on a timer they take about as long; a wait that held
// its thread would take eight times as long.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <vector>

#include "corvanta/runtime/block_on.h"
#include "corvanta/runtime/runtime.h"
#include "handlers/system/system_info.h"

namespace {

namespace asio = boost::asio;
namespace runtime = corvanta::runtime;
namespace sys = corvanta::daemon::handlers::system;

runtime::Runtime& one_worker() {
  static runtime::Runtime rt(1);
  rt.start();  // a second call does nothing
  return rt;
}

void BM_SystemInfoAlone(benchmark::State& st) {
  auto& rt = one_worker();
  for (auto _ : st) benchmark::DoNotOptimize(runtime::block_on(rt, sys::handle_get_system_info(nullptr)));
}
BENCHMARK(BM_SystemInfoAlone)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SystemInfoEightAtOnce(benchmark::State& st) {
  auto& rt = one_worker();
  for (auto _ : st) {
    std::vector<std::future<corvanta::protocol::WsResponse>> answers;
    for (int i = 0; i < 8; ++i) {
      answers.push_back(asio::co_spawn(rt.context(), sys::handle_get_system_info(nullptr), asio::use_future));
    }
    for (auto& a : answers) benchmark::DoNotOptimize(a.get());
  }
}
BENCHMARK(BM_SystemInfoEightAtOnce)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
