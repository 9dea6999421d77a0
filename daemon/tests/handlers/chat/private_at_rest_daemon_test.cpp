// What the daemon keeps is its user's alone: after a chat turn that names a
// password, an approved write over a 0600 file of the project (which the
// checkpoint store copies), a search of the index and an export, under the
// usual creation mask 022, every folder the daemon made in its home, its
// data folder, its working folder and the project's private stores grants
// nothing to group and others, and neither does any file in them; what is
// the project's own keeps its modes. Through the real daemon, a real
// WebSocket client, real git and a local stand-in of the Messages API.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvanta/protocol/chat.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/sessions.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/anthropic_messages.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"
#include "../daemon_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace protocol = corvanta::protocol;
namespace testkit = corvanta::testkit;
using corvanta::daemon::handlers::testing::answer;
using corvanta::daemon::handlers::testing::response;
using testkit::Daemon;
using testkit::HttpRequest;
using testkit::HttpStream;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// "<mode> <path>" for every folder and file at or below `root` that group
// or others may open, but those named in `placed` (relative to root: what
// the test itself put there).
std::vector<std::string> open_to_others(const fs::path& root, const std::vector<std::string>& placed = {}) {
  std::vector<std::string> out;
  const auto look = [&](const fs::path& p) {
    const std::string relative = fs::relative(p, root).string();
    for (const std::string& name : placed)
      if (relative == name) return;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    if ((st.st_mode & 077) != 0) out.push_back(fmt::format("{:o} {}", st.st_mode & 07777, relative));
  };
  look(root);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it)
    look(it->path());
  return out;
}

// The model writes .env once, then answers.
void env_writing_model(const HttpRequest& r, HttpStream& out) {
  if (r.body.find("tool_result") != std::string::npos) {
    testkit::answer_anthropic_text(r, out, "Noted, and the password is in .env now.");
    return;
  }
  out.send(R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5",)"
           R"("content":[{"type":"tool_use","id":"tu-1","name":"write_file",)"
           R"("input":{"file_path":".env","content":"DB_PASSWORD=hunter2-private\n"}}],)"
           R"("stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":20,"output_tokens":10}})");
  out.close();
}

