// The real `claude` tool from npm, offline: ANTHROPIC_BASE_URL points at a
// local stand-in of the Messages API that answers in its server-sent-event
// form. Skipped with a message where npm cannot install the tool.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "corvanta/agent/executors/claude/executor.h"
#include "corvanta/agent/executors/claude/session.h"
#include "corvanta/agent/executors/claude/streaming.h"
#include "corvanta/json/write.h"
#include "corvanta/runtime/queue.h"
#include "corvanta/testkit/http_server.h"
#include "fake_tools.h"
#include "corvanta/testkit/npm_tool.h"

namespace corvanta::agent::executors::claude {
namespace {

namespace asio = boost::asio;
using testing::on_runtime;
using testkit::HttpRequest;
using testkit::HttpResponse;
using testkit::HttpServer;
using testkit::HttpStream;
using testkit::ScopedEnv;
using Event = CliStreamEvent;

constexpr const char* kVersion = "2.1.349";

std::string sse(const std::string& event, const std::string& data) {
  return "event: " + event + "\ndata: " + data + "\n\n";
}

// One Messages API answer: an optional thinking block, then one text block.
void answer(HttpStream& out, bool thinking) {
  out.send(sse("message_start", R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant",)"
                                R"("model":"claude-sonnet-4-5","content":[],"stop_reason":null,"stop_sequence":null,)"
                                R"("usage":{"input_tokens":11,"output_tokens":1}}})"));
  int index = 0;
  if (thinking) {
    out.send(sse(
        "content_block_start",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})"));
    out.send(sse(
        "content_block_delta",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Let me think."}})"));
    out.send(sse("content_block_delta",
                 R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig"}})"));
    out.send(sse("content_block_stop", R"({"type":"content_block_stop","index":0})"));
    index = 1;
  }
  const std::string i = std::to_string(index);
  out.send(sse("content_block_start",
               R"({"type":"content_block_start","index":)" + i + R"(,"content_block":{"type":"text","text":""}})"));
  out.send(sse("content_block_delta", R"({"type":"content_block_delta","index":)" + i +
                                          R"(,"delta":{"type":"text_delta","text":"Hello from the stand-in"}})"));
  out.send(sse("content_block_stop", R"({"type":"content_block_stop","index":)" + i + "}"));
  out.send(sse(
      "message_delta",
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":7}})"));
  out.send(sse("message_stop", R"({"type":"message_stop"})"));
  out.close();
}

class RealClaudeCli : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tool = testkit::npm_tool("@anthropic-ai/claude-code", kVersion, "claude");
    if (!tool.bin) GTEST_SKIP() << "the real Claude CLI is not available here: " << tool.why_not;
    executor_.cli_path = tool.bin->string();
    executor_.timeout_secs = 120;
    server_.route_stream("POST", "/v1/messages", {{"Content-Type", "text/event-stream"}},
                         [this](const HttpRequest&, HttpStream& out) { answer(out, thinking_.load()); });
  }

  struct Outcome {
    std::optional<ExecutionResult> result;
    std::string error;
    std::vector<Event> events;
  };

  Outcome stream(std::string prompt, std::optional<std::string> system_prompt, ClaudeSessionOptions options = {}) {
    return on_runtime([&]() -> asio::awaitable<Outcome> {
      auto [tx, rx] = runtime::make_bounded_queue<Event>(cli_stream_queue_capacity);
      Outcome o;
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
        auto run = run_claude_cli_streaming(executor_, prompt, system_prompt, home_.work().string(), options,
                                            std::move(tx), {});
        o.result = co_await std::move(run);
      } catch (const ExecutorError& e) {
        o.error = e.what();
      }
      o.events = co_await std::move(collected);
      co_return o;
    }());
  }

  Outcome session(std::string prompt, ClaudeSessionOptions options) {
    return on_runtime([&]() -> asio::awaitable<Outcome> {
      Outcome o;
      try {
        auto run = run_claude_cli_session(executor_, prompt, std::nullopt, home_.work().string(), options, {});
        o.result = co_await std::move(run);
      } catch (const ExecutorError& e) {
        o.error = e.what();
      }
      co_return o;
    }());
  }

  testkit::TestHome home_;
  HttpServer server_;
  ScopedEnv base_{"ANTHROPIC_BASE_URL", server_.url()};
  ScopedEnv key_{"ANTHROPIC_API_KEY", "sk-ant-test-key"};
  ScopedEnv quiet_{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"};
  ScopedEnv nested_{"CLAUDECODE", std::nullopt};
  std::atomic<bool> thinking_{false};
  ClaudeCliExecutor executor_;
};

