// task_list over 1,000 stored tasks: the whole tool call through the
// handler (blocking-pool hop, the store's listing, filtering and the board
// text), against the store's listing alone (the baseline). Items are tasks.

#include <benchmark/benchmark.h>

#include "corvanta/agent/chat_orchestrator/tool_executor.h"
#include "corvanta/persistence/orchestration_db.h"
#include "corvanta/persistence/task_store.h"
#include "corvanta/runtime/block_on.h"
#include "corvanta/runtime/runtime.h"
#include "corvanta/testkit/temp.h"

namespace {

namespace co = corvanta::agent::chat_orchestrator;
namespace persistence = corvanta::persistence;
// Times the task_list tool call on a runtime of one thread, and the store's own listing, over
// boards of equal content. Each run of a benchmark function fills a new board before its timed
// loop. Wall time is reported because the tool call's work is not done on the calling thread,
// whose processor time would miss it.
constexpr int tasks = 1000;

struct Board {
  // Declared first so that it is destroyed last, after state and store have given up their shares
  // of the task store, whose database file lies in this folder.
  corvanta::testkit::TempDir dir{"corvanta-bench-tasks"};
  std::shared_ptr<persistence::SqliteTaskStore> store;
  co::RunState state;
  Board() {
    persistence::OrchestrationDbConfig config;
    config.db_path = dir.path() / "orchestration.db";
    auto db = persistence::open_orchestration_db(config);
    // Has to come before the first save_task, which needs the tables.
    persistence::migrate_orchestration_db(db);
    store = std::make_shared<persistence::SqliteTaskStore>(db);
    for (int i = 0; i < tasks; ++i) {
      auto t = persistence::task_store::new_task();
      t.id = "task-" + std::to_string(i);
      t.title = "Task number " + std::to_string(i);
      t.description = std::string(200, 'd');
      t.priority = static_cast<std::uint8_t>(i % 5);
      // A third of the tasks carry one dependency: task 9, for instance, gets "task-4", as 9 / 2
      // is 4 in whole numbers.
      if (i % 3 == 0) t.depends_on = {"task-" + std::to_string(i / 2)};
      store->save_task(t, std::nullopt);
    }
    state.working_dir = dir.path().string();
    state.task_store = store;
  }
};

co::ToolCall list_call(std::map<std::string, corvanta::json::Value> args) {
  co::ToolCall call;
  call.id = "bench";
  call.name = "task_list";
  call.arguments = std::move(args);
  return call;
}

void run_list(benchmark::State& st, co::ToolCall call) {
  Board board;
  corvanta::runtime::Runtime rt(1);
  rt.start();
  for (auto _ : st) {
    auto outcome = corvanta::runtime::block_on(rt, co::tool_executor::execute_tool_call(board.state, call));
    benchmark::DoNotOptimize(outcome);
  }
  // Counts the stored tasks, not the returned ones, so a filtered or limited call still scores
  // 1,000 items per pass.
  st.SetItemsProcessed(st.iterations() * tasks);
}

// The limit repeats the value of tasks by hand; raise both together, or the call no longer asks
// for the whole board.
void BM_TaskListAll(benchmark::State& st) { run_list(st, list_call({{"limit", corvanta::json::Value(1000u)}})); }
BENCHMARK(BM_TaskListAll)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TaskListBacklogDefaultLimit(benchmark::State& st) {
  run_list(st, list_call({{"column", corvanta::json::Value("backlog")}}));
}
BENCHMARK(BM_TaskListBacklogDefaultLimit)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: the store's listing of the same board, nothing else.
void BM_StoreListTasks(benchmark::State& st) {
  Board board;
  for (auto _ : st) {
    auto listed = board.store->list_tasks();
    benchmark::DoNotOptimize(listed);
  }
  st.SetItemsProcessed(st.iterations() * tasks);
}
BENCHMARK(BM_StoreListTasks)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
