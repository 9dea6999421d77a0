// The cron scheduler's costs: the next run of 10,000 expressions (against
// reading them alone, the baseline), and one tick over 1,000 jobs, none due
// (the scan) and all due (the scan with 1,000 runs' rows on a real
// state.db, against inserting the same number of rows alone).

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "corvanta/database/state_database.h"
#include "corvanta/runtime/clock.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/text/rfc3339.h"
#include "cron_scheduler/cron_expression.h"
#include "cron_scheduler/cron_scheduler.h"

namespace {

using namespace corvanta;
using daemon::cron_scheduler::CronExpression;
using daemon::cron_scheduler::CronJob;
using daemon::cron_scheduler::CronScheduler;

std::vector<std::string> expressions(std::size_t n) {
  // "{}" in a shape takes a number
  const char* shapes[] = {"@hourly",
                          "@daily",
                          "@weekly",
                          "0 */{} * * * *",
                          "{} 30 9 * * MON-FRI",
                          "0 0 {} 1,15 * *",
                          "0 0 0 29 2 * 2024-2099",
                          "*/{} * * * JAN-MAR,OCT ?"};
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The shape is chosen at run time, hence fmt::runtime; shapes without a placeholder simply
    // ignore the number.
    out.push_back(fmt::format(fmt::runtime(shapes[i % std::size(shapes)]), 1 + i % 23));
  }
  return out;
}

// A fixed start keeps the searches the same on every run. It is a Saturday, so the MON-FRI shape
// has to cross the weekend and the 29 February one has to reach 2028.
const auto kAfter = *text::parse_rfc3339("2025-03-01T12:00:30Z");

void BM_ParseOnly(benchmark::State& state) {
  const auto list = expressions(10'000);
  for (auto _ : state) {
    for (const auto& e : list) benchmark::DoNotOptimize(CronExpression::parse(e));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(list.size()));
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);

void BM_NextRunTime(benchmark::State& state) {
  const auto list = expressions(10'000);
  for (auto _ : state) {
    // Takes the expression as text, so reading it is part of this time; the difference from
    // BM_ParseOnly is the search itself.
    for (const auto& e : list) benchmark::DoNotOptimize(daemon::cron_scheduler::next_run_time(e, kAfter));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(list.size()));
}
BENCHMARK(BM_NextRunTime)->Unit(benchmark::kMillisecond);

// The clock is shared with the caller, who can move the scheduler's time by advancing its own
// pointer. Job ids run from bot0 upwards and all jobs have the same expression.
std::shared_ptr<CronScheduler> scheduler_with(std::size_t jobs, const std::string& expr,
                                              std::shared_ptr<database::StateDatabase> db,
                                              std::shared_ptr<runtime::ManualClock> clock) {
  auto s = std::make_shared<CronScheduler>(std::move(db), nullptr, std::move(clock));
  for (std::size_t i = 0; i < jobs; ++i) s->add_job(CronJob{"bot" + std::to_string(i), "bot", expr, true, {}, {}});
  return s;
}

void BM_TickNoneDue(benchmark::State& state) {
  auto clock = std::make_shared<runtime::ManualClock>(kAfter);
  // The clock stands in 2025 and is never advanced, so a run in 2099 stays out of reach on every
  // tick and no database is needed.
  auto s = scheduler_with(1'000, "0 0 0 1 1 * 2099", nullptr, clock);
  for (auto _ : state) s->tick();
}
BENCHMARK(BM_TickNoneDue)->Unit(benchmark::kMillisecond);

void BM_TickAllDue(benchmark::State& state) {
  testkit::TempDir dir;
  auto db = database::StateDatabase::open(dir.path() / "state.db");
  auto clock = std::make_shared<runtime::ManualClock>(kAfter);
  auto s = scheduler_with(1'000, "* * * * * *", db, clock);
  for (auto _ : state) {
    clock->advance(std::chrono::seconds(60));  // every job due again
    s->tick();
  }
}
// Rows pile up in the database with each tick, so the count is fixed, and equal to that of
// BM_InsertRunsAlone, to keep the two comparable.
BENCHMARK(BM_TickAllDue)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_InsertRunsAlone(benchmark::State& state) {
  testkit::TempDir dir;
  auto db = database::StateDatabase::open(dir.path() / "state.db");
  // Counts on across iterations, so the five rounds use run0 to run4999 without repeating an id.
  std::size_t n = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1'000; ++i) {
      const std::string id = "run" + std::to_string(n++);
      // Each run takes three writes, from inserted through running to completed, so one iteration
      // makes 3,000 calls for its 1,000 rows.
      db->insert_cron_run(id, "bot", "2025-03-01T12:00:30+00:00");
      db->mark_cron_run_running(id, "2025-03-01T12:00:30+00:00");
      db->mark_cron_run_completed(id, "2025-03-01T12:00:30+00:00", "done");
    }
  }
}
BENCHMARK(BM_InsertRunsAlone)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
