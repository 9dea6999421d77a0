// The cost ledger and the advisor's facts: recording into a full ledger
// (each recording rewrites and syncs the whole log), a summary and a CSV
// export of 10,000 entries, and collecting facts over 50,000 files.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <vector>

#include "costs/advisor.h"
#include "costs/handlers.h"
#include "costs/ledger.h"
#include "costs/summaries.h"
#include "corvanta/testkit/temp.h"

namespace {
using namespace corvanta::daemon::costs;

// The entry depends on i alone, so every run works on the same ledger. Times are a minute apart,
// and ten thousand entries span just under seven days.
CostEntry entry(std::size_t i) {
  CostEntry e;
  e.id = "entry-" + std::to_string(i);
  e.timestamp = 1'741'348'800 + i * 60;
  // Provider and model follow different remainders and so mix freely: entry 1 is anthropic with
  // claude-sonnet-4, entry 2 anthropic with gpt-4o.
  e.provider = i % 3 ? "anthropic" : "openai";
  e.model = i % 2 ? "claude-sonnet-4" : "gpt-4o";
  // As 20 divides 200, a session stays within one project: entries 25 and 225 are both session-25
  // of project-5.
  e.project_id = "project-" + std::to_string(i % 20);
  e.session_id = "session-" + std::to_string(i % 200);
  if (i % 4) e.agent_role = "coder";
  e.input_tokens = 1000 + i;
  e.output_tokens = 500;
  e.cached_tokens = 10;
  e.cost_usd = 0.0123 * static_cast<double>(i % 17);
  return e;
}

// Fills the vector directly, since going through record_cost_entry would write the log once for
// each entry.
void full_ledger(CostTracker& tracker) {
  for (std::size_t i = 0; i < kMaxCostEntries; ++i) tracker.entries.push_back(entry(i));
}

void BM_RecordCostEntryAtTenThousand(benchmark::State& state) {
  corvanta::testkit::TempDir dir;
  CostTracker tracker(dir / "cost_entries.json");
  full_ledger(tracker);
  std::vector<double> micros;
  // Numbering goes on where the fill stopped, so no recorded id repeats one already in the ledger.
  std::size_t i = kMaxCostEntries;
  for (auto _ : state) {
    // Each recording is timed on its own because the library's mean would hide the slow ones that
    // p99 shows.
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(record_cost_entry(tracker, entry(i++)));
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  // With the 200 iterations fixed below, p50 reads index 100 and p99 index 198 of the sorted
  // times.
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}
BENCHMARK(BM_RecordCostEntryAtTenThousand)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_SummaryOfTenThousand(benchmark::State& state) {
  CostTracker tracker(std::nullopt);
  full_ledger(tracker);
  for (auto _ : state) benchmark::DoNotOptimize(handle_get_cost_summary(tracker, std::nullopt));
}
BENCHMARK(BM_SummaryOfTenThousand)->Unit(benchmark::kMillisecond);

void BM_CsvExportOfTenThousand(benchmark::State& state) {
  CostTracker tracker(std::nullopt);
  full_ledger(tracker);
  for (auto _ : state) benchmark::DoNotOptimize(handle_export_costs(tracker, "csv", std::nullopt));
}
BENCHMARK(BM_CsvExportOfTenThousand)->Unit(benchmark::kMillisecond);

void BM_CollectProjectFactsOverFiftyThousandFiles(benchmark::State& state) {
  corvanta::testkit::TempDir dir;
  for (int d = 0; d < 100; ++d) {
    const auto folder = dir / ("pkg" + std::to_string(d));
    std::filesystem::create_directories(folder);
    // Every fifth file is a .test.ts, which gives 10,000 of those and 40,000 .rs files over the
    // 100 folders, all written before timing starts.
    for (int f = 0; f < 500; ++f) {
      std::ofstream(folder / ("file" + std::to_string(f) + (f % 5 ? ".rs" : ".test.ts")))
          << "fn main() {}\n// TODO: tidy\n";
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(collect_project_facts(dir.path().string()));
}
BENCHMARK(BM_CollectProjectFactsOverFiftyThousandFiles)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
