// The Claude CLI road of a turn against stand-in `claude` scripts that
// replay stream-json transcripts and record how they were started.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "../executors/fake_tools.h"
#include "corvanta/agent/chat_orchestrator/cli_progress.h"
#include "corvanta/database/state_database.h"
#include "corvanta/persistence/changelog.h"
#include "corvanta/json/write.h"
#include "corvanta/runtime/until_cancelled.h"
#include "corvanta/log/log.h"
#include "corvanta/testkit/log_capture.h"
#include "turn_fixture.h"

namespace corvanta::agent::chat_orchestrator {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using executors::testing::FakeTools;
using testing::run_execute;
using testing::run_streaming;
using testing::TurnRun;

// The CLI session of chat session "s1": the version-5 id the CLI accepts.
constexpr const char* kS1 = "3e16ce0e-abb7-5de8-a584-dde69f923777";
// The orchestrator's blocked list in the CLI's words.
constexpr const char* kBlockedCli = "Edit,NotebookEdit,Write,Bash,Read,Glob,Grep,LS,WebFetch,WebSearch";

const std::vector<std::string> kTranscript = {
    R"({"type":"system","subtype":"init","session_id":"x","model":"m"})",
    R"({"type":"assistant","message":{"content":[{"type":"text","text":"Hel"}],"usage":{"input_tokens":10,"output_tokens":5}}})",
    R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"a"}}]}})",
    R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"A"}]}})",
    R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t2","name":"Task","input":{"description":"Fix tests","subagent_type":"coder"}}]}})",
    R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t2","content":"Error: tests still fail"}]}})",
    R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t9","content":"orphan"}]}})",
    R"({"type":"assistant","message":{"content":[{"type":"text","text":"lo"}]}})",
    R"({"type":"result","result":"Hello","usage":{"input_tokens":12,"output_tokens":30}})",
};

std::string transcript_text(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

// A stand-in that prints the transcript; `before` runs first (bash).
fs::path stand_in(FakeTools& fake, const std::string& before = "", const std::vector<std::string>& lines = kTranscript) {
  auto file = fake.data("transcript.jsonl", transcript_text(lines));
  return fake.tool("claude", before + "\ncat '" + file.string() + "'\n");
}

bool has_pair(const std::vector<std::string>& argv, const std::string& flag, const std::string& value) {
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == flag && argv[i + 1] == value) return true;
  }
  return false;
}
bool has(const std::vector<std::string>& argv, const std::string& flag) {
  return std::find(argv.begin(), argv.end(), flag) != argv.end();
}

OrchestratorServices cli_at(const std::string& path) {
  OrchestratorServices s;
  s.claude_cli_path = path;
  return s;
}

OrchestratorConfig cli_config(const FakeTools& fake, std::optional<std::string> session = "s1") {
  OrchestratorConfig c;
  c.executor_type = executors::ExecutorType::ClaudeCli;
  c.working_dir = fake.work().string();
  c.session_id = std::move(session);
  c.model = "opus-test";
  return c;
}

