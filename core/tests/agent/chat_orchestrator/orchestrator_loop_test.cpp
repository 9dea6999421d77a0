// The agent-loop and executor roads of a turn against local stand-ins of the
// Messages API and the gateway, and the session database of execute.

#include <gtest/gtest.h>

#include <atomic>

#include "../executors/fake_tools.h"
#include "corvanta/agent/checkpoints/checkpoints.h"
#include "corvanta/agent/sessions/store.h"
#include "corvanta/json/parse.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/sqlite/sqlite.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"
#include "turn_fixture.h"

namespace corvanta::agent::chat_orchestrator {
namespace {

namespace fs = std::filesystem;
using testing::run_execute;
using testing::run_streaming;
using testing::TurnRun;
using testkit::HttpRequest;
using testkit::HttpResponse;
using testkit::HttpServer;
using testkit::ScopedEnv;

std::string anthropic_reply(const std::string& content, const std::string& stop, int in, int out) {
  return R"({"id":"m","type":"message","role":"assistant","model":"claude-x","content":)" + content +
         R"(,"stop_reason":")" + stop + R"(","usage":{"input_tokens":)" + std::to_string(in) + R"(,"output_tokens":)" +
         std::to_string(out) + "}}";
}

class OrchestratorLoopTurn : public ::testing::Test {
 protected:
  OrchestratorLoopTurn() {
    // first the model asks for a file write, then it answers
    server_.route("POST", "/v1/messages", [this](const HttpRequest&) {
      if (calls_++ == 0) {
        return HttpResponse::json(
            200,
            anthropic_reply(
                R"([{"type":"tool_use","id":"tu1","name":"write_file","input":{"file_path":"x.txt","content":"x"}}])",
                "tool_use", 100, 20));
      }
      return HttpResponse::json(200, anthropic_reply(R"([{"type":"text","text":"Delegated."}])", "end_turn", 150, 30));
    });
    fs::create_directories(project());
  }
  fs::path project() const { return tmp_.path() / "proj"; }

  OrchestratorConfig config() const {
    OrchestratorConfig c;
    c.executor_type = executors::ExecutorType::AnthropicApi;
    c.working_dir = project().string();
    c.session_id = "chat-7";
    c.max_iterations = 5;
    return c;
  }

  testkit::TempDir tmp_;
  HttpServer server_;
  std::atomic<int> calls_{0};
  ScopedEnv base_{"ANTHROPIC_BASE_URL", server_.url()};
  ScopedEnv key_{"ANTHROPIC_API_KEY", "sk-ant-test"};
};

TEST_F(OrchestratorLoopTurn, OffersTheTenToolsInNameOrderAndBlocksWrites) {
  ChatOrchestrator orch(config());
  TurnRun r = run_streaming(orch, "Write x.txt");
  ASSERT_TRUE(r.result) << r.error;
  EXPECT_EQ(r.result->executor, "Anthropic API");
  EXPECT_EQ(r.result->response, "Delegated.");
  EXPECT_EQ(r.result->model, "claude-sonnet-4-20250514");
  EXPECT_EQ(r.result->provider, "Anthropic API");
  EXPECT_EQ(r.result->input_tokens, 250u);
  EXPECT_EQ(r.result->output_tokens, 50u);
  EXPECT_FALSE(fs::exists(project() / "x.txt"));

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  auto first = json::parse(requests[0].body);
  ASSERT_TRUE(first);
  std::vector<std::string> names;
  for (const auto& t : first->find("tools")->as_array()) names.push_back(t.find("name")->as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"bootstrap_agent_team", "spawn_agent", "task_add_dependency",
                                             "task_add_subtask", "task_complete", "task_create", "task_get",
                                             "task_list", "task_remove_dependency", "task_update"}));
  const std::string blocked =
      "BLOCKED: The orchestrator cannot use 'write_file' directly. Create a task with `task_create` and spawn a "
      "sub-agent with `spawn_agent` to do this work.";
  EXPECT_NE(requests[1].body.find(blocked), std::string::npos) << requests[1].body;

  // the loop reports its own steps on the turn's channel
  EXPECT_EQ(r.progress.front(), "IterationStarted 1/5");
  EXPECT_NE(std::find_if(r.progress.begin(), r.progress.end(),
                         [](const std::string& s) { return s.starts_with("ToolCallCompleted write_file tu1 BLOCKED"); }),
            r.progress.end());
}

TEST_F(OrchestratorLoopTurn, ExecuteRecordsTheMessageAndReportsNothing) {
  ChatOrchestrator orch(config());
  for (const char* message : {"first", "second"}) {
    TurnRun r = run_execute(orch, message);
    ASSERT_TRUE(r.result) << r.error;
    calls_ = 0;
  }
  auto store = sessions::store::open_session_store(project());
  auto hits = sessions::store::search_messages(store, "second", 5);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].session_id, "chat-7");
  EXPECT_EQ(hits[0].role, "user");
}

