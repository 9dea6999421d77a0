#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "corvanta/agent/executors/claude/executor.h"
#include "corvanta/agent/executors/claude/session.h"
#include "corvanta/agent/executors/claude/streaming.h"
#include "corvanta/process/command.h"
#include "corvanta/runtime/queue.h"
#include "fake_tools.h"

namespace corvanta::agent::executors::claude {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::FakeTools;
using testing::on_runtime;
using testkit::ScopedEnv;
using Event = CliStreamEvent;

constexpr const char* kUuid = "123e4567-e89b-12d3-a456-426614174000";

// The arguments with the run's own settings file (the tool hook's) named
// "<settings>"; every run of the CLI is given one.
std::vector<std::string> settings_named(std::vector<std::string> argv) {
  for (std::size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == "--settings") argv[i + 1] = "<settings>";
  return argv;
}

ClaudeCliExecutor executor_at(const fs::path& tool, std::uint64_t timeout_secs = 60) {
  ClaudeCliExecutor e;
  e.cli_path = tool.string();
  e.timeout_secs = timeout_secs;
  return e;
}

// The one-shot run's outcome: its result, or the error it threw.
struct Outcome {
  std::optional<ExecutionResult> result;
  std::string error;
  bool cancelled = false;
};

Outcome one_shot(const ClaudeCliExecutor& e, std::string prompt, std::optional<std::string> system_prompt,
                 std::optional<std::string> dir, runtime::CancellationToken token = {}) {
  return on_runtime([&]() -> asio::awaitable<Outcome> {
    Outcome o;
    try {
      auto run = e.execute(prompt, system_prompt, dir, token);
      o.result = co_await std::move(run);
    } catch (const ExecutorError& err) {
      o.error = err.what();
      o.cancelled = err.cancelled();
    }
    co_return o;
  }());
}

Outcome session(const ClaudeCliExecutor& e, std::string prompt, std::optional<std::string> system_prompt,
                std::optional<std::string> dir, ClaudeSessionOptions options, runtime::CancellationToken token = {}) {
  return on_runtime([&]() -> asio::awaitable<Outcome> {
    Outcome o;
    try {
      auto run = run_claude_cli_session(e, prompt, system_prompt, dir, options, token);
      o.result = co_await std::move(run);
    } catch (const ExecutorError& err) {
      o.error = err.what();
      o.cancelled = err.cancelled();
    }
    co_return o;
  }());
}

struct StreamOutcome {
  Outcome outcome;
  std::vector<Event> events;
};

// A streaming run with its events taken off the queue as they come.
StreamOutcome streaming(const ClaudeCliExecutor& e, std::string prompt, std::optional<std::string> dir,
                        ClaudeSessionOptions options = {}, runtime::CancellationToken token = {}) {
  return on_runtime([&]() -> asio::awaitable<StreamOutcome> {
    auto [tx, rx] = runtime::make_bounded_queue<Event>(cli_stream_queue_capacity);
    StreamOutcome s;
    auto ex = co_await asio::this_coro::executor;
    auto collected = asio::co_spawn(
        ex,
        [](runtime::QueueReceiver<Event> rx) -> asio::awaitable<std::vector<Event>> {
          std::vector<Event> events;
          for (;;) {
            auto next = rx.recv();
            auto e = co_await std::move(next);
            if (!e) break;
            events.push_back(std::move(*e));
          }
          co_return events;
        }(std::move(rx)),
        asio::use_awaitable);
    try {
      auto run = run_claude_cli_streaming(e, prompt, std::nullopt, dir, options, std::move(tx), token);
      s.outcome.result = co_await std::move(run);
    } catch (const ExecutorError& err) {
      s.outcome.error = err.what();
      s.outcome.cancelled = err.cancelled();
    }
    s.events = co_await std::move(collected);
    co_return s;
  }());
}

TEST(ClaudeCliOneShot, PromptOnStdinSystemPromptInAPrivateFileNoSecretOnTheCommandLine) {
  FakeTools fake;
  ScopedEnv anthropic("ANTHROPIC_API_KEY", "sk-ant-secret-key");
  ScopedEnv openai("OPENAI_API_KEY", "sk-openai-other");
  ScopedEnv nested("CLAUDECODE", "1");
  auto tool = fake.tool("claude", R"(echo "  The answer"; echo "Tokens: input=5, output=9"; exit 0)");
  const std::string prompt(200'000, 'p');  // over one argument's limit
  auto o = one_shot(executor_at(tool), prompt, "Be brief.", fake.work().string());
  ASSERT_TRUE(o.result) << o.error;
  EXPECT_EQ(o.result->output, "The answer\nTokens: input=5, output=9");
  EXPECT_EQ(o.result->usage, (ExecutionUsage{5, 9, std::nullopt, std::nullopt}));

  const auto argv = fake.argv();
  ASSERT_EQ(argv.size(), 6u);
  EXPECT_EQ(argv[0], "--print");
  EXPECT_EQ(argv[1], "--system-prompt-file");
  EXPECT_EQ(argv[3], "--settings");
  EXPECT_EQ(argv[5], "-p");
  EXPECT_EQ(fake.stdin_text(), prompt) << "the whole prompt arrives on standard input";
  EXPECT_EQ(fake.recorded("system-prompt-file.content"), "Be brief.");
  EXPECT_EQ(fake.recorded("system-prompt-file.mode"), "600");
  EXPECT_FALSE(fs::exists(argv[2])) << "the file is gone after the run";
  const std::string cmdline = fake.cmdline();
  EXPECT_EQ(cmdline.find("ppppp"), std::string::npos);
  EXPECT_EQ(cmdline.find("Be brief"), std::string::npos);
  EXPECT_EQ(cmdline.find("sk-ant"), std::string::npos);
  EXPECT_EQ(fake.cwd(), fs::canonical(fake.work()).string());
  EXPECT_TRUE(fake.env_has("ANTHROPIC_API_KEY")) << "the key its tool reads";
  EXPECT_FALSE(fake.env_has("OPENAI_API_KEY")) << "no other secret";
  EXPECT_FALSE(fake.env_has("CLAUDECODE"));
}

TEST(ClaudeCliOneShot, NoSystemPromptNoFile) {
  FakeTools fake;
  auto tool = fake.tool("claude", "echo ok");
  auto o = one_shot(executor_at(tool), "hi", std::nullopt, std::nullopt);
  ASSERT_TRUE(o.result) << o.error;
  EXPECT_EQ(settings_named(fake.argv()), (std::vector<std::string>{"--print", "--settings", "<settings>", "-p"}));
  EXPECT_EQ(o.result->output, "ok");
  EXPECT_FALSE(o.result->usage);
}

// A claude that runs `python` beside the run's tool hook, then prints "ok":
// `url` is the hook's, `host` and `port` its listener's; `call()` makes the
// CLI's own call (a read) and gives the hook's answer; `out` is the folder
// the test reads records from.
std::string beside_the_hook(const std::string& python) {
  return R"(s=""; prev=""
for a in "$@"; do [ "$prev" = "--settings" ] && s="$a"; prev="$a"; done
python3 - "$s" "$r" <<'PY'
import json, socket, sys, time, urllib.request
url = json.load(open(sys.argv[1]))["hooks"]["PreToolUse"][0]["hooks"][0]["url"]
host, port = url.split("/")[2].split(":")
out = sys.argv[2]
def call():
    body = json.dumps({"tool_name": "Read", "tool_input": {"file_path": "a"}}).encode()
    request = urllib.request.Request(url, data=body, headers={"Content-Type": "application/json"})
    return urllib.request.urlopen(request, timeout=60).read().decode()
)" + python +
         R"(PY
echo ok)";
}