TEST(OrchestratorCliTurn, TranscriptBecomesTheProgressSequenceAndResult) {
  FakeTools fake;
  auto tool = stand_in(fake);
  auto [log_tx, log_rx] = runtime::make_unbounded_queue<persistence::ChangelogRecord>();
  ChatOrchestrator orch(cli_config(fake), cli_at(tool.string()));
  orch.changelog_sender = std::move(log_tx);
  const std::string message = "Fix the tests";
  TurnRun r = run_streaming(orch, message);
  ASSERT_TRUE(r.result) << r.error;

  const std::string blocked =
      "Tool 'Read' is blocked in orchestrator mode. Use spawn_agent to delegate this operation to a subagent.";
  const std::vector<std::string> expected = {
      "IterationStarted 1/1",
      "ModelRequestStarted 13 1",
      "AssistantText Hel",
      "ToolBlocked Read " + blocked,
      "ToolCallCompleted Read t1 A Orchestrator true",
      R"(ToolCallStarted Task t2 {"description":"Fix tests","subagent_type":"coder"} Orchestrator)",
      "SubAgentSpawned t2 coder Agent coder Fix tests",
      "ToolCallCompleted Task t2 Error: tests still fail Orchestrator false",
      "SubAgentCompleted t2 Error: tests still fail false",
      "ToolCallCompleted unknown t9 orphan Orchestrator true",
      "AssistantText lo",
      "UsageReported 12/30",
      "ModelResponded 5",
      "LoopFinished 1",
  };
  EXPECT_EQ(r.progress, expected);

  const TurnResult& t = *r.result;
  EXPECT_EQ(t.executor, "Claude");
  EXPECT_EQ(t.response, "Hello");
  EXPECT_EQ(t.model, "opus-test");
  EXPECT_EQ(t.provider, "Claude CLI");
  EXPECT_EQ(t.input_tokens, 12u);
  EXPECT_EQ(t.output_tokens, 30u);
  EXPECT_TRUE(t.tool_calls.empty());
  EXPECT_TRUE(t.success);

  std::vector<std::string> argv = fake.argv();
  EXPECT_TRUE(has_pair(argv, "--session-id", kS1));
  EXPECT_TRUE(has_pair(argv, "--disallowedTools", kBlockedCli));
  EXPECT_FALSE(has(argv, "--allowedTools"));
  EXPECT_TRUE(has_pair(argv, "--model", "opus-test"));
  EXPECT_EQ(fake.stdin_text(), message);
  EXPECT_FALSE(orch.config.is_first_message);

  // the sub-agent's start and end, for the changelog
  orch.changelog_sender.reset();
  std::vector<persistence::ChangelogRecord> entries;
  while (auto e = log_rx.try_recv()) entries.push_back(std::move(*e.value));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].event.kind, persistence::ChangelogEventType::Kind::AgentSpawned);
  EXPECT_EQ(entries[0].event.agent_type, "coder");
  EXPECT_EQ(entries[0].agent_id, "t2");
  EXPECT_EQ(entries[0].session_id, "s1");
  EXPECT_EQ(json::to_string(entries[0].metadata), R"({"name":"coder Agent","task_description":"Fix tests"})");
  EXPECT_EQ(entries[1].event.kind, persistence::ChangelogEventType::Kind::AgentCompleted);
  EXPECT_FALSE(entries[1].event.success);
  EXPECT_EQ(json::to_string(entries[1].metadata), R"({"output_preview":"Error: tests still fail"})");
}

TEST(OrchestratorCliTurn, ToolListsGoThroughTheCliNames) {
  FakeTools fake;
  auto tool = stand_in(fake);
  OrchestratorConfig c = cli_config(fake, std::nullopt);
  c.allowed_tools = {"read_file", "edit_file", "mcp__git__status", "task_create", "Bash(git:*)"};
  c.disallowed_tools = {"bash", "write_file", "create_file"};
  ChatOrchestrator orch(c, cli_at(tool.string()));
  TurnRun r = run_streaming(orch, "go");
  ASSERT_TRUE(r.result) << r.error;
  auto argv = fake.argv();
  EXPECT_TRUE(has_pair(argv, "--allowedTools", "Read,Edit,NotebookEdit,mcp__git__status,Bash(git:*)"));
  EXPECT_TRUE(has_pair(argv, "--disallowedTools", "Bash,Write"));
  EXPECT_FALSE(has(argv, "--session-id"));
  EXPECT_FALSE(has(argv, "--resume"));
  // the configured list decides what is flagged: Read is not in it now
  EXPECT_EQ(std::count_if(r.progress.begin(), r.progress.end(),
                          [](const std::string& s) { return s.starts_with("ToolBlocked"); }),
            0);
  EXPECT_NE(std::find(r.progress.begin(), r.progress.end(), R"(ToolCallStarted Read t1 {"file_path":"a"} Orchestrator)"),
            r.progress.end());
}

