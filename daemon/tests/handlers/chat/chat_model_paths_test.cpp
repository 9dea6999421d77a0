// A chat turn end to end through two real model paths, offline, against a
// local stand-in of the Anthropic Messages API that answers in its
// server-sent-event form: the real `claude` tool from npm (skipped with a
// message where npm cannot install it), and the Anthropic API provider.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvanta/protocol/chat.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/npm_tool.h"

namespace {

namespace protocol = corvanta::protocol;
namespace testkit = corvanta::testkit;
using protocol::EventKind;
using testkit::Daemon;
using testkit::HttpRequest;
using testkit::HttpStream;

std::string sse(const std::string& event, const std::string& data) {
  return "event: " + event + "\ndata: " + data + "\n\n";
}

// One Messages API answer of one text block: in two pieces when the
// request asks for a stream, else as one JSON body.
void answer(const HttpRequest& request, HttpStream& out) {
  if (request.body.find("\"stream\":true") == std::string::npos) {
    out.send(R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5",)"
             R"("content":[{"type":"text","text":"Hello from the stand-in"}],"stop_reason":"end_turn",)"
             R"("stop_sequence":null,"usage":{"input_tokens":11,"output_tokens":7}})");
    out.close();
    return;
  }
  out.send(sse("message_start", R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant",)"
                                R"("model":"claude-sonnet-4-5","content":[],"stop_reason":null,"stop_sequence":null,)"
                                R"("usage":{"input_tokens":11,"output_tokens":1}}})"));
  out.send(sse("content_block_start",
               R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"));
  for (const char* piece : {"Hello from ", "the stand-in"}) {
    out.send(sse("content_block_delta",
                 std::string(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")") +
                     piece + R"("}})"));
  }
  out.send(sse("content_block_stop", R"({"type":"content_block_stop","index":0})"));
  out.send(sse(
      "message_delta",
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":7}})"));
  out.send(sse("message_stop", R"({"type":"message_stop"})"));
  out.close();
}

struct Turn {
  std::string text;
  std::string error;
  bool completed = false;
};

class ModelPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.route_stream("POST", "/v1/messages", {{"Content-Type", "text/event-stream"}},
                      [](const HttpRequest& r, HttpStream& out) { answer(r, out); });
  }

  void start(std::map<std::string, std::string> env, const Daemon::HomeFiles& files = {}) {
    env["ANTHROPIC_BASE_URL"] = api_.url();
    env["ANTHROPIC_API_KEY"] = "sk-ant-test";
    d_ = Daemon::with_home_files(files, Daemon::Options{{}, std::move(env)});
    ws_ = d_->authenticated();
    d_->request(*ws_, "sub", "Subscribe", R"({"channels":[{"channel":"Session","id":"s1"},{"channel":"System"}]})");
  }

  Turn send(const std::string& content) {
    Turn t;
    auto r =
        std::get<protocol::WsResponse>(d_->request(*ws_, "m" + std::to_string(++next_), "SendChatMessage",
                                                   R"({"session_id":"s1","content":")" + content + R"(","role":"user"})")
                                           .payload);
    if (r.kind != protocol::ResponseKind::Ok) {
      t.error = "answered " + std::string(protocol::response_variant_name(r.kind));
      return t;
    }
    while (auto m = d_->next_event(*ws_, std::chrono::seconds(120))) {
      const auto& e = std::get<protocol::WsEvent>(m->payload);
      if (const auto* c = e.data.get_if<protocol::ChatChunkData>()) t.text += c->chunk;
      if (const auto* err = e.data.get_if<protocol::ChatError>()) t.error = err->message;
      if (e.kind == EventKind::ChatMessageComplete) {
        t.completed = true;
        break;
      }
    }
    return t;
  }

  std::vector<std::string> stored() {
    auto r = std::get<protocol::WsResponse>(
        d_->request(*ws_, "h" + std::to_string(++next_), "GetChatHistory", R"({"session_id":"s1"})").payload);
    std::vector<std::string> out;
    for (const auto& m : r.get_if<protocol::ChatHistoryData>()->messages) out.push_back(m.role + ": " + m.content);
    return out;
  }

  testkit::HttpServer api_;
  std::unique_ptr<Daemon> d_;
  std::unique_ptr<testkit::WsClient> ws_;
  int next_ = 0;
};

TEST_F(ModelPaths, TheRealClaudeCliAnswersAndResumesItsSession) {
  auto tool = testkit::npm_tool("@anthropic-ai/claude-code", "2.1.349", "claude");
  if (!tool.bin) GTEST_SKIP() << "the real Claude CLI is not available here: " << tool.why_not;
  start({{"PATH", tool.bin->parent_path().string() + ":/usr/bin:/bin"}});
  Turn first = send("hello");
  ASSERT_TRUE(first.completed);
  EXPECT_EQ(first.error, "");
  EXPECT_EQ(first.text, "Hello from the stand-in");
  EXPECT_EQ(stored(), (std::vector<std::string>{"user: hello", "assistant: Hello from the stand-in"}));
  const std::size_t calls = api_.request_count();
  Turn second = send("and again");
  ASSERT_TRUE(second.completed);
  EXPECT_EQ(second.error, "");
  // the resumed session hands the model the first exchange as well
  ASSERT_GT(api_.request_count(), calls);
  bool resumed = false;
  for (const auto& r : api_.requests())
    resumed = resumed || (r.body.find("and again") != std::string::npos &&
                          r.body.find("Hello from the stand-in") != std::string::npos);
  EXPECT_TRUE(resumed);
}

TEST_F(ModelPaths, TheAnthropicApiProviderAnswersThroughTheAgentLoop) {
  start({}, {{".corvanta/providers.json",
              R"({"active_provider":"anthropic-api","providers":{"anthropic-api":{"type":"anthropic-api",)"
              R"("name":"Anthropic","api_key":"sk-ant-test","model":"claude-sonnet-4-5"}}})"}});
  Turn t = send("hello");
  ASSERT_TRUE(t.completed);
  EXPECT_EQ(t.error, "");
  EXPECT_EQ(t.text, "Hello from the stand-in");
  EXPECT_EQ(stored(), (std::vector<std::string>{"user: hello", "assistant: Hello from the stand-in"}));
  ASSERT_GE(api_.request_count(), 1u);
  EXPECT_EQ(api_.requests()[0].header("x-api-key"), "sk-ant-test");
}

}  // namespace
