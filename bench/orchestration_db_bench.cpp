// The orchestration database's pool under contention and a task's save and
// get. Baselines, in the same process: a connection opened (with the same
// set-up) per request instead of taken from the pool, and a save of the
// columns alone without the task's JSON text. And a new file made as a
// daemon's first start makes it, against the floor: the schema it ends
// with, run as one script in one transaction on one connection.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "corvanta/persistence/orchestration_db.h"
#include "corvanta/persistence/task_store.h"
#include "corvanta/sqlite/sqlite.h"
#include "corvanta/testkit/temp.h"

namespace {

namespace fs = std::filesystem;
using namespace corvanta;

// One migrated database shared by every thread of a benchmark.
struct Shared {
  testkit::TempDir dir{"corvanta-bench"};
  persistence::OrchestrationDb db = open();
  persistence::OrchestrationDb open() {
    persistence::OrchestrationDbConfig config;
    config.db_path = dir / "orchestration.db";
    auto db = persistence::open_orchestration_db(config);
    persistence::migrate_orchestration_db(db);
    return db;
  }
};

Shared& shared() {
  static Shared s;
  return s;
}

// 50 threads on a pool of 10: each takes a connection, runs one read, gives it back.
void BM_GetConnectionContended(benchmark::State& state) {
  auto& db = shared().db;
  for (auto _ : state) {
    auto conn = persistence::get_connection(db);
    benchmark::DoNotOptimize(conn->execAndGet("SELECT 1").getInt());
  }
}
BENCHMARK(BM_GetConnectionContended)->Threads(50)->UseRealTime();

// Baseline: a fresh connection with the same pragmas for every request.
void BM_OpenPerRequestContended(benchmark::State& state) {
  const fs::path path = shared().dir / "orchestration.db";
  sqlite::ConnectionOptions options;
  options.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  options.busy_timeout_ms = 30000;
  options.pragmas = {"PRAGMA synchronous=NORMAL;"};
  for (auto _ : state) {
    SQLite::Database conn = sqlite::open_connection(path, options);
    benchmark::DoNotOptimize(conn.execAndGet("SELECT 1").getInt());
  }
}
BENCHMARK(BM_OpenPerRequestContended)->Threads(50)->UseRealTime();

persistence::task_store::Task busy_task() {
  auto t = persistence::task_store::new_task();
  t.title = "Implement the thing";
  t.description = std::string(400, 'd');
  t.depends_on = {"a", "b", "c"};
  t.rules = {"rule one", "rule two"};
  t.allowed_tools = {"bash", "read", "write"};
  t.acceptance_criteria = {"works", "tested"};
  return t;
}

// A whole task saved (columns and JSON) and read back.
void BM_TaskSaveAndGet(benchmark::State& state) {
  persistence::task_store::SqliteTaskStore store(shared().db);
  auto task = busy_task();
  for (auto _ : state) {
    store.save_task(task, std::nullopt);
    benchmark::DoNotOptimize(store.get_task(task.id));
  }
}
BENCHMARK(BM_TaskSaveAndGet);

// Baseline: the same row's columns alone, written and read with plain statements.
void BM_TaskColumnsOnlySaveAndGet(benchmark::State& state) {
  auto task = busy_task();
  for (auto _ : state) {
    auto conn = persistence::get_connection(shared().db);
    SQLite::Statement save(
        *conn,
        "INSERT INTO orch_tasks (id, title, description, phase, agent_type, status, priority, "
        "depends_on_json) VALUES (?1, ?2, ?3, 'Planning', 'Coder', 'pending', 1, '[\"a\",\"b\",\"c\"]') "
        "ON CONFLICT(id) DO UPDATE SET title = excluded.title, description = excluded.description");
    save.bind(1, task.id + "-baseline");
    save.bind(2, task.title);
    save.bind(3, task.description);
    save.exec();
    SQLite::Statement get(*conn, "SELECT id, title, description, depends_on_json FROM orch_tasks WHERE id = ?1");
    get.bind(1, task.id + "-baseline");
    benchmark::DoNotOptimize(get.executeStep());
  }
}
BENCHMARK(BM_TaskColumnsOnlySaveAndGet);

// A new orchestration.db, opened (pool and WAL) and migrated, as at a
// first start.
void BM_NewFileOpenedAndMigrated(benchmark::State& state) {
  testkit::TempDir dir{"corvanta-bench"};
  int n = 0;
  for (auto _ : state) {
    persistence::OrchestrationDbConfig config;
    config.db_path = dir / ("new-" + std::to_string(n++) + ".db");
    auto db = persistence::open_orchestration_db(config);
    persistence::migrate_orchestration_db(db);
    benchmark::DoNotOptimize(db);
  }
}
BENCHMARK(BM_NewFileOpenedAndMigrated)->Unit(benchmark::kMillisecond);

// The floor: the schema a migrated file ends with, as one script in one
// transaction on one WAL connection.
void BM_NewFileFromItsFinalSchema(benchmark::State& state) {
  std::string script;
  {
    auto conn = persistence::get_connection(shared().db);
    SQLite::Statement q(*conn, "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%'");
    while (q.executeStep()) script += q.getColumn(0).getString() + ";\n";
  }
  testkit::TempDir dir{"corvanta-bench"};
  int n = 0;
  sqlite::ConnectionOptions options;
  options.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  options.pragmas = {"PRAGMA synchronous=NORMAL;"};
  for (auto _ : state) {
    SQLite::Database conn = sqlite::open_connection(dir / ("floor-" + std::to_string(n++) + ".db"), options);
    conn.exec("PRAGMA journal_mode=WAL");
    conn.exec("BEGIN IMMEDIATE");
    conn.exec(script);
    conn.exec("COMMIT");
  }
}
BENCHMARK(BM_NewFileFromItsFinalSchema)->Unit(benchmark::kMillisecond);

}  // namespace
