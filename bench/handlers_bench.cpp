// GetEventLog over a 10,000-message session of a real state database, and
// ListSlashCommands over 200 command files, each against its baseline in
// the same process: reading the rows alone, and listing the folder alone.

#include <benchmark/benchmark.h>

#include <filesystem>

#include "corvanta/database/state_database.h"
#include "corvanta/testkit/temp.h"
#include "handlers/hooks/hooks.h"
#include "handlers/slash_commands/slash_commands.h"

namespace {

namespace fs = std::filesystem;
namespace db = corvanta::database;
namespace hooks = corvanta::daemon::handlers::hooks;
namespace commands = corvanta::daemon::handlers::slash_commands;
using corvanta::testkit::TempDir;

// Sets up two fixtures, a filled chat session and a folder of command files, and times a handler
// and a plain read over each. Both fixtures are function-local statics, built at the first call of
// session() or folder() and kept until the process ends, so a baseline and its handler work on the
// same data. Every benchmark reaches its fixture once before its loop, which keeps the filling out
// of the measured time.
struct Session {
  TempDir dir;
  // Uses dir, so it has to be declared after it; members are destroyed in reverse order, so this
  // handle is let go before the directory object.
  std::shared_ptr<db::StateDatabase> state = db::open(dir / "state.db");
  Session() {
    state->ensure_chat_session("s");
    // each insert is its own transaction: filling takes a while on a slow disk
    for (int i = 1; i <= 10000; ++i) {
      db::ChatMessageRow row;
      row.session_id = "s";
      row.message_id = i;
      // Odd ids come from the user and even ones from the assistant, so ids 1 to 10000 give 5,000
      // messages of each.
      row.sender = i % 2 ? "user" : "assistant";
      row.content = std::string(200, 'x');
      row.created_at = "2026-01-01T00:00:00Z";
      state->insert_chat_message(row);
    }
  }
};

Session& session() {
  static Session s;
  return s;
}

void BM_ListChatMessages(benchmark::State& st) {
  session();  // filled once, outside the timing
  for (auto _ : st) benchmark::DoNotOptimize(session().state->list_chat_messages("s"));
}
BENCHMARK(BM_ListChatMessages)->Unit(benchmark::kMillisecond);

void BM_GetEventLog(benchmark::State& st) {
  // Built before the loop so that its cost is not counted as the handler's.
  const auto filter = corvanta::json::Value(corvanta::json::Object{{"role", corvanta::json::Value("user")}});
  session();
  for (auto _ : st) benchmark::DoNotOptimize(hooks::handle_get_event_log(*session().state, "s", filter, 100, 50));
}
BENCHMARK(BM_GetEventLog)->Unit(benchmark::kMillisecond);

struct CommandFolder {
  corvanta::testkit::TestHome home;
  CommandFolder() {
    for (int i = 0; i < 200; ++i) {
      // For i = 7 this writes cmd7.md, whose front matter holds name: cmd7 and description: "does
      // 7", followed by a body of 500 characters.
      corvanta::testkit::write_file(home.home() / ".corvanta" / "commands" / ("cmd" + std::to_string(i) + ".md"),
                                    "---\nname: cmd" + std::to_string(i) + "\ndescription: \"does " +
                                        std::to_string(i) + "\"\n---\n" + std::string(500, 'p') + "\n");
    }
  }
};

CommandFolder& folder() {
  static CommandFolder f;
  return f;
}

void BM_ListCommandFolder(benchmark::State& st) {
  const fs::path dir = folder().home.home() / ".corvanta" / "commands";
  for (auto _ : st) {
    std::size_t n = 0;
    // Looks at names only and opens no file, so the reading and parsing of the files shows up as
    // the gap to the handler's time.
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".md" ? 1 : 0;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_ListCommandFolder)->Unit(benchmark::kMicrosecond);

void BM_ListSlashCommands(benchmark::State& st) {
  // Called for its effect alone: the handler is passed no folder, so the files must be on disk
  // before the first iteration.
  folder();
  for (auto _ : st) benchmark::DoNotOptimize(commands::handle_list_slash_commands(nullptr, std::nullopt));
}
BENCHMARK(BM_ListSlashCommands)->Unit(benchmark::kMicrosecond);

}  // namespace
