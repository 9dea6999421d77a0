// What a daemon killed in the middle of a checkpoint or a write leaves
// behind blocks nothing: through the real daemon, a real project and a
// stand-in of the Messages API whose model writes one file a turn, a lock
// git left in the checkpoint store and the temporary file of a cut write
// are cleared at the next start, and after kill -9s during checkpoints
// every later write still takes its checkpoint.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/process/command.h"
#include "corvanta/protocol/chat.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/sessions.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/anthropic_messages.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/testkit/plain_git.h"
#include "../handlers/daemon_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace protocol = corvanta::protocol;
namespace testkit = corvanta::testkit;
using corvanta::daemon::handlers::testing::answer;
using protocol::EventKind;
using testkit::Daemon;
using testkit::HttpRequest;
using testkit::HttpStream;

// Whether the newest message of a Messages request holds a tool result.
bool answers_a_tool(const std::string& body) {
  auto doc = corvanta::json::parse(body);
  if (!doc.ok()) return false;
  const auto* messages = doc->find("messages");
  if (!messages || !messages->is_array() || messages->as_array().empty()) return false;
  const auto* content = messages->as_array().back().find("content");
  if (!content || !content->is_array()) return false;
  for (const auto& block : content->as_array()) {
    const auto* type = block.find("type");
    if (type && type->is_string() && type->as_string() == "tool_result") return true;
  }
  return false;
}

// The stand-in model: each turn writes notes.txt once (a fresh tool call
// id each time), then answers "Done.".
struct Model {
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;  // tool calls handed out

  void serve(const HttpRequest& r, HttpStream& out) {
    if (answers_a_tool(r.body)) {
      testkit::answer_anthropic_text(r, out, "Done.");
      return;
    }
    int n;
    {
      std::lock_guard lock(mutex);
      n = ++calls;
    }
    const std::string id = "tu-" + std::to_string(n);
    out.send(R"({"id":"msg_)" + id +
             R"(","type":"message","role":"assistant","model":"claude-sonnet-4-5",)"
             R"("content":[{"type":"tool_use","id":")" +
             id + R"(","name":"write_file","input":{"file_path":"notes.txt","content":"turn )" + std::to_string(n) +
             R"(\n"}}],"stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":20,"output_tokens":10}})");
    out.close();
    changed.notify_all();
  }
  // Waits until more than `seen` tool calls were handed out.
  bool wait_past(int seen) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, Daemon::kWait, [&] { return calls > seen; });
  }
  int count() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

struct Rig {
  testkit::TempDir project;
  testkit::HttpServer api;
  Model model;
  std::unique_ptr<Daemon> d;
  std::unique_ptr<testkit::WsClient> ws;
  int next = 0;

  Rig() {
    std::ofstream(project / "notes.txt") << "first\n";
    api.route_stream("POST", "/v1/messages", {{"Content-Type", "application/json"}},
                     [this](const HttpRequest& r, HttpStream& out) { model.serve(r, out); });
    d = Daemon::with_home_files({{".corvanta/providers.json", testkit::kAnthropicApiProviders}},
                                Daemon::Options{{}, {{"ANTHROPIC_BASE_URL", api.url()}}});
    connect();
    std::string path;
    corvanta::json::write_string(path, project.path().string());
    EXPECT_EQ(answer(call("CreateProject", R"({"name":"p","path":)" + path + "}")), "ProjectCreated");
  }

  void connect() {
    ws = d->authenticated();
    // no approval asked: the turn writes at once
    EXPECT_EQ(answer(call("SetAutonomyMode", R"({"mode":"FullAuto"})")), "AutonomyModeResult");
    call("Subscribe", R"({"channels":[{"channel":"Session","id":"s1"}]})");
  }
  void kill_and_restart() {
    ws.reset();
    d->program().kill();
    d->restart();
    connect();
  }

  protocol::WsResponse call(const std::string& kind, const std::string& data) {
    return std::get<protocol::WsResponse>(d->request(*ws, "r" + std::to_string(++next), kind, data).payload);
  }
  void send(const std::string& text) {
    EXPECT_EQ(answer(call("SendChatMessage", R"({"session_id":"s1","content":")" + text + R"(","role":"user"})")),
              "Ok Message received");
  }

