// MoveSessionToFolder with 10,000 filed sessions and 500 folders: both
// settings read, the session moved, every folder recounted and both values
// written back, in one transaction on a real state.db. Baseline, in the
// same process: the same transaction writing the two stored texts back
// unchanged, the least any move must do (read and rewrite both values).

#include <benchmark/benchmark.h>

#include <string>

#include "corvanta/database/state_database.h"
#include "corvanta/protocol/prompts.h"
#include "corvanta/testkit/temp.h"
#include "prompts/chat_folders.h"

namespace {

namespace prompts = corvanta::daemon::prompts;
namespace database = corvanta::database;
namespace protocol = corvanta::protocol;

constexpr int kFolders = 500;
constexpr int kSessions = 10'000;

struct Fixture {
  corvanta::testkit::TempDir dir;
  std::shared_ptr<database::StateDatabase> db = database::open(dir / "state.db");
  std::vector<std::string> folder_ids;

  Fixture() {
    for (int i = 0; i < kFolders; ++i) {
      const auto r = prompts::handle_create_chat_folder(*db, {"project", "folder " + std::to_string(i), std::nullopt});
      folder_ids.push_back(r.get_if<protocol::FolderIdData>()->folder_id);
    }
    std::string map = "{";
    for (int s = 0; s < kSessions; ++s) {
      if (s) map += ',';
      map += "\"session-" + std::to_string(s) + "\":\"" + folder_ids[s % kFolders] + "\"";
    }
    db->set_setting(prompts::kSessionFolderMappingsKey, map + "}");
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_MoveSessionToFolder(benchmark::State& state) {
  Fixture& f = fixture();
  int n = 0;
  for (auto _ : state) {
    const auto r = prompts::handle_move_session_to_folder(
        *f.db, {"session-" + std::to_string(n % kSessions), f.folder_ids[(n * 7) % kFolders]});
    if (r.kind != protocol::ResponseKind::SessionMoved) state.SkipWithError("the move was refused");
    ++n;
  }
}
BENCHMARK(BM_MoveSessionToFolder)->Unit(benchmark::kMillisecond);

void BM_RewriteBothValuesBaseline(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    f.db->update_settings({prompts::kChatFoldersKey, prompts::kSessionFolderMappingsKey},
                          [](std::vector<std::optional<std::string>>&) { return true; });
  }
}
BENCHMARK(BM_RewriteBothValuesBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