TEST(PrivateAtRestDaemon, WhatTheDaemonKeepsOfATurnACheckpointAnIndexAndAnExportIsItsUsersAlone) {
  const testkit::ScopedUmask mask(022);
  testkit::TempDir temp;
  const fs::path root = fs::canonical(temp.path());
  const fs::path project = root / "proj";
  const fs::path data = root / "data";
  const fs::path cwd = root / "cwd";
  fs::create_directories(project);
  fs::create_directories(cwd);
  fs::permissions(project, fs::perms(0755), fs::perm_options::replace);
  testkit::write_file(project / ".env", "DB_PASSWORD=old-private\n");
  fs::permissions(project / ".env", fs::perms(0600), fs::perm_options::replace);

  testkit::HttpServer api;
  api.route_stream("POST", "/v1/messages", {{"Content-Type", "application/json"}}, env_writing_model);
  const std::vector<std::string> placed = {".corvanta/providers.json", ".corvanta/project_registry.json"};
  auto d = Daemon::with_home_files(
      {{placed[0], R"({"active_provider":"anthropic-api","providers":{"anthropic-api":{"type":"anthropic-api",)"
                   R"("name":"Anthropic API","api_key":"sk-ant-test","model":"claude-sonnet-4-5"}}})"},
       {placed[1], R"({"version":"1.0.0","projects":{"p1":{"id":"p1","name":"P","path":")" + project.string() +
                       R"(","created_at":"2026-01-01T00:00:00Z","last_opened":"2026-01-01T00:00:00Z"}}})"}},
      Daemon::Options{{"--data-dir", data.string()}, {{"ANTHROPIC_BASE_URL", api.url()}}}, cwd);
  auto ws = d->authenticated();
  const auto created =
      response(d->request(*ws, "c", "CreateSession", R"({"project_id":")" + project.string() + R"(","config":{}})"));
  const auto* sid = created.get_if<protocol::SessionIdData>();
  ASSERT_TRUE(sid) << answer(created);
  const std::string session = sid->session_id;
  d->request(*ws, "sub", "Subscribe", R"({"channels":[{"channel":"Session","id":")" + session + R"("}]})");
  ASSERT_EQ(answer(response(d->request(
                *ws, "m", "SendChatMessage",
                R"({"session_id":")" + session + R"(","content":"my db password is hunter2-private","role":"user"})"))),
            "Ok Message received");
  bool completed = false;
  bool asked = false;
  while (auto m = d->next_event(*ws)) {
    const auto& e = std::get<protocol::WsEvent>(m->payload);
    if (const auto* a = e.data.get_if<protocol::ApprovalRequiredData>()) {
      asked = true;
      d->request(*ws, "a", "ApproveAction", R"({"action_id":")" + a->action_id + R"("})");
    }
    if (e.kind == protocol::EventKind::ChatMessageComplete) {
      completed = true;
      break;
    }
  }
  ASSERT_TRUE(completed) << d->program().output();
  ASSERT_TRUE(asked);
  ASSERT_EQ(testkit::read_file(project / ".env"), "DB_PASSWORD=hunter2-private\n");

  const auto checkpoints = response(d->request(*ws, "l", "ListCheckpoints", R"({"session_id":")" + session + R"("})"));
  ASSERT_EQ(answer(checkpoints), "CheckpointList") << d->program().output();
  const auto found = response(d->request(*ws, "s", "HybridSearch", R"({"query":"hunter2"})"));
  ASSERT_FALSE(found.get_if<protocol::ErrorData>()) << answer(found);
  const auto exported =
      response(d->request(*ws, "x", "ExportChat", R"({"session_id":")" + session + R"(","format":"markdown"})"));
  ASSERT_TRUE(exported.get_if<protocol::ChatExportedData>()) << answer(exported);

  // the stores are all there to be looked at
  const fs::path home = d->home().path();
  ASSERT_TRUE(fs::exists(home / ".config/corvanta/state.db"));
  ASSERT_TRUE(fs::exists(home / ".config/corvanta/search_index/index.db"));
  ASSERT_TRUE(fs::exists(project / ".corvanta/.checkpoints/.git/objects"));
  EXPECT_EQ(open_to_others(home, placed), std::vector<std::string>{});
  EXPECT_EQ(open_to_others(data), std::vector<std::string>{});
  EXPECT_EQ(open_to_others(project / ".corvanta/.checkpoints"), std::vector<std::string>{});
  if (fs::exists(cwd / ".corvanta/run")) {
    EXPECT_EQ(open_to_others(cwd / ".corvanta/run"), std::vector<std::string>{});
  }
  // the project's own folders and files keep what the user gave them
  EXPECT_EQ(mode_of(project), 0755u);
  EXPECT_EQ(mode_of(project / ".corvanta"), 0755u);
  EXPECT_EQ(mode_of(project / ".env"), 0600u);
}

// A home an older run left open (folders 0755, the database 0644 beside
// its write-ahead log) is closed when the daemon starts again.
TEST(PrivateAtRestDaemon, FoldersAndDatabasesAnOlderRunLeftOpenAreTightenedAtStart) {
  const testkit::ScopedUmask mask(022);
  auto d = std::make_unique<Daemon>();
  const fs::path home = d->home().path();
  auto ws = d->authenticated();
  ASSERT_EQ(answer(response(d->request(*ws, "m", "SendChatMessage",
                                       R"({"session_id":"s1","content":"hello there","role":"user"})"))),
            "Ok Message received");
  ws.reset();
  d->program().kill();
  for (const char* folder : {".corvanta", ".config/corvanta", ".config/corvanta/search_index"})
    fs::permissions(home / folder, fs::perms(0755), fs::perm_options::replace);
  for (const char* file : {".config/corvanta/state.db", ".config/corvanta/search_index/index.db"})
    fs::permissions(home / file, fs::perms(0644), fs::perm_options::replace);
  d->restart();
  ws = d->authenticated();
  ASSERT_EQ(answer(response(d->request(*ws, "m", "SendChatMessage",
                                       R"({"session_id":"s1","content":"hello again","role":"user"})"))),
            "Ok Message received");
  for (const char* folder : {".corvanta", ".config/corvanta", ".config/corvanta/search_index"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(mode_of(home / folder), 0700u);
  }
  for (const char* file : {".config/corvanta/state.db", ".config/corvanta/search_index/index.db"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(mode_of(home / file) & 077, 0u);
  }
}

}  // namespace