// Local programs that connect to the run's tool hook and say nothing hold
// only their own connections: each is read beside the others, so the CLI's
// next call is answered at once, not after two seconds for each of them.
TEST(ClaudeCliOneShot, SilentLocalConnectionsDoNotHoldTheHooksNextCall) {
  FakeTools fake;
  auto tool =
      fake.tool("claude", beside_the_hook(R"(silent = [socket.create_connection((host, int(port))) for _ in range(10)]
start = time.monotonic()
answer = call()
open(out + "/hook-ms", "w").write(str(int((time.monotonic() - start) * 1000)))
open(out + "/hook-answer", "w").write(answer)
for s in silent:
    s.close()
)"));
  auto o = one_shot(executor_at(tool), "hi", std::nullopt, std::nullopt);
  ASSERT_TRUE(o.result) << o.error;
  ASSERT_TRUE(fake.recorded("hook-ms")) << "the hook answered the call";
  EXPECT_LT(std::stoi(*fake.recorded("hook-ms")), 10'000);
  EXPECT_EQ(fake.recorded("hook-answer"), "{}") << "a read of a read-only run has no objection";
}

// A request for another path than the run's is answered from its head: a
// local program that claims a body of megabytes and sends none gets its 404
// at once, and the CLI's own call is answered after it.
TEST(ClaudeCliOneShot, ARequestForAnotherPathIsRefusedBeforeItsBodyIsRead) {
  FakeTools fake;
  auto tool = fake.tool("claude", beside_the_hook(R"(other = socket.create_connection((host, int(port)))
other.sendall(b"POST /pre-tool/guessed HTTP/1.1\r\nHost: x\r\nContent-Length: 8000000\r\n\r\n")
other.settimeout(60)
open(out + "/other-answer", "wb").write(other.recv(12))
other.close()
open(out + "/hook-answer", "w").write(call())
)"));
  auto o = one_shot(executor_at(tool), "hi", std::nullopt, std::nullopt);
  ASSERT_TRUE(o.result) << o.error;
  EXPECT_EQ(fake.recorded("other-answer"), "HTTP/1.1 404");
  EXPECT_EQ(fake.recorded("hook-answer"), "{}");
}

TEST(ClaudeCliOneShot, FailedExitsSayWhy) {
  struct Case {
    std::string body;
    std::string error;
  };
  const std::string hints =
      "\n\nHint: Claude CLI failed silently. Common causes:"
      "\n  - No API key configured (run 'claude config' or set ANTHROPIC_API_KEY)"
      "\n  - Network connectivity issues";
  const std::vector<Case> cases = {
      {"exit 1", "Claude CLI exited with code 1" + hints},
      {"exit 2", "Claude CLI exited with code 2"},
      {"echo out; echo ' err ' >&2; exit 3", "Claude CLI exited with code 3: err"},
      {"echo only-out; exit 1", "Claude CLI exited with code 1: only-out"},
      {"kill -9 $$", "Claude CLI exited with code -1"},
  };
  for (const auto& c : cases) {
    FakeTools fake;
    auto tool = fake.tool("claude", c.body);
    auto o = one_shot(executor_at(tool), "hi", std::nullopt, std::nullopt);
    EXPECT_FALSE(o.result) << c.body;
    EXPECT_EQ(o.error, c.error) << c.body;
  }
}

TEST(ClaudeCliOneShot, AMissingFolderFailsBeforeTheStart) {
  FakeTools fake;
  auto tool = fake.tool("claude", "echo ok");
  const std::string missing = (fake.work() / "nope").string();
  auto o = one_shot(executor_at(tool), "hi", std::nullopt, missing);
  EXPECT_EQ(o.error, "Working directory does not exist: " + missing);
  EXPECT_EQ(fake.runs(), 0);
  auto s = session(executor_at(tool), "hi", std::nullopt, missing, {});
  EXPECT_EQ(s.error, "Working directory does not exist: " + missing);
  EXPECT_EQ(fake.runs(), 0);
}

TEST(ClaudeCliOneShot, ALongStandardErrorDoesNotHoldTheTool) {
  FakeTools fake;
  auto tool = fake.tool("claude", "head -c 1048576 /dev/zero | tr '\\0' 'e' >&2; echo fine");
  auto o = one_shot(executor_at(tool), "hi", std::nullopt, std::nullopt);
  ASSERT_TRUE(o.result) << o.error.substr(0, 200);
  EXPECT_EQ(o.result->output, "fine");
}

TEST(ClaudeCliOneShot, TimeLimitStopsTheWholeGroup) {
  FakeTools fake;
  // a grandchild holding on is stopped with the tool
  auto tool = fake.tool("claude", "sleep 300 & sleep 300");
  auto o = one_shot(executor_at(tool, 1), "hi", std::nullopt, std::nullopt);
  EXPECT_EQ(o.error, "Claude CLI execution timed out after 1 seconds");
  EXPECT_TRUE(fake.wait_group_gone());
}

TEST(ClaudeCliOneShot, CancelStopsTheWholeGroup) {
  FakeTools fake;
  auto tool = fake.tool("claude", "sleep 300 & sleep 300");
  runtime::CancellationToken token;
  auto waiter = std::async(std::launch::async, [&] {
    if (fake.wait_started()) token.cancel();
  });
  auto o = one_shot(executor_at(tool), "hi", std::nullopt, std::nullopt, token);
  waiter.get();
  EXPECT_TRUE(o.cancelled) << o.error;
  EXPECT_EQ(o.error, "Claude CLI run cancelled");
  EXPECT_TRUE(fake.wait_group_gone());
}

TEST(ClaudeCliOneShot, DroppingTheRunStopsTheWholeGroup) {
  FakeTools fake;
  auto tool = fake.tool("claude", "sleep 300 & sleep 300");
  const ClaudeCliExecutor e = executor_at(tool);
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&e]() -> asio::awaitable<void> {
          auto run = e.execute("hi", std::nullopt, std::nullopt, {});
          (void)co_await std::move(run);
        },
        asio::detached);
    std::thread runner([&io] { io.run(); });
    ASSERT_TRUE(fake.wait_started());
    io.stop();
    runner.join();
  }  // the run's coroutine goes with the context that held it
  EXPECT_TRUE(fake.wait_group_gone());
}