// Before its model call a turn checks its provider and builds its system
// prompt: one trip to the blocking pool for the two. The call itself waits
// on the runtime and holds no pool thread.
TEST_F(OrchestratorLoopTurn, TheProviderCheckAndThePromptTakeOneTripToTheBlockingPool) {
  calls_ = 1;  // the model answers at once
  OrchestratorConfig c = config();
  c.system_prompt = "Answer in one word.";
  ChatOrchestrator orch(c);
  const std::uint64_t before = runtime::blocking_pool().jobs_submitted();
  TurnRun r = run_streaming(orch, "hi");
  const std::uint64_t trips = runtime::blocking_pool().jobs_submitted() - before;
  ASSERT_TRUE(r.result) << r.error;
  EXPECT_EQ(r.result->response, "Delegated.");
  EXPECT_EQ(trips, 1u);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("Answer in one word."), std::string::npos) << requests[0].body;
  EXPECT_EQ(r.progress.front(), "IterationStarted 1/5");
}

TEST_F(OrchestratorLoopTurn, UnavailableProviderFailsBeforeAnyRequest) {
  ScopedEnv no_key("ANTHROPIC_API_KEY", std::nullopt);
  ChatOrchestrator orch(config());
  TurnRun r = run_streaming(orch, "hi");
  EXPECT_EQ(r.error, "Provider 'Anthropic API' not available. Check API key (ANTHROPIC_API_KEY) is set.");
  EXPECT_EQ(r.progress,
            (std::vector<std::string>{"ErrorOccurred Provider 'Anthropic API' not available. Check API key. false"}));
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST(OrchestratorVisionTurn, GatewayAttachmentOrFallbackToText) {
  struct Case {
    unsigned status;
    std::string reply;
    bool answered;  // the vision request answered the turn
    std::string answer;
  };
  const std::vector<Case> cases = {
      {200, R"({"content":[{"type":"thinking","thinking":"t"},{"type":"text","text":"A cat."}]})", true, "A cat."},
      {200, R"({"choices":[{"message":{"content":"","reasoning_content":"R"}}]})", true, "R"},
      {200, R"({"candidates":[]})", false, ""},  // "No response content returned."
      {429, "slow down", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    HttpServer gateway;
    std::atomic<int> vision_calls{0};
    gateway.route_prefix("POST", "/v1/anthropic/v1/messages", [&](const HttpRequest& req) {
      // the vision request carries the image; the loop's text-only request does not
      if (req.body.find("\"image\"") != std::string::npos) {
        ++vision_calls;
        return HttpResponse::json(c.status, c.reply);
      }
      return HttpResponse::json(200, anthropic_reply(R"([{"type":"text","text":"Text only."}])", "end_turn", 3, 4));
    });
    OrchestratorConfig config;
    config.executor_type = executors::ExecutorType::Gateway;
    config.gateway_url = gateway.url();
    config.gateway_key = "gw-key";
    config.provider = "anthropic";
    config.model = "claude-vision";
    config.attachment_data = "aGVsbG8=";
    config.attachment_mime = "image/png";
    ChatOrchestrator orch(config);
    TurnRun r = run_streaming(orch, "What is this?");
    EXPECT_EQ(vision_calls.load(), 1);
    const auto requests = gateway.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].header("authorization"), "Bearer gw-key");
    EXPECT_TRUE(requests[0].body.starts_with(R"({"max_tokens":4096,"messages":[{"content":[)")) << requests[0].body;
    if (c.answered) {
      ASSERT_TRUE(r.result) << r.error;
      EXPECT_EQ(r.result->response, c.answer);
      EXPECT_EQ(r.result->executor, "Corvanta Gateway");
      EXPECT_EQ(r.result->model, "claude-vision");
      EXPECT_EQ(r.result->provider, "anthropic");
      EXPECT_EQ(r.progress, (std::vector<std::string>{
                                "IterationStarted 1/1", "ModelRequestStarted 13 1", "AssistantText " + c.answer,
                                "ModelResponded " + std::to_string(c.answer.size()), "LoopFinished 1"}));
    } else {
      EXPECT_EQ(requests.size(), 2u) << "the agent loop asked once more, without the image";
      ASSERT_TRUE(r.result) << r.error;
      EXPECT_EQ(r.result->response, "Text only.");
    }
  }
}

