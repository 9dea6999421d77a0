// Context status and the compaction plan of a session of 100,000 stored
// messages: each reads the whole session from the state database.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "checkpoints_context/checkpoints_context.h"
#include "corvanta/database/state_database.h"
#include "corvanta/log/log.h"
#include "corvanta/testkit/temp.h"
#include "state/daemon_state.h"

namespace {

using corvanta::database::StateDatabase;
namespace cc = corvanta::daemon::checkpoints_context;

constexpr int kMessages = 100000;

struct Fixture {
  corvanta::testkit::TempDir dir{"corvanta-bench"};
  corvanta::daemon::DaemonState daemon;
  Fixture() {
    static const bool quiet = (corvanta::log::init("warn"), true);  // one plan line per compaction otherwise
    (void)quiet;
    daemon.state_db = StateDatabase::open(dir / "state.db");
    SQLite::Database c((dir / "state.db").string(), SQLite::OPEN_READWRITE);
    SQLite::Transaction t(c);
    SQLite::Statement q(c,
                        "INSERT INTO chat_messages (session_id, message_id, sender, content) VALUES ('s', ?1, ?2, ?3)");
    const std::string content(200, 'w');
    for (int i = 1; i <= kMessages; ++i) {
      q.reset();
      q.bind(1, i);
      q.bind(2, i % 2 ? "user" : "assistant");
      q.bind(3, content);
      q.exec();
    }
    t.commit();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_GetContextStatus(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(cc::get_context_status(f.daemon, {"s"}));
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_GetContextStatus)->Unit(benchmark::kMillisecond);

void BM_TriggerCompaction(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(cc::trigger_compaction(f.daemon, {"s"}));
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_TriggerCompaction)->Unit(benchmark::kMillisecond);

}  // namespace
