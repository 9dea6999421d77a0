// Fan-out of the event channel: one sender, 50 receivers, each item read by
// every receiver. Reports items per second (sent items, each seen 50 times).

#include "corvanta/runtime/broadcast.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace corvanta::runtime;

struct Event {
  std::string kind;
  std::shared_ptr<const std::string> payload;
};

void BM_BroadcastFanOut(benchmark::State& state) {
  const auto receivers = static_cast<std::size_t>(state.range(0));
  auto [tx, first] = make_broadcast<Event>(1024);
  std::vector<BroadcastReceiver<Event>> rx;
  for (std::size_t i = 0; i < receivers; ++i) rx.push_back(tx.subscribe());
  { auto unused = std::move(first); }
  auto payload = std::make_shared<const std::string>(256, 'x');
  std::size_t seen = 0;
  for (auto _ : state) {
    tx.send(Event{"TaskUpdated", payload});
    for (auto& r : rx) {
      auto item = r.try_recv();
      seen += item.status == RecvStatus::value;
    }
  }
  benchmark::DoNotOptimize(seen);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["deliveries_per_second"] = benchmark::Counter(static_cast<double>(seen), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BroadcastFanOut)->Arg(1)->Arg(50);

}  // namespace
