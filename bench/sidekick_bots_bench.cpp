// A bot's history and logs through the daemon's bot handlers:
// GetBotMessages (50 and 1,000 messages) over 100,000 stored messages of
// 100 bots, against the same SELECT stepped with SQLite alone; and
// GetBotLogs over 100 MB of one bot's log files with a level filter that
// makes it read every file, against reading the same files and splitting
// their lines. The ratios are the cost of the handlers' work (records,
// times, JSON lines).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "corvanta/files/files.h"
#include "corvanta/persistence/orchestration_db.h"
#include "corvanta/project_registry/project_registry.h"
#include "corvanta/protocol/bots.h"
#include "corvanta/runtime/rw_lock.h"
#include "corvanta/testkit/temp.h"
#include "sidekick_bots/definitions.h"
#include "sidekick_bots/history.h"
#include "state/daemon_state.h"

namespace {

using namespace corvanta;
namespace sb = corvanta::daemon::sidekick_bots;

// With the messages per bot this gives 100,000 rows. BM_GetBotMessages asks for up to 1,000 and
// checks that it gets them, so the number per bot must not fall below its largest argument.
constexpr int kBots = 100;
constexpr int kMessagesPerBot = 1000;
constexpr int kLogFiles = 100;
constexpr std::size_t kLogFileBytes = 1024 * 1024;

struct Fixture {
  // Declared first, so the state and the database it holds are destroyed before the directory
  // object.
  testkit::TempDir dir;
  std::shared_ptr<daemon::DaemonState> state = std::make_shared<daemon::DaemonState>();

  Fixture() {
    state->orchestration_db = std::make_shared<persistence::OrchestrationDb>(
        persistence::open_orchestration_db({.db_path = dir.path() / "orchestration.db"}));
    // The tables must be in place before the bots are created and the messages inserted below.
    persistence::migrate_orchestration_db(*state->orchestration_db);
    project_registry::ProjectRegistry registry;
    project_registry::ProjectMetadata p;
    p.id = "p";
    p.name = "p";
    // The log files further down are written beneath this same folder, so the two paths have to
    // change together.
    p.path = (dir.path() / "project").string();
    registry.projects.emplace("p", p);
    // The registry is moved into the lock here, so it must be complete by now; later changes would
    // have to go through the state.
    state->project_registry = std::make_shared<runtime::RwLock<project_registry::ProjectRegistry>>(std::move(registry));

    for (int b = 0; b < kBots; ++b) {
      protocol::BotConfigWire wire;
      wire.id = fmt::format("bot-{}", b);
      wire.project_id = p.id;
      wire.name = "Scout";
      // The engine starts as an empty object because as_object() on the next line needs an object
      // to add its member to.
      wire.engine = json::Value(json::Object{});
      wire.engine.as_object().push_back(json::Member{"kind", json::Value("sidekick"), 0});
      wire.role = "builder";
      // Bots go through the daemon's own handler, while their messages are inserted straight by
      // SQL, as one statement fills 100,000 rows quickly.
      sb::handle_create_bot(*state, wire);
    }
    auto conn = persistence::get_connection(*state->orchestration_db);
    // The recursion counts i from 0 to 99,999, and i % 100 picks the bot: bot-42 gets rows 42, 142
    // and so on up to 99,942, exactly 1,000 of them. The time advances one millisecond per row,
    // ending at 00:01:39.999, so one bot's messages are 100 ms apart and sorting them by time
    // meets no ties. The doubled braces are fmt's escape for the JSON braces; single ones would be
    // read as placeholders.
    conn->exec(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
        "INSERT INTO sidekick_messages (bot_id, message_type, content, metadata_json, timestamp) "
        "SELECT 'bot-' || (i % {}), '\"text_response\"', 'A reply of a few words, number ' || i, "
        "'{{\"tokens_used\":42,\"cost_usd\":0.0012}}', printf('2025-03-01T%02d:%02d:%02d.%03dZ', (i / 3600000) % 24, "
        "(i / 60000) % 60, (i / 1000) % 60, i % 1000) FROM n",
        kBots * kMessagesPerBot - 1, kBots));