  // One whole turn: the checkpoints it made and the results of its calls.
  struct Turn {
    std::vector<std::string> checkpoints;
    std::vector<std::string> results;
    bool ended = false;
  };
  Turn turn(const std::string& text) {
    send(text);
    Turn t;
    while (auto m = d->next_event(*ws)) {
      const auto& e = std::get<protocol::WsEvent>(m->payload);
      if (const auto* c = e.data.get_if<protocol::CheckpointCreatedData>()) t.checkpoints.push_back(c->checkpoint_id);
      if (const auto* c = e.data.get_if<protocol::ChatToolCallCompletedData>()) t.results.push_back(c->result);
      if (e.kind == EventKind::ChatMessageComplete) {
        t.ended = true;
        break;
      }
    }
    return t;
  }

  fs::path store_git() const { return project / ".corvanta" / ".checkpoints" / ".git"; }
};

bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + Daemon::kWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(CrashLeftovers, AStaleStoreLockAndACutWritesTemporaryFileAreClearedAtTheNextStart) {
  Rig rig;
  const Rig::Turn first = rig.turn("write the notes");
  ASSERT_TRUE(first.ended) << rig.d->program().output();
  ASSERT_EQ(first.checkpoints, std::vector<std::string>{"cp-s1-tu-1"}) << rig.d->program().output();

  // what a kill -9 in the middle of a checkpoint and of a write leaves
  rig.d->program().kill();
  for (const char* lock : {"HEAD.lock", "index.lock", "refs/tags/cp-s1-tu-9.lock"})
    std::ofstream(rig.store_git() / lock) << "";
  const fs::path temp = rig.project / ".notes.txt.tmp-AbC123";
  std::ofstream(temp) << std::string(1 << 20, 'x');
  rig.d->restart();
  rig.connect();

  const Rig::Turn second = rig.turn("write them again");
  ASSERT_TRUE(second.ended) << rig.d->program().output();
  EXPECT_EQ(second.checkpoints, std::vector<std::string>{"cp-s1-tu-2"}) << rig.d->program().output();
  for (const std::string& r : second.results) EXPECT_EQ(r.find("could not be taken"), std::string::npos) << r;
  for (const char* lock : {"HEAD.lock", "index.lock", "refs/tags/cp-s1-tu-9.lock"})
    EXPECT_FALSE(fs::exists(rig.store_git() / lock)) << lock;
  EXPECT_TRUE(eventually([&] { return !fs::exists(temp); })) << "the cut write's temporary file stayed";
  EXPECT_TRUE(rig.d->program().wait_for_line("that a stopped git left in the checkpoint store", Daemon::kWait))
      << rig.d->program().output();
}

// kill -9 of the daemon at random moments of turns that checkpoint and
// write: no lock a killed git left stops a later checkpoint.
TEST(CrashLeftovers, AfterAHundredKillsDuringCheckpointsEveryLaterWriteTakesItsCheckpoint) {
  Rig rig;
  std::mt19937 random(20261229);
  std::uniform_int_distribution<int> delay_us(0, 25'000);
  for (int round = 0; round < 100; ++round) {
    const int seen = rig.model.count();
    rig.send("write the notes");
    // the model has asked for the write: its checkpoint is being taken now
    ASSERT_TRUE(rig.model.wait_past(seen)) << "round " << round << "\n" << rig.d->program().output();
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    rig.kill_and_restart();
  }
  for (int after = 0; after < 3; ++after) {
    const Rig::Turn t = rig.turn("write the notes once more");
    ASSERT_TRUE(t.ended) << rig.d->program().output();
    EXPECT_EQ(t.checkpoints.size(), 1u) << rig.d->program().output();
    for (const std::string& r : t.results) EXPECT_EQ(r.find("could not be taken"), std::string::npos) << r;
  }
  corvanta::process::Command fsck{"git", {"--git-dir", rig.store_git().string(), "fsck", "--no-progress"}};
  const auto checked = corvanta::testkit::run_plain(fsck);
  EXPECT_TRUE(checked.status.success()) << checked.err;
}

}  // namespace
