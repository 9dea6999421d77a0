// MeetingList of a project with 1,000 meetings: the index, the records in
// one statement, each record parsed and passed on. The baseline is one
// SELECT of the same 1,000 settings rows, in the same process.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "corvanta/database/state_database.h"
#include "corvanta/log/log.h"
#include "corvanta/protocol/meetings.h"
#include "corvanta/testkit/temp.h"
#include "meetings/meetings.h"

namespace {

using corvanta::database::StateDatabase;
namespace meetings = corvanta::daemon::meetings;
namespace protocol = corvanta::protocol;

// Fills one state database with this many meetings of a single project, then times list_meetings
// against a bare read of the stored rows. The fixture goes through create_meeting, so the rows
// have the form the module itself writes. It is built at the first call of fixture(), which both
// benchmarks make before their loops, and is then shared. Both report items as iterations times
// this constant, so their rates compare directly.
constexpr int kMeetings = 1000;

struct Fixture {
  corvanta::testkit::TempDir dir{"corvanta-bench"};
  std::shared_ptr<StateDatabase> db;
  Fixture() {
    // The static makes log::init run once per process, and the comma expression only turns that
    // call into a value to initialise it with. It comes before the database is opened, so the
    // level is already set while the meetings are created.
    static const bool quiet = (corvanta::log::init("warn"), true);
    (void)quiet;
    db = StateDatabase::open(dir / "state.db");
    for (int i = 0; i < kMeetings; ++i) {
      protocol::MeetingCreateData create;
      create.project_id = "project-1";
      create.title = "Weekly planning " + std::to_string(i);
      create.scheduled_at = "2026-03-01T09:00:00+00:00";
      create.duration_minutes = 45;
      meetings::create_meeting(*db, create, std::nullopt);
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SelectMeetingRowsBaseline(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    std::size_t bytes = 0;
    f.db->transaction([&](SQLite::Database& c) {
      // Selects by key prefix and not by project, which is enough here because all the meetings
      // belong to project-1. The statement is finalised when the lambda returns.
      SQLite::Statement q(c, "SELECT key, value FROM settings WHERE key LIKE 'meeting:%'");
      while (q.executeStep()) bytes += q.getColumn(1).getString().size();
    });
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kMeetings);
}
BENCHMARK(BM_SelectMeetingRowsBaseline)->Unit(benchmark::kMillisecond);

void BM_MeetingList(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(meetings::list_meetings(*f.db, "project-1", std::nullopt));
  state.SetItemsProcessed(state.iterations() * kMeetings);
}
BENCHMARK(BM_MeetingList)->Unit(benchmark::kMillisecond);

}  // namespace