    // 100 files of 1 MiB of info lines with one error line each
    const auto logs = dir.path() / "project" / ".corvanta" / "agents" / "logs";
    // This time carries an offset and a fraction: 10:30:00.250+01:00 is 09:30:00.250 UTC. The
    // error line's 10:31:00Z is therefore later, and the lines of a file run forward in time.
    const std::string info =
        R"({"timestamp":"2025-03-01T10:30:00.250+01:00","level":"info","agent_id":"bot-7","agent_type":"bot","message":"Looked at the task board and found nothing new to do"})"
        "\n";
    const std::string error =
        R"({"timestamp":"2025-03-01T10:31:00Z","level":"error","agent_id":"bot-7","agent_type":"bot","message":"The build failed"})"
        "\n";
    std::string content;
    while (content.size() + info.size() < kLogFileBytes) content += info;
    // The fill stops before the line that would reach 1 MiB, and the one error line goes last, so
    // a file ends up within a line's length of that size. One per file gives the 100 matches that
    // BM_GetBotLogs checks for.
    content += error;
    // All the files carry the same content and differ in name alone. BM_ReadLogFilesBaseline
    // builds these names again, so the pattern has to stay the same in both places.
    for (int f = 0; f < kLogFiles; ++f) files::write_atomic(logs / fmt::format("bot-7_{}.log", f), content);
  }
};

// Google Benchmark may call a benchmark function several times while it settles the iteration
// count. The static keeps the bots, rows and 100 MB of logs from being built again each time.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_GetBotMessages(benchmark::State& s) {
  auto& f = fixture();
  const auto limit = static_cast<std::uint64_t>(s.range(0));
  for (auto _ : s) {
    auto r = sb::handle_get_bot_messages(*f.state, "bot-42", limit);
    const auto* m = protocol::record_of<protocol::ResponseKind::BotMessages>(r);
    // The null test must come first, as the record is read right after it. An Arg above 1,000
    // would fail the size test, since bot-42 has no more rows than that.
    if (m == nullptr || m->messages.size() != limit) s.SkipWithError("wrong answer");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GetBotMessages)->Arg(50)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The baseline: the same rows stepped and copied out as text.
void BM_SelectBotMessagesBaseline(benchmark::State& s) {
  auto& f = fixture();
  for (auto _ : s) {
    auto conn = persistence::get_connection(*f.state->orchestration_db);
    // The statement is prepared anew in every iteration, so parsing and planning the SQL count
    // towards the baseline along with the stepping.
    SQLite::Statement q(*conn,
                        "SELECT bot_id, message_type, content, metadata_json, timestamp FROM sidekick_messages "
                        "WHERE bot_id = ?1 ORDER BY timestamp DESC LIMIT ?2");
    q.bind(1, "bot-42");
    q.bind(2, static_cast<std::int64_t>(s.range(0)));
    // Summing the lengths gives the copied strings a use, so the compiler cannot drop the work.
    // The five columns of the inner loop are the five named in the SELECT.
    std::size_t bytes = 0;
    while (q.executeStep())
      for (int c = 0; c < 5; ++c) bytes += q.getColumn(c).getString().size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_SelectBotMessagesBaseline)->Arg(50)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_GetBotLogs(benchmark::State& s) {
  auto& f = fixture();
  for (auto _ : s) {
    auto r = sb::handle_get_bot_logs(*f.state, "bot-7", std::nullopt, 1000, std::string("error"));
    const auto* l = protocol::record_of<protocol::ResponseKind::BotLogs>(r);
    // Every file holds a single error line, so 100 entries show that no file was left out of the
    // answer.
    if (l == nullptr || l->entries.size() != kLogFiles) s.SkipWithError("wrong answer");
  }
  // Uses the nominal 1 MiB per file, not the exact sizes. The baseline counts the same way, so the
  // two rates remain comparable.
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations()) * kLogFiles * kLogFileBytes);
}
BENCHMARK(BM_GetBotLogs)->Unit(benchmark::kMillisecond);

// The baseline: the same files read whole and their lines counted.
void BM_ReadLogFilesBaseline(benchmark::State& s) {
  auto& f = fixture();
  // Has to match the folder the fixture writes to.
  const auto logs = f.dir.path() / "project" / ".corvanta" / "agents" / "logs";
  for (auto _ : s) {
    std::size_t lines = 0;
    for (int i = 0; i < kLogFiles; ++i) {
      const std::string text = files::read_regular(logs / fmt::format("bot-7_{}.log", i));
      // The comparison adds 1 for a newline and 0 otherwise, so each byte is looked at once.
      for (char c : text) lines += c == '\n';
    }
    benchmark::DoNotOptimize(lines);
  }
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations()) * kLogFiles * kLogFileBytes);
}
BENCHMARK(BM_ReadLogFilesBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