TEST(ClaudeCliSession, ArgumentListsPerSessionForm) {
  struct Case {
    const char* what;
    ClaudeSessionOptions options;
    std::optional<std::string> system_prompt;
    std::vector<std::string> argv;  // "<sys>" and "<mcp>" for the private files
  };
  auto opts = [](auto f) {
    ClaudeSessionOptions o;
    f(o);
    return o;
  };
  const std::vector<Case> cases = {
      {"first message",
       opts([](auto& o) {
         o.session_id = kUuid;
         o.is_first_message = true;
       }),
       std::nullopt,
       {"--print", "--session-id", kUuid, "--settings", "<settings>", "-p"}},
      {"later message",
       opts([](auto& o) { o.session_id = kUuid; }),
       std::nullopt,
       {"--print", "--resume", kUuid, "--settings", "<settings>", "-p"}},
      {"continue",
       opts([](auto& o) { o.continue_session = true; }),
       std::nullopt,
       {"--print", "--continue", "--settings", "<settings>", "-p"}},
      {"id wins over continue",
       opts([](auto& o) {
         o.session_id = kUuid;
         o.continue_session = true;
       }),
       std::nullopt,
       {"--print", "--resume", kUuid, "--settings", "<settings>", "-p"}},
      {"everything",
       opts([](auto& o) {
         o.model = "opus";
         o.session_id = kUuid;
         o.is_first_message = true;
         o.mcp_config = R"({"mcpServers":{"x":{"env":{"TOKEN":"t0p"}}}})";
         o.allowed_tools = {"Read", "Bash(git:*)"};
         o.disallowed_tools = {"Write"};
       }),
       "sys",
       {"--print", "--model", "opus", "--session-id", kUuid, "--system-prompt-file", "<sys>", "--mcp-config", "<mcp>",
        "--settings", "<settings>", "--allowedTools", "Read,Bash(git:*)", "--disallowedTools", "Write", "-p"}},
  };
  for (const auto& c : cases) {
    FakeTools fake;
    auto tool = fake.tool("claude", R"(echo "done"; echo "Tokens: input=1, output=2")");
    auto o = session(executor_at(tool), "the prompt", c.system_prompt, fake.work().string(), c.options);
    ASSERT_TRUE(o.result) << c.what << ": " << o.error;
    EXPECT_EQ(o.result->usage, (ExecutionUsage{1, 2, std::nullopt, std::nullopt}));
    auto argv = settings_named(fake.argv());
    std::vector<std::string> files;
    for (auto& a : argv) {
      if (fake.recorded("system-prompt-file.path") == a) {
        files.push_back(a);
        a = "<sys>";
      } else if (fake.recorded("mcp-config.path") == a) {
        files.push_back(a);
        a = "<mcp>";
      }
    }
    EXPECT_EQ(argv, c.argv) << c.what;
    EXPECT_EQ(fake.stdin_text(), "the prompt");
    if (c.options.mcp_config) {
      EXPECT_EQ(fake.recorded("mcp-config.content"), *c.options.mcp_config);
      EXPECT_EQ(fake.recorded("mcp-config.mode"), "600");
      EXPECT_EQ(fake.cmdline().find("t0p"), std::string::npos) << "MCP credentials stay off the command line";
    }
    for (const auto& f : files) EXPECT_FALSE(fs::exists(f)) << f << " outlived the run";
  }
}

