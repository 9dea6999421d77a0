// A chat turn on the real `claude` tool from npm, offline: ANTHROPIC_BASE_URL
// points at a local stand-in of the Messages API answering with server-sent
// events. Skipped with a message where npm cannot install the tool.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "corvanta/database/state_database.h"
#include "corvanta/json/parse.h"
#include "corvanta/runtime/until_cancelled.h"
#include "corvanta/testkit/anthropic_messages.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/npm_tool.h"
#include "corvanta/testkit/temp.h"
#include "turn_fixture.h"

namespace corvanta::agent::chat_orchestrator {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::TurnRun;
using testkit::HttpRequest;
using testkit::HttpServer;
using testkit::HttpStream;
using testkit::ScopedEnv;

std::string sse(const std::string& event, const std::string& data) {
  return "event: " + event + "\ndata: " + data + "\n\n";
}

void start_message(HttpStream& out) {
  out.send(sse("message_start", R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant",)"
                                R"("model":"claude-sonnet-4-5","content":[],"stop_reason":null,"stop_sequence":null,)"
                                R"("usage":{"input_tokens":21,"output_tokens":1}}})"));
}

// Processes (not zombies) whose working folder is `dir`.
int processes_in(const fs::path& dir) {
  int n = 0;
  const fs::path want = fs::canonical(dir);
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    fs::path cwd = fs::read_symlink(e.path() / "cwd", ec);
    if (ec || cwd != want) continue;
    std::string stat;
    try {
      stat = testkit::read_file(e.path() / "stat");
    } catch (const std::exception&) {
      continue;
    }
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    ++n;
  }
  return n;
}

class RealClaudeCliTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tool = testkit::npm_tool("@anthropic-ai/claude-code", testing::kClaudeCliVersion, "claude");
    if (!tool.bin) GTEST_SKIP() << "the real Claude CLI is not available here: " << tool.why_not;
    services_.claude_cli_path = tool.bin->string();
    services_.state_db = database::StateDatabase::open(home_.home() / "state.db");
    server_.route_stream("POST", "/v1/messages", {{"Content-Type", "text/event-stream"}},
                         [this](const HttpRequest& req, HttpStream& out) {
                           if (req.body.find("HANG-MARKER") == std::string::npos)
                             return testkit::answer_anthropic_text(req, out, "Hello from the fake", 21, 9);
                           start_message(out);
                           std::unique_lock lock(mutex_);
                           released_.wait(lock, [this] { return release_; });
                           out.close();
                         });
  }
  void TearDown() override {
    {
      std::lock_guard lock(mutex_);
      release_ = true;
    }
    released_.notify_all();
  }

  OrchestratorConfig config() const {
    OrchestratorConfig c;
    c.executor_type = executors::ExecutorType::ClaudeCli;
    c.working_dir = home_.work().string();
    c.session_id = "s1";
    return c;
  }

  // The tool names every request that offers tools offers.
  std::vector<std::string> offered_tools() const {
    std::vector<std::string> names;
    for (const auto& r : server_.requests()) {
      auto body = json::parse(r.body);
      if (!body || !body->is_object()) continue;
      const json::Value* tools = body->find("tools");
      if (!tools || !tools->is_array()) continue;
      for (const auto& t : tools->as_array()) {
        if (const json::Value* n = t.is_object() ? t.find("name") : nullptr; n && n->is_string()) {
          names.push_back(n->as_string());
        }
      }
    }
    return names;
  }

  testkit::TestHome home_;
  HttpServer server_;
  ScopedEnv base_{"ANTHROPIC_BASE_URL", server_.url()};
  ScopedEnv key_{"ANTHROPIC_API_KEY", "sk-ant-test-key"};
  ScopedEnv quiet_{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"};
  ScopedEnv nested_{"CLAUDECODE", std::nullopt};
  ScopedEnv home_env_{"HOME", home_.home().string()};
  OrchestratorServices services_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
};

TEST_F(RealClaudeCliTurn, AnswersWithoutWriteOrShellToolsAndResumesTheSession) {
  {
    ChatOrchestrator orch(config(), services_);
    TurnRun r = testing::run_streaming(orch, "FIRST-MARKER say hello");
    ASSERT_TRUE(r.result) << r.error;
    EXPECT_EQ(r.result->response, "Hello from the fake");
    EXPECT_EQ(r.result->executor, "Claude");
    EXPECT_EQ(r.result->output_tokens, 9u);
    EXPECT_NE(std::find(r.progress.begin(), r.progress.end(), "AssistantText Hello from the fake"), r.progress.end());
  }
  const auto offered = offered_tools();
  ASSERT_FALSE(offered.empty()) << "the CLI offered no tools at all";
  for (const char* refused : {"Bash", "Edit", "Write", "Read", "Glob", "Grep", "WebFetch", "WebSearch"}) {
    EXPECT_EQ(std::find(offered.begin(), offered.end(), refused), offered.end()) << refused << " was offered";
  }
  EXPECT_TRUE(services_.state_db->get_setting("claude_cli_session:s1"));

  // the next chat turn builds a new orchestrator: it resumes the session,
  // so the model sees the first message again
  const std::size_t before = server_.request_count();
  ChatOrchestrator next(config(), services_);
  TurnRun r = testing::run_streaming(next, "SECOND-MARKER again");
  ASSERT_TRUE(r.result) << r.error;
  EXPECT_EQ(r.result->response, "Hello from the fake");
  const auto requests = server_.requests();
  bool resumed = false;
  for (std::size_t i = before; i < requests.size(); ++i) {
    const std::string& body = requests[i].body;
    if (body.find("SECOND-MARKER") != std::string::npos && body.find("FIRST-MARKER") != std::string::npos)
      resumed = true;
  }
  EXPECT_TRUE(resumed) << "the second turn's request does not carry the first message";
}

TEST_F(RealClaudeCliTurn, ADroppedTurnLeavesNoCliProcess) {
  ChatOrchestrator orch(config(), services_);
  runtime::CancellationToken drop;
  std::thread dropper([&] {
    // the CLI is waiting for the model's answer
    for (;;) {
      bool asked = false;
      for (const auto& r : server_.requests()) {
        if (r.body.find("HANG-MARKER") != std::string::npos) asked = true;
      }
      if (asked) break;
      server_.wait_for_requests(server_.request_count() + 1, std::chrono::seconds(1));
    }
    drop.cancel();
  });
  std::optional<TurnRun> r = testing::on_pool([&]() -> asio::awaitable<std::optional<TurnRun>> {
    auto raced = runtime::until_cancelled(testing::streaming_turn(orch, "HANG-MARKER wait"), drop);
    co_return co_await std::move(raced);
  }());
  dropper.join();
  EXPECT_FALSE(r) << "the turn ended on its own";
  // the kill is sent as the turn goes; the kernel needs a moment to reap
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (processes_in(home_.work()) > 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(processes_in(home_.work()), 0);
}

}  // namespace
}  // namespace corvanta::agent::chat_orchestrator
