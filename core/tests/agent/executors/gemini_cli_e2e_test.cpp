// The real `gemini` tool from npm, offline: GOOGLE_GEMINI_BASE_URL points
// at a local stand-in of Google's streaming generateContent API. Skipped
// with a message where npm cannot install the tool.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "corvanta/agent/executors/gemini.h"
#include "corvanta/testkit/http_server.h"
#include "fake_tools.h"
#include "corvanta/testkit/npm_tool.h"

namespace corvanta::agent::executors::gemini {
namespace {

namespace asio = boost::asio;
using testing::on_runtime;
using testkit::HttpRequest;
using testkit::HttpResponse;
using testkit::HttpServer;
using testkit::HttpStream;
using testkit::ScopedEnv;

constexpr const char* kAnswer =
    R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Bonjour from the stand-in"}]},"finishReason":"STOP","index":0}],)"
    R"("usageMetadata":{"promptTokenCount":6,"candidatesTokenCount":4,"totalTokenCount":10},"modelVersion":"gemini-2.0-flash"})";

TEST(RealGeminiCli, AnswersThroughTheToolWithItsStatistics) {
  auto tool = testkit::npm_tool("@google/gemini-cli", "0.72.0", "gemini");
  if (!tool.bin) GTEST_SKIP() << "the real Gemini CLI is not available here: " << tool.why_not;
  testkit::TestHome home;
  // the tool's own settings: authenticate with the key from the environment
  testkit::write_file(home.home() / ".gemini/settings.json",
                      R"({"security":{"auth":{"selectedType":"gemini-api-key"}}})");
  HttpServer server;
  server.route_stream("POST", "/v1beta/models/gemini-2.0-flash:streamGenerateContent",
                      {{"Content-Type", "text/event-stream"}}, [](const HttpRequest&, HttpStream& out) {
                        out.send(std::string("data: ") + kAnswer + "\r\n\r\n");
                        out.close();
                      });
  ScopedEnv base("GOOGLE_GEMINI_BASE_URL", server.url());
  ScopedEnv key("GEMINI_API_KEY", "gk-test-key");
  ScopedEnv google("GOOGLE_API_KEY", std::nullopt);
  ScopedEnv trust("GEMINI_CLI_TRUST_WORKSPACE", "true");  // else the tool refuses an untrusted folder
  // the tool found where npm put it, ahead of the rest of the user's PATH:
  // the tool is a node script, and the node that PATH names (the set-up's
  // where the machine's is too old) is the one it must run on
  const char* user_path = std::getenv("PATH");
  ScopedEnv path("PATH", tool.bin->parent_path().string() + ":" + (user_path ? user_path : "/usr/bin:/bin"));

  auto e = create_executor(ExecutorType::Gemini, default_executor_config());
  EXPECT_EQ(e->availability_info(), "CLI: " + tool.bin->string());
  auto result = on_runtime([&]() -> asio::awaitable<ExecutionResult> {
    auto run = e->execute("PROMPT-MARKER say hello", "SYSTEM-MARKER in French", home.work().string(), {});
    co_return co_await std::move(run);
  }());
  EXPECT_EQ(result.output, "Bonjour from the stand-in");
  EXPECT_EQ(result.usage, (ExecutionUsage{6, 4, std::nullopt, std::nullopt}));
  auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  const HttpRequest& r = requests.back();
  EXPECT_EQ(r.header("x-goog-api-key"), "gk-test-key");
  EXPECT_NE(r.body.find("SYSTEM-MARKER in French\\n\\n---\\n\\nPROMPT-MARKER say hello"), std::string::npos);
}

}  // namespace
}  // namespace corvanta::agent::executors::gemini