TEST(ClaudeCliSession, ASessionIdThatIsNoUuidFailsBeforeTheStart) {
  FakeTools fake;
  auto tool = fake.tool("claude", "echo ok");
  ClaudeSessionOptions o;
  o.session_id = "chat-42";
  auto s = session(executor_at(tool), "hi", std::nullopt, std::nullopt, o);
  EXPECT_EQ(s.error, "Claude CLI session id must be a UUID: chat-42");
  auto st = streaming(executor_at(tool), "hi", std::nullopt, o);
  EXPECT_EQ(st.outcome.error, "Claude CLI session id must be a UUID: chat-42");
  EXPECT_TRUE(st.events.empty());
  EXPECT_EQ(fake.runs(), 0);
}

TEST(ClaudeCliSession, SilentExitOneGivesTheHints) {
  FakeTools fake;
  auto tool = fake.tool("claude", "exit 1");
  auto s = session(executor_at(tool), "hi", std::nullopt, std::nullopt, {});
  EXPECT_TRUE(s.error.starts_with("Claude CLI exited with code 1\n\nHint: Claude CLI failed silently.")) << s.error;
}

// A stand-in that prints a transcript file line by line, then runs `after`.
fs::path transcript_tool(FakeTools& fake, const std::vector<std::string>& lines, const std::string& after = "exit 0") {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  auto file = fake.data("transcript.jsonl", text);
  return fake.tool("claude", "cat '" + file.string() + "'\n" + after);
}