TEST(OrchestratorCliTurn, SessionResumesOnlyAfterARunOfItSucceeded) {
  FakeTools fake;
  auto db = database::StateDatabase::open(fake.home() / "state.db");
  OrchestratorServices services;
  services.state_db = db;
  // a first run that fails leaves the session unstarted
  services.claude_cli_path = fake.tool("claude", "echo 'boom' >&2; exit 3").string();
  {
    ChatOrchestrator orch(cli_config(fake), services);
    TurnRun r = run_streaming(orch, "one");
    EXPECT_EQ(r.error, "Claude CLI exited with code 3: boom");
    EXPECT_EQ(r.progress.back(), "LoopFinished 1");
    EXPECT_NE(std::find(r.progress.begin(), r.progress.end(), "ErrorOccurred Claude CLI exited with code 3: boom false"),
              r.progress.end());
  }
  EXPECT_FALSE(db->get_setting("claude_cli_session:s1"));
  services.claude_cli_path = stand_in(fake).string();
  for (const char* message : {"two", "three"}) {
    // each chat turn builds a new orchestrator; its "first message" guess
    // (wrong here: the failed run started nothing) does not decide
    OrchestratorConfig config = cli_config(fake);
    config.is_first_message = false;
    ChatOrchestrator orch(config, services);
    TurnRun r = run_streaming(orch, message);
    ASSERT_TRUE(r.result) << r.error;
  }
  ASSERT_EQ(fake.runs(), 3);
  EXPECT_TRUE(has_pair(fake.argv(0), "--session-id", kS1));
  EXPECT_TRUE(has_pair(fake.argv(1), "--session-id", kS1));
  EXPECT_TRUE(has_pair(fake.argv(2), "--resume", kS1));
  EXPECT_FALSE(has(fake.argv(2), "--session-id"));
  EXPECT_EQ(db->get_setting("claude_cli_session:s1"), kS1);

  // the non-streaming turn reads the same mark
  fake.tool("claude", R"(echo '{"type":"result","result":"plain answer"}')");
  services.claude_cli_path = (fake.bin() / "claude").string();
  ChatOrchestrator orch(cli_config(fake), services);
  TurnRun r = run_execute(orch, "four");
  ASSERT_TRUE(r.result) << r.error;
  EXPECT_EQ(r.result->response, "plain answer");
  EXPECT_EQ(r.result->executor, "Claude");
  EXPECT_TRUE(has_pair(fake.argv(3), "--resume", kS1));
}

TEST(OrchestratorCliTurn, SessionRefusalsRetryOnceWithTheOtherFlag) {
  struct Case {
    std::string refused_flag;  // the stand-in refuses runs with this flag
    std::string refusal;
    bool first_message;
    std::string retry_flag;
  };
  const std::vector<Case> cases = {
      {"--resume", std::string("No conversation found with session ID: ") + kS1, false, "--session-id"},
      {"--session-id", std::string("Error: Session ID ") + kS1 + " is already in use.", true, "--resume"},
  };
  for (const Case& c : cases) {
    for (bool streaming : {true, false}) {
      SCOPED_TRACE(c.refused_flag + (streaming ? " streaming" : " execute"));
      FakeTools fake;
      const std::string refuse = "for a in \"$@\"; do if [ \"$a\" = '" + c.refused_flag + "' ]; then echo '" +
                                 c.refusal + "' >&2; exit 1; fi; done";
      auto tool = stand_in(fake, refuse);
      OrchestratorConfig config = cli_config(fake);
      config.is_first_message = c.first_message;
      ChatOrchestrator orch(config, cli_at(tool.string()));
      TurnRun r = streaming ? run_streaming(orch, "hi") : run_execute(orch, "hi");
      ASSERT_TRUE(r.result) << r.error;
      EXPECT_EQ(r.result->response, "Hello");
      ASSERT_EQ(fake.runs(), 2);
      EXPECT_TRUE(has_pair(fake.argv(0), c.refused_flag, kS1));
      EXPECT_TRUE(has_pair(fake.argv(1), c.retry_flag, kS1));
      for (const auto& line : r.progress) EXPECT_FALSE(line.starts_with("ErrorOccurred")) << line;
    }
  }
  // a refusal on the retry too ends the turn: no third run
  FakeTools fake;
  auto tool = fake.tool("claude", std::string("echo 'No conversation found with session ID: ") + kS1 + "' >&2; exit 1");
  OrchestratorConfig config = cli_config(fake);
  config.is_first_message = false;
  ChatOrchestrator orch(config, cli_at(tool.string()));
  TurnRun r = run_streaming(orch, "hi");
  EXPECT_NE(r.error.find("No conversation found with session ID"), std::string::npos) << r.error;
  EXPECT_EQ(fake.runs(), 2);
  EXPECT_EQ(std::count_if(r.progress.begin(), r.progress.end(),
                          [](const std::string& s) { return s.starts_with("ErrorOccurred"); }),
            1);
}