TEST_F(RealClaudeCli, StreamsThinkingAndTextFromTheMessagesApi) {
  thinking_ = true;
  const std::string prompt = "PROMPT-MARKER " + std::string(200'000, 'p');  // too long for one argument
  auto o = stream(prompt, "SYSTEM-MARKER be brief");
  ASSERT_TRUE(o.result) << o.error;
  EXPECT_EQ(o.result->output, "Hello from the stand-in");
  EXPECT_EQ(o.result->usage, (ExecutionUsage{11, 7, std::nullopt, std::nullopt}));
  ASSERT_FALSE(o.events.empty());
  EXPECT_EQ(o.events.back(), (Event{Event::Done{}}));
  std::vector<Event> texts;
  for (const auto& e : o.events) {
    if (std::holds_alternative<Event::Text>(e.event)) texts.push_back(e);
  }
  EXPECT_EQ(texts, (std::vector<Event>{{Event::Text{"Hello from the stand-in"}}}));
  EXPECT_NE(std::find(o.events.begin(), o.events.end(), Event{Event::Usage{11, 7}}), o.events.end());

  auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  const HttpRequest& r = requests.back();
  EXPECT_EQ(r.target, "/v1/messages?beta=true");
  EXPECT_NE(r.body.find("PROMPT-MARKER"), std::string::npos) << "the prompt read from standard input";
  EXPECT_NE(r.body.find("SYSTEM-MARKER be brief"), std::string::npos) << "the system prompt read from its file";
}

TEST_F(RealClaudeCli, OneShotAnswer) {
  auto o = on_runtime([&]() -> asio::awaitable<std::string> {
    auto run = executor_.execute("Say hello", std::nullopt, home_.work().string(), {});
    ExecutionResult r = co_await std::move(run);
    co_return r.output;
  }());
  EXPECT_EQ(o, "Hello from the stand-in");
}

TEST_F(RealClaudeCli, SessionRefusalsReachTheRunsError) {
  const std::string id = "0b5e7c3a-4f0e-4c1b-9a57-7d7f2f6a1e42";
  ClaudeSessionOptions first;
  first.session_id = id;
  first.is_first_message = true;
  auto ok = session("first", first);
  ASSERT_TRUE(ok.result) << ok.error;
  EXPECT_EQ(ok.result->output, "Hello from the stand-in");

  auto again = session("first again", first);
  EXPECT_NE(again.error.find("Session ID " + id + " is already in use."), std::string::npos) << again.error;

  ClaudeSessionOptions resume;
  resume.session_id = "9f1d2c3b-0000-4000-8000-000000000001";
  auto unknown = session("resume", resume);
  EXPECT_NE(unknown.error.find("No conversation found with session ID: 9f1d2c3b-0000-4000-8000-000000000001"),
            std::string::npos)
      << unknown.error;
  auto streamed = stream("resume", std::nullopt, resume);
  EXPECT_NE(streamed.error.find("No conversation found with session ID: 9f1d2c3b-0000-4000-8000-000000000001"),
            std::string::npos)
      << streamed.error;
}

TEST_F(RealClaudeCli, AnApiErrorFailsTheRun) {
  HttpServer refusing;
  refusing.route("POST", "/v1/messages",
                 HttpResponse::json(
                     400, R"({"type":"error","error":{"type":"invalid_request_error","message":"stand-in refusal"}})"));
  ScopedEnv base("ANTHROPIC_BASE_URL", refusing.url());
  auto o = stream("hi", std::nullopt);
  EXPECT_FALSE(o.result);
  EXPECT_TRUE(o.error.starts_with("Claude CLI exited with code 1")) << o.error;
  bool api_error_text = false;
  for (const auto& e : o.events) {
    if (auto* t = std::get_if<Event::Text>(&e.event); t && t->text.starts_with("API Error")) api_error_text = true;
  }
  EXPECT_TRUE(api_error_text);
  ASSERT_FALSE(o.events.empty());
  EXPECT_TRUE(std::holds_alternative<Event::Error>(o.events.back().event));
}

}  // namespace
}  // namespace corvanta::agent::executors::claude