TEST(ClaudeCliStreaming, ReplaysATranscriptAsEvents) {
  FakeTools fake;
  auto tool = transcript_tool(
      fake,
      {
          R"({"type":"system","subtype":"init","session_id":"s","model":"m"})",
          R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"plan"},{"type":"text","text":"Hel"}],"usage":{"input_tokens":10,"output_tokens":5}}})",
          R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Read","input":{"path":"a"}}]}})",
          R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"A"}]}})",
          R"({"type":"assistant","message":{"content":[{"type":"text","text":"lo "}]}})",
          R"({"type":"result","result":"Hello","usage":{"input_tokens":12,"output_tokens":30}})",
          R"({"type":"error","error":{"message":"printed after the result"}})",
      });
  ClaudeSessionOptions o;
  o.session_id = kUuid;
  o.is_first_message = true;
  auto s = streaming(executor_at(tool), "stream me", fake.work().string(), o);
  ASSERT_TRUE(s.outcome.result) << s.outcome.error;
  EXPECT_EQ(s.outcome.result->output, "Hello");
  EXPECT_EQ(s.outcome.result->usage, (ExecutionUsage{12, 30, std::nullopt, std::nullopt}));
  // the assistant line's counts are part of the result's: the run's usage is reported once
  const std::vector<Event> expected = {
      {Event::Text{"Hel"}},           {Event::ToolUse{"t1", "Read", R"({"path":"a"})"}},
      {Event::ToolResult{"t1", "A"}}, {Event::Text{"lo "}},
      {Event::Usage{12, 30}},         {Event::Done{}},
  };
  EXPECT_EQ(s.events, expected);
  EXPECT_EQ(settings_named(fake.argv()),
            (std::vector<std::string>{"--print", "--verbose", "--output-format", "stream-json", "--session-id", kUuid,
                                      "--settings", "<settings>", "-p"}));
  EXPECT_EQ(fake.stdin_text(), "stream me");
}

