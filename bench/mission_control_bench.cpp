// GetMissionControl over a session of 500 tasks in a real orchestration
// database, against its floor (the baseline): the 500 task reads alone.
// The board adds the agent and summary texts and the task-record writer.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "corvanta/agent/task_tracker/task.h"
#include "corvanta/persistence/orchestration_db.h"
#include "corvanta/persistence/task_store.h"
#include "corvanta/testkit/temp.h"
#include "handlers/mission_control/mission_control.h"
#include "state/daemon_state.h"

namespace {

using namespace corvanta;
namespace mc = daemon::handlers::mission_control;

// Builds a session of tasks and agents in memory, with its tasks saved in a migrated database, and
// times the mission control handler over it. The session map holds task ids and agents, while the
// tasks themselves are in the store. The baseline fetches the same tasks one by one through ids.
// Both benchmarks share the one Board that board() builds on its first call, before either loop
// starts.
struct Board {
  testkit::TempDir dir{"corvanta-bench"};
  std::shared_ptr<daemon::DaemonState> state = std::make_shared<daemon::DaemonState>();
  std::vector<std::string> ids;

  Board() {
    persistence::OrchestrationDbConfig config;
    config.db_path = dir / "orchestration.db";
    auto db = persistence::open_orchestration_db(config);
    // The schema has to be in place before the first save_task below.
    persistence::migrate_orchestration_db(db);
    state->task_store = std::make_shared<persistence::task_store::SqliteTaskStore>(db);
    state->mission_sessions = std::make_shared<mc::MissionSessions>();
    // Held until the constructor returns, so the benchmarks get the board only after this write
    // access has ended.
    auto table = state->mission_sessions->sessions.write();
    mc::MissionSession& s = (*table)["bench"];
    for (int i = 0; i < 500; ++i) {
      auto t = persistence::task_store::new_task();
      t.title = "Task " + std::to_string(i);
      t.description = "Auto-created task for agent a" + std::to_string(i) + " (coder)";
      // Cycles through the values 0 to 6, which must all be valid statuses. As 500 is 71 * 7 + 3,
      // values 0, 1 and 2 occur 72 times and the others 71 times.
      t.status = static_cast<agent::task_tracker::TaskStatus>(i % 7);
      t.files_to_work_on = {"src/parser.cpp"};
      state->task_store->save_task(t, std::nullopt);
      s.task_ids.push_back(t.id);
      ids.push_back(t.id);
      // True for 0, 10, up to 490, which gives 50 agents. Agent a40 has task 40 as its current
      // task, the one whose description names it.
      if (i % 10 == 0) {
        mc::MissionAgent a;
        a.id = "agent-" + std::to_string(i);
        a.name = "a" + std::to_string(i);
        a.session_id = "bench";
        a.current_task = t.id;
        a.status.kind = mc::MissionAgentStatus::Kind::Working;
        s.agents.emplace(a.id, a);
      }
    }
  }
};

Board& board() {
  static Board b;
  return b;
}

void BM_TaskReadsBaseline(benchmark::State& st) {
  Board& b = board();
  for (auto _ : st) {
    std::size_t n = 0;
    // Adds one for each task found, so a full board counts to 500.
    for (const auto& id : b.ids) n += b.state->task_store->get_task(id).has_value();
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_TaskReadsBaseline)->Unit(benchmark::kMillisecond);

void BM_GetMissionControl500(benchmark::State& st) {
  Board& b = board();
  for (auto _ : st) {
    auto r = mc::handle_get_mission_control(*b.state, "bench");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GetMissionControl500)->Unit(benchmark::kMillisecond);

}  // namespace