// The turn without progress (the autopilot's) reads the CLI's stream-json
// output as well: its answer and the run's tokens, the result line's when
// it has them, else the last assistant message's.
TEST(OrchestratorCliTurn, TheTurnWithoutProgressCarriesTheRunsTokens) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string response;
    std::uint64_t input, output, cached;
  };
  const std::vector<Case> cases = {
      {"transcript", kTranscript, "Hello", 12, 30, 0},
      {"result with cache reads",
       {R"({"type":"assistant","message":{"content":[{"type":"text","text":"Done"}],"usage":{"input_tokens":3,"output_tokens":1}}})",
        R"({"type":"result","subtype":"success","is_error":false,"result":"Done","total_cost_usd":0.0123,)"
        R"("usage":{"input_tokens":40,"cache_creation_input_tokens":7,"cache_read_input_tokens":900,"output_tokens":25}})"},
       "Done",
       40,
       25,
       900},
      {"assistant usage only",
       {R"({"type":"assistant","message":{"content":[{"type":"text","text":"Hi"}],"usage":{"input_tokens":7,"output_tokens":3}}})",
        R"({"type":"result","result":"Hi"})"},
       "Hi",
       7,
       3,
       0},
      {"no usage", {R"({"type":"result","result":"Bare"})"}, "Bare", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools fake;
    auto tool = stand_in(fake, "", c.lines);
    ChatOrchestrator orch(cli_config(fake), cli_at(tool.string()));
    TurnRun r = run_execute(orch, "Fix the tests");
    ASSERT_TRUE(r.result) << r.error;
    EXPECT_EQ(r.result->response, c.response);
    EXPECT_EQ(r.result->executor, "Claude");
    EXPECT_EQ(r.result->model, "opus-test");
    EXPECT_EQ(r.result->input_tokens, c.input);
    EXPECT_EQ(r.result->output_tokens, c.output);
    EXPECT_EQ(r.result->cached_tokens, c.cached);
    const auto argv = fake.argv();
    EXPECT_TRUE(has_pair(argv, "--output-format", "stream-json"));
    EXPECT_TRUE(has_pair(argv, "--session-id", kS1));
    EXPECT_EQ(fake.stdin_text(), "Fix the tests");
  }
}

// A run that said nothing and called no tool has no reply: the turn fails
// with words; one that said nothing after its tool calls has done its work.
TEST(OrchestratorCliTurn, ARunWithNoContentFailsTheTurn) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string error;  // empty: it succeeds with an empty reply
  };
  const std::vector<Case> cases = {
      {"an empty result",
       {R"({"type":"result","subtype":"success","is_error":false,"result":""})"},
       "Claude CLI answered with no content"},
      {"silent after its work",
       {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"a"}}]}})",
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"A"}]}})",
        R"({"type":"result","result":""})"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools fake;
    auto tool = stand_in(fake, "", c.lines);
    ChatOrchestrator orch(cli_config(fake), cli_at(tool.string()));
    TurnRun r = run_streaming(orch, "Fix the tests");
    if (c.error.empty()) {
      ASSERT_TRUE(r.result) << r.error;
      EXPECT_EQ(r.result->response, "");
    } else {
      EXPECT_FALSE(r.result);
      EXPECT_EQ(r.error, c.error);
    }
  }
}