TEST(ClaudeCliStreaming, AnErrorResultFailsTheRunEvenWithExitZero) {
  FakeTools fake;
  auto tool = transcript_tool(
      fake, {
                R"({"type":"assistant","message":{"content":[{"type":"text","text":"API Error: 500 boom"}]}})",
                R"({"type":"result","is_error":true,"result":"API Error: 500 boom"})",
            });
  auto s = streaming(executor_at(tool), "hi", std::nullopt);
  EXPECT_EQ(s.outcome.error, "Claude CLI returned an error: API Error: 500 boom");
  EXPECT_EQ(s.events, (std::vector<Event>{{Event::Text{"API Error: 500 boom"}},
                                          {Event::Error{"Claude CLI returned an error: API Error: 500 boom"}}}));
}

TEST(ClaudeCliStreaming, AnErrorResultWithAFailedExitCarriesStandardError) {
  FakeTools fake;
  auto tool = transcript_tool(fake, {R"({"type":"result","is_error":true,"result":"x"})"},
                              std::string("echo 'Error: Session ID ") + kUuid + " is already in use.' >&2; exit 1");
  auto s = streaming(executor_at(tool), "hi", std::nullopt);
  const std::string msg =
      std::string("Claude CLI exited with code 1: Error: Session ID ") + kUuid + " is already in use.";
  EXPECT_EQ(s.outcome.error, msg);
  ASSERT_FALSE(s.events.empty());
  EXPECT_EQ(s.events.back(), (Event{Event::Error{msg}}));
}

TEST(ClaudeCliStreaming, SilentFailedExitNamesStandardErrorWithoutHints) {
  FakeTools fake;
  auto tool = fake.tool("claude", "echo word >&2; exit 1");
  auto s = streaming(executor_at(tool), "hi", std::nullopt);
  EXPECT_EQ(s.outcome.error, "Claude CLI exited with code 1: word");
  EXPECT_EQ(s.events, (std::vector<Event>{{Event::Error{"Claude CLI exited with code 1: word"}}}));
}

// A line in KiB of /proc/self/status ("VmHWM").
std::size_t status_kib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key + ":")) return std::stoul(line.substr(key.size() + 1));
  }
  return 0;
}