TEST(OrchestratorExecutorTurn, OllamaAnswersInOneRunOrIsNotAvailable) {
  executors::testing::FakeTools fake;  // a PATH without the ollama tool
  HttpServer server;
  ScopedEnv base("OLLAMA_BASE_URL", server.url());
  server.route("GET", "/api/tags", HttpResponse::json(200, R"({"models":[]})"));
  server.route("POST", "/api/generate",
               HttpResponse::json(200, R"({"response":" Hi ","prompt_eval_count":4,"eval_count":2,"done":true})"));
  OrchestratorConfig config;
  config.executor_type = executors::ExecutorType::Ollama;
  config.working_dir = fake.work().string();
  config.model = "qwen3";
  {
    ChatOrchestrator orch(config);
    TurnRun r = run_streaming(orch, "hello");
    EXPECT_EQ(r.error, "Provider 'Ollama' not available. Check API key () is set.");
    EXPECT_EQ(r.progress,
              (std::vector<std::string>{"IterationStarted 1/1", "ModelRequestStarted 5 1",
                                        "ErrorOccurred Provider 'Ollama' not available. Check API key. false"}));
    EXPECT_EQ(server.request_count(), 0u);
  }
  fake.tool("ollama", "exit 0");
  ChatOrchestrator orch(config);
  TurnRun r = run_streaming(orch, "hello");
  ASSERT_TRUE(r.result) << r.error;
  EXPECT_EQ(r.result->executor, "Ollama");
  EXPECT_EQ(r.result->response, " Hi ");
  EXPECT_EQ(r.result->model, "qwen3");
  EXPECT_EQ(r.result->provider, "Ollama");
  EXPECT_EQ(r.result->input_tokens, 4u);
  EXPECT_EQ(r.result->output_tokens, 2u);
  EXPECT_EQ(r.progress, (std::vector<std::string>{"IterationStarted 1/1", "ModelRequestStarted 5 1",
                                                  "AssistantText  Hi ", "ModelResponded 4", "LoopFinished 1"}));
}

}  // namespace
}  // namespace corvanta::agent::chat_orchestrator

namespace corvanta::agent::chat_orchestrator {
namespace {

// A script's writes are a change like any other: the turn that keeps
// checkpoints snapshots the project before execute_script runs, and a
// rollback to that checkpoint puts the file the script wrote back.
TEST(OrchestratorLoopCheckpoints, AScriptsWriteIsCheckpointedAndRollsBack) {
  testkit::TempDir tmp("corvanta-script-cp");
  const fs::path project = tmp.path() / "proj";
  fs::create_directories(project / "src");
  testkit::write_file(project / "src" / "kept.txt", "the original");
  HttpServer server;
  std::atomic<int> calls{0};
  server.route("POST", "/v1/messages", [&](const HttpRequest&) {
    if (calls++ == 0) {
      return HttpResponse::json(
          200, anthropic_reply(R"([{"type":"tool_use","id":"tu1","name":"execute_script","input":{"script":)"
                               R"("write_file('src/kept.txt', 'rewritten by the script') return 'done'"}}])",
                               "tool_use", 10, 5));
    }
    return HttpResponse::json(200, anthropic_reply(R"([{"type":"text","text":"Scripted."}])", "end_turn", 10, 5));
  });
  ScopedEnv base("ANTHROPIC_BASE_URL", server.url());
  ScopedEnv key("ANTHROPIC_API_KEY", "sk-ant-test");
  OrchestratorConfig c;
  c.executor_type = executors::ExecutorType::AnthropicApi;
  c.working_dir = project.string();
  c.session_id = "chat-9";
  c.max_iterations = 5;
  ChatOrchestrator orch(c);
  // a run that may change files itself, as an agent's does
  orch.run_state.allow_file_writes = true;
  orch.run_state.allow_bash = true;
  orch.run_state.must_use_sub_agents = false;
  orch.run_state.must_create_task_first = false;
  orch.run_state.must_use_registered_agents = false;
  TurnRun r = run_streaming(orch, "Rewrite it with a script");
  ASSERT_TRUE(r.result) << r.error;
  ASSERT_EQ(testkit::read_file(project / "src" / "kept.txt"), "rewritten by the script")
      << "the script did not run: " << server.requests().back().body;

  checkpoints::CheckpointManager manager(project);
  const auto tags = checkpoints::list_checkpoint_tags(manager.shadow_dir, "chat-9");
  ASSERT_EQ(tags, std::vector<std::string>{"cp-chat-9-tu1"});
  const auto restored = checkpoints::rollback_to_checkpoint(manager, tags.front());
  EXPECT_NE(std::find(restored.begin(), restored.end(), fs::path("src/kept.txt")), restored.end());
  EXPECT_EQ(testkit::read_file(project / "src" / "kept.txt"), "the original");
}

}  // namespace
}  // namespace corvanta::agent::chat_orchestrator