TEST(OrchestratorCliTurn, MissingCliFailsWithTheInstallHint) {
  FakeTools fake;
  ChatOrchestrator orch(cli_config(fake), cli_at((fake.bin() / "no-such-claude").string()));
  TurnRun r = run_streaming(orch, "hi");
  const std::string hint = "Claude CLI not found. Please install: npm install -g @anthropic-ai/claude-code";
  EXPECT_EQ(r.error, hint);
  EXPECT_EQ(r.progress, (std::vector<std::string>{"IterationStarted 1/1", "ModelRequestStarted 2 1",
                                                  "ErrorOccurred " + hint + " false"}));
  EXPECT_TRUE(orch.config.is_first_message);
}

// The tool found on PATH is looked up once per turn, its retry included;
// each lookup logs the path it found.
TEST(OrchestratorCliTurn, TheToolOnPathIsLookedUpOncePerTurn) {
  log::init("corvanta_core=info");
  for (bool streaming : {true, false}) {
    SCOPED_TRACE(streaming ? "streaming" : "execute");
    FakeTools fake;
    const std::string refuse_resume = std::string("for a in \"$@\"; do if [ \"$a\" = '--resume' ]; then ") +
                                      "echo 'No conversation found with session ID: " + kS1 + "' >&2; exit 1; fi; done";
    auto tool = stand_in(fake, refuse_resume);
    OrchestratorConfig config = cli_config(fake);
    config.is_first_message = false;
    ChatOrchestrator orch(config, OrchestratorServices{});
    testkit::LogCapture logs;
    TurnRun r = streaming ? run_streaming(orch, "hi") : run_execute(orch, "hi");
    ASSERT_TRUE(r.result) << r.error;
    EXPECT_EQ(r.result->response, "Hello");
    EXPECT_EQ(fake.runs(), 2) << "the refused resume and its retry";
    EXPECT_EQ(logs.count("agent::executors::claude", "Claude CLI resolved via `which`: " + tool.string()), 1u);
  }
}

TEST(OrchestratorCliTurn, StoppingATurnKillsTheCliProcessGroup) {
  for (bool by_token : {true, false}) {
    SCOPED_TRACE(by_token ? "run state's token" : "dropped turn");
    FakeTools fake;
    auto tool = stand_in(fake, "", {kTranscript[1]});
    // print one text line, then hang with a grandchild
    fs::path hang = fake.tool(
        "claude", "cat '" + (fake.records() / "data" / "transcript.jsonl").string() + "'\nsleep 300 & sleep 300");
    ChatOrchestrator orch(cli_config(fake), cli_at(hang.string()));
    runtime::CancellationToken stop;
    if (by_token) orch.run_state.set_cancellation_token(stop);
    std::thread stopper([&] {
      fake.wait_started();
      stop.cancel();
    });
    TurnRun r = testing::on_pool([&]() -> asio::awaitable<TurnRun> {
      if (by_token) {
        auto turn = testing::streaming_turn(orch, "hang");
        co_return co_await std::move(turn);
      }
      auto raced = runtime::until_cancelled(testing::streaming_turn(orch, "hang"), stop);
      std::optional<TurnRun> got = co_await std::move(raced);
      co_return got ? std::move(*got) : TurnRun{std::nullopt, "dropped", false, {}};
    }());
    stopper.join();
    EXPECT_FALSE(r.result);
    if (by_token) {
      EXPECT_TRUE(r.cancelled) << r.error;
    } else {
      EXPECT_EQ(r.error, "dropped");
    }
    EXPECT_TRUE(fake.wait_group_gone());
  }
}

TEST(CliProgressRecords, ToolResultSuccessRule) {
  EXPECT_TRUE(tool_result_failed("Error: file missing"));
  EXPECT_FALSE(tool_result_failed("Errors found: 0"));
  EXPECT_TRUE(tool_result_failed("done\nExit code: 12"));
  EXPECT_TRUE(tool_result_failed("x: Permission denied"));
  EXPECT_FALSE(tool_result_failed("all good"));
}

}  // namespace
}  // namespace corvanta::agent::chat_orchestrator