TEST(ClaudeCliStreaming, AnEndlessStandardErrorLineIsCutAndMarkedInTheFailure) {
  constexpr std::size_t kWritten = 64u << 20;
  FakeTools fake;
  auto tool = fake.tool("claude", fmt::format("head -c {} /dev/zero | tr '\\0' e >&2; exit 1", kWritten));
  // the peak resident size is counted from here on
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::size_t peak_before = status_kib("VmHWM");
  auto s = streaming(executor_at(tool), "hi", std::nullopt);
  const std::size_t peak_growth_kib = status_kib("VmHWM") - std::min(peak_before, status_kib("VmHWM"));
  const std::string& error = s.outcome.error;
  EXPECT_TRUE(error.starts_with("Claude CLI exited with code 1: eeee")) << error.substr(0, 100);
  const std::size_t cut = kWritten - process::Command{}.line_limit;
  EXPECT_TRUE(error.ends_with(fmt::format("e [{} bytes cut]", cut)))
      << error.substr(error.size() - std::min<std::size_t>(100, error.size()));
  EXPECT_LT(error.size(), 256u * 1024);
  // the kept line and its copy in the failure, not the 64 MiB written;
  // under the address sanitizer the buffers the kept line outgrew (up to as
  // much again) stay in its quarantine and count too
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::size_t kBoundKib = 80u * 1024;
#else
  constexpr std::size_t kBoundKib = 48u * 1024;
#endif
  EXPECT_LT(peak_growth_kib, kBoundKib) << "peak grew by " << peak_growth_kib << " KiB";
}

TEST(ClaudeCliStreaming, AStreamErrorRecordEndsTheRun) {
  FakeTools fake;
  auto tool = transcript_tool(fake, {R"({"type":"error","error":{"message":"overloaded"}})"}, "sleep 300");
  auto s = streaming(executor_at(tool), "hi", std::nullopt);
  EXPECT_EQ(s.outcome.error, "Stream error: overloaded");
  EXPECT_EQ(s.events, (std::vector<Event>{{Event::Error{"overloaded"}}}));
  EXPECT_TRUE(fake.wait_group_gone());
}

TEST(ClaudeCliStreaming, AToolThatHangsAfterItsResultIsStopped) {
  FakeTools fake;
  auto tool = transcript_tool(fake, {R"({"type":"result","result":"ok"})"}, "sleep 300 & sleep 300");
  auto e = executor_at(tool);
  e.exit_wait_secs = 1;
  auto s = streaming(e, "hi", std::nullopt);
  ASSERT_TRUE(s.outcome.result) << s.outcome.error;
  EXPECT_EQ(s.outcome.result->output, "ok");
  EXPECT_EQ(s.events.back(), (Event{Event::Done{}}));
  EXPECT_TRUE(fake.wait_group_gone());
}

TEST(ClaudeCliStreaming, TimeLimitAndCancelStopTheWholeGroup) {
  {
    FakeTools fake;
    auto tool = fake.tool("claude", "sleep 300 & sleep 300");
    auto s = streaming(executor_at(tool, 1), "hi", std::nullopt);
    EXPECT_EQ(s.outcome.error, "Claude CLI streaming timed out after 1 seconds");
    EXPECT_EQ(s.events, (std::vector<Event>{{Event::Error{"Timeout after 1 seconds"}}}));
    EXPECT_TRUE(fake.wait_group_gone());
  }
  {
    FakeTools fake;
    auto tool = transcript_tool(fake, {R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"}]}})"},
                                "sleep 300 & sleep 300");
    runtime::CancellationToken token;
    auto waiter = std::async(std::launch::async, [&] {
      if (fake.wait_started()) token.cancel();
    });
    auto s = streaming(executor_at(tool), "hi", std::nullopt, {}, token);
    waiter.get();
    EXPECT_TRUE(s.outcome.cancelled) << s.outcome.error;
    EXPECT_TRUE(fake.wait_group_gone());
  }
}

