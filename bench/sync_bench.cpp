// Cloud sync's costly steps: the passphrase's key (Argon2id, 64 MiB) one at
// a time and eight at once, and the sealed snapshot of 1,000 sessions of
// 100 messages, against parsing and writing the same text as a baseline.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>
#include <thread>
#include <vector>

#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/sync/sync_manager.h"

namespace {

using corvanta::sync::SyncManager;

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// range(0) EnableSync derivations started at once; at most two run at a
// time, so the peak stays near two derivations' 64 MiB.
void BM_EnableSyncKey(benchmark::State& state) {
  SyncManager manager("bench", "http://127.0.0.1:1");
  const auto n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) threads.emplace_back([&] { manager.set_passphrase("correct horse battery staple"); });
    for (auto& t : threads) t.join();
  }
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_EnableSyncKey)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

const std::string& sessions_text() {
  static const std::string text = [] {
    std::string message =
        R"({"content":"a message of ordinary length that says what the user wanted done","created_at":"2026-01-01 00:00:00","sender":"user","sender_name":null,"tokens_used":42})";
    std::string out = "[";
    for (int s = 0; s < 1000; ++s) {
      if (s > 0) out += ',';
      out += R"({"created_at":"2026-01-01T00:00:00+00:00","folder_id":null,"id":"session-)" + std::to_string(s) +
             R"(","messages":[)";
      for (int m = 0; m < 100; ++m) out += (m ? "," : "") + message;
      out += R"(],"model":"claude-sonnet-4","title":"t","updated_at":"2026-01-01T00:00:00+00:00"})";
    }
    return out + "]";
  }();
  return text;
}

void BM_SnapshotBaselineParseWrite(benchmark::State& state) {
  const std::string& text = sessions_text();
  for (auto _ : state) benchmark::DoNotOptimize(corvanta::json::to_string(*corvanta::json::parse(text)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SnapshotBaselineParseWrite)->Unit(benchmark::kMillisecond);

void BM_SnapshotSealed(benchmark::State& state) {
  const std::string& text = sessions_text();
  SyncManager manager("bench", "http://127.0.0.1:1");
  manager.set_enabled(true);
  manager.set_passphrase("p");
  for (auto _ : state) benchmark::DoNotOptimize(manager.build_encrypted_snapshot(text, "{}", {}));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_SnapshotSealed)->Unit(benchmark::kMillisecond);

}  // namespace
