// Context status and the compaction plan of a session of 100,000 stored
// messages: each reads the whole session from the state database. And one
// checkpoint in a store that already holds 100 or 20,000 checkpoint tags:
// what it does before its gits (looking for locks a stopped git left) must
// not grow with the tags.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "corvanta/agent/checkpoints/checkpoints.h"
#include "corvanta/process/command.h"

#include "checkpoints_context/checkpoints_context.h"
#include "corvanta/database/state_database.h"
#include "corvanta/log/log.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/testkit/plain_git.h"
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

void BM_CheckpointAmongTags(benchmark::State& state) {
  namespace cp = corvanta::agent::checkpoints;
  corvanta::log::init("warn");  // one line per checkpoint otherwise
  corvanta::testkit::TempDir project{"corvanta-bench"};
  corvanta::testkit::write_file(project / "a.txt", "a\n");
  cp::CheckpointManager manager(project.path());
  cp::create_checkpoint(manager, {project / "a.txt"}, {"cp-bench-0", "bench", "0", "write_file", {}});
  // the other tags in one transaction, loose as the store's own are
  const std::string git_dir = (manager.shadow_dir / ".git").string();
  std::string head = corvanta::testkit::run_plain({"git", {"--git-dir", git_dir, "rev-parse", "cp-bench-0"}}).out;
  if (!head.empty() && head.back() == '\n') head.pop_back();
  std::string lines;
  for (int i = 0; i < state.range(0); ++i) lines += "create refs/tags/cp-old-" + std::to_string(i) + " " + head + "\n";
  corvanta::process::Command add{"git", {"--git-dir", git_dir, "update-ref", "--stdin"}};
  add.input = lines;
  if (!corvanta::testkit::run_plain(add).status.success()) state.SkipWithError("git update-ref failed");
  int n = 0;
  for (auto _ : state) {
    const std::string id = std::to_string(++n);
    corvanta::testkit::write_file(project / "a.txt", id);
    cp::create_checkpoint(manager, {project / "a.txt"}, {"cp-bench-" + id, "bench", id, "write_file", {}});
  }
}
BENCHMARK(BM_CheckpointAmongTags)->Arg(100)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