TEST(ClaudeCliStreaming, DroppingTheRunStopsTheWholeGroup) {
  FakeTools fake;
  auto tool = transcript_tool(fake, {R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"}]}})"},
                              "sleep 300 & sleep 300");
  const ClaudeCliExecutor e = executor_at(tool);
  {
    asio::io_context io;
    auto [tx, rx] = runtime::make_bounded_queue<Event>(cli_stream_queue_capacity);
    asio::co_spawn(
        io,
        // parameters, not captures: the lambda is gone before its coroutine runs
        [](ClaudeCliExecutor e, runtime::BoundedSender<Event> tx) -> asio::awaitable<void> {
          auto run = run_claude_cli_streaming(e, "hi", std::nullopt, std::nullopt, {}, std::move(tx), {});
          (void)co_await std::move(run);
        }(e, std::move(tx)),
        asio::detached);
    std::thread runner([&io] { io.run(); });
    ASSERT_TRUE(fake.wait_started());
    // the first event shows the run reading the tool's output
    std::optional<Event> first;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !first && std::chrono::steady_clock::now() < end;) {
      auto r = rx.try_recv();
      if (r) {
        first = std::move(r.value);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    EXPECT_EQ(first, (Event{Event::Text{"a"}}));
    io.stop();
    runner.join();
  }
  EXPECT_TRUE(fake.wait_group_gone());
}

TEST(ClaudeCliStreaming, AReceiverThatIsGoneDropsEvents) {
  FakeTools fake;
  auto tool = transcript_tool(fake, {R"({"type":"result","result":"ok"})"});
  auto result = on_runtime([&]() -> asio::awaitable<ExecutionResult> {
    auto [tx, rx] = runtime::make_bounded_queue<Event>(1);
    { auto gone = std::move(rx); }
    auto run = run_claude_cli_streaming(executor_at(tool), "hi", std::nullopt, std::nullopt, {}, std::move(tx), {});
    co_return co_await std::move(run);
  }());
  EXPECT_EQ(result.output, "ok");
}

TEST(ClaudeCliLookup, FindAndCheck) {
  FakeTools fake;
  {
    ClaudeCliExecutor e;
    e.cli_path = "/no/such/claude";
    EXPECT_EQ(find_claude_cli(e), "/no/such/claude");
    EXPECT_THROW(
        try { check_claude_cli(e); } catch (const ExecutorError& err) {
          EXPECT_STREQ(err.what(), "Claude CLI not found at /no/such/claude");
          throw;
        },
        ExecutorError);
    e.cli_path = "relative-claude";
    EXPECT_THROW(
        try { check_claude_cli(e); } catch (const ExecutorError& err) {
          EXPECT_STREQ(err.what(), "Claude CLI not found in PATH");
          throw;
        },
        ExecutorError);
    EXPECT_FALSE(e.is_available());
  }
  ClaudeCliExecutor plain;
  EXPECT_EQ(find_claude_cli(plain), "claude") << "nothing on PATH, no well-known place";
  EXPECT_FALSE(plain.is_available());
  // home candidates count with HOME, never relative to the current folder
  auto home_tool = fake.home() / ".local/bin/claude";
  testkit::write_file(home_tool, "#!/bin/sh\n");
  EXPECT_EQ(find_claude_cli(plain), home_tool.string());
  {
    ScopedEnv no_home("HOME", std::nullopt);
    const auto before = fs::current_path();
    fs::current_path(fake.home());
    const std::string found = find_claude_cli(plain);
    fs::current_path(before);
    EXPECT_EQ(found, "claude");
  }
  auto tool = fake.tool("claude", "echo");
  EXPECT_EQ(find_claude_cli(plain), tool.string()) << "which comes first";
  EXPECT_EQ(check_claude_cli(plain), tool.string());
  EXPECT_TRUE(plain.is_available());
  EXPECT_EQ(plain.availability_info(), tool.string());
  EXPECT_EQ(plain.model(), "claude-sonnet-4-20250514");
  EXPECT_EQ(plain.name(), "Claude CLI");
}

}  // namespace
}  // namespace corvanta::agent::executors::claude
