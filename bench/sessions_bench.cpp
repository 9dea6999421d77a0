// ListSessions over 1,000 sessions of 50 messages each: one orchestration
// listing and one message read per session (count and title). The baseline
// is the orchestration listing alone, in the same process.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "corvanta/database/state_database.h"
#include "corvanta/log/log.h"
#include "corvanta/persistence/orchestration_db.h"
#include "corvanta/persistence/session.h"
#include "corvanta/testkit/temp.h"
#include "sessions/sessions.h"
#include "state/daemon_state.h"

namespace {

using corvanta::database::StateDatabase;
namespace persistence = corvanta::persistence;
namespace sessions = corvanta::daemon::sessions;

// Both the fill loops and the item counts below use this constant, so the reported rate stays per
// session when the number is changed.
constexpr int kSessions = 1000;
constexpr int kMessages = 50;

struct Fixture {
  // Declared before the daemon, so it is destroyed after it: members go in reverse order, and the
  // daemon's database handles are released while the directory object still exists.
  corvanta::testkit::TempDir dir{"corvanta-bench"};
  corvanta::daemon::DaemonState daemon;
  Fixture() {
    // The comma operator runs the log setup and then yields true, and the static makes it run
    // once, however many fixtures are built.
    static const bool quiet = (corvanta::log::init("warn"), true);
    (void)quiet;
    auto db = persistence::open_orchestration_db({.db_path = dir / "orchestration.db"});
    persistence::migrate_orchestration_db(db);
    // The daemon gets its own handle made from db, which stays usable here for saving the sessions
    // below.
    daemon.orchestration_db = std::make_shared<persistence::OrchestrationDb>(db);
    // This has to come before the direct connection below: OPEN_READWRITE without the create flag
    // fails if state.db does not exist, and nothing here creates the chat_messages table that the
    // inserts need.
    daemon.state_db = StateDatabase::open(dir / "state.db");
    for (int s = 0; s < kSessions; ++s) {
      persistence::Session session;
      session.id = "session-" + std::to_string(s);
      session.config = persistence::fallback_session_config("/srv/project");
      // Sessions are one second apart, from 1700000000 for session 0 to 1700000999 for session
      // 999, so no two share a time.
      session.created_at = session.updated_at =
          std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(1700000000 + s));
      persistence::save_orch_session(db, session);
    }
    SQLite::Database c((dir / "state.db").string(), SQLite::OPEN_READWRITE);
    // One transaction spans all 50,000 inserts. Without it SQLite would commit after every row,
    // which is far slower. An exception before commit() rolls the rows back.
    SQLite::Transaction t(c);
    SQLite::Statement q(c,
                        "INSERT INTO chat_messages (session_id, message_id, sender, content) VALUES (?1, ?2, ?3, ?4)");
    const std::string content =
        "Please look at the parser and tell me why the tokens are buffered " + std::string(120, 'w');
    for (int s = 0; s < kSessions; ++s) {
      for (int m = 1; m <= kMessages; ++m) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset comes before the binds.
        q.reset();
        q.bind(1, "session-" + std::to_string(s));
        q.bind(2, m);
        // Odd numbers are the user's: message 1 is from the user and message 50 from the
        // assistant, 25 of each per session.
        q.bind(3, m % 2 ? "user" : "assistant");
        q.bind(4, content);
        q.exec();
      }
    }
    t.commit();
  }
};

// Built on the first call and shared by both benchmarks. They call it ahead of their timed loops,
// so the fill is not measured.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ListOrchSessionsBaseline(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(persistence::list_orch_sessions(*f.daemon.orchestration_db));
  state.SetItemsProcessed(state.iterations() * kSessions);
}
BENCHMARK(BM_ListOrchSessionsBaseline)->Unit(benchmark::kMillisecond);

void BM_ListSessions(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(sessions::list_sessions(f.daemon, {}));
  state.SetItemsProcessed(state.iterations() * kSessions);
}
BENCHMARK(BM_ListSessions)->Unit(benchmark::kMillisecond);

}  // namespace
