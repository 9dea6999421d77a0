// The first client the README points to, run as a newcomer runs it: against
// the real daemon, its chat answered by a local stand-in of the Messages API.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "corvanta/testkit/anthropic_messages.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/program.h"
#include "corvanta/testkit/temp.h"

namespace {

namespace fs = std::filesystem;
using corvanta::testkit::Daemon;
using corvanta::testkit::HttpRequest;
using corvanta::testkit::HttpStream;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

const fs::path kScript = fs::path(CORVANTA_SOURCE_DIR) / "scripts" / "first-client.py";

// The script's output against a daemon whose provider is the stand-in with
// this key; the script must end well.
std::string run_client(const corvanta::testkit::HttpServer& api, const std::string& key) {
  auto d = Daemon::with_home_files(
      {{".corvanta/providers.json",
        R"({"active_provider":"anthropic-api","providers":{"anthropic-api":{"type":"anthropic-api",)"
        R"("name":"Anthropic","api_key":")" +
            key + R"(","model":"claude-sonnet-4-5"}}})"}},
      Daemon::Options{{}, {{"ANTHROPIC_BASE_URL", api.url()}, {"ANTHROPIC_API_KEY", key}}});
  corvanta::testkit::TempDir project;
  corvanta::testkit::Program client("/usr/bin/python3", {kScript.string(), project.path().string(), "Say hello"},
                                    {{"HOME", d->home().path().string()}, {"CORVANTA_PORT", std::to_string(d->port())}});
  const auto status = client.wait_exit(Daemon::kWait);
  EXPECT_TRUE(status && status->success()) << client.output();
  return client.output();
}

TEST(FirstClient, TheDocsShowTheScriptAsItStands) {
  const std::string script = read_file(kScript);
  ASSERT_FALSE(script.empty());
  EXPECT_NE(read_file(fs::path(CORVANTA_SOURCE_DIR) / "docs" / "daemon-api.md").find("```python\n" + script + "```"),
            std::string::npos)
      << "docs/daemon-api.md must quote scripts/first-client.py whole";
}

TEST(FirstClient, SignsInPingsAndStreamsOneAnswer) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3 (scripts/setup installs it)";
  corvanta::testkit::HttpServer api;
  api.route_stream("POST", "/v1/messages", {{"Content-Type", "application/json"}},
                   [](const HttpRequest& r, HttpStream& out) {
                     corvanta::testkit::answer_anthropic_text(r, out, "Hello from the stand-in.");
                   });
  const std::string out = run_client(api, "sk-ant-test");
  EXPECT_NE(out.find("'kind': 'Authenticated'"), std::string::npos) << out;
  EXPECT_NE(out.find("'kind': 'Pong'"), std::string::npos) << out;
  EXPECT_NE(out.find("Hello from the stand-in.\n[complete]"), std::string::npos) << out;
  EXPECT_EQ(out.find("error:"), std::string::npos) << out;
  EXPECT_GE(api.request_count(), 1u);
}

// No model can answer: the client prints the turn's errors with their text
// (the agent's, then the chat's), not an empty answer.
TEST(FirstClient, PrintsTheErrorsOfATurnNoModelAnswers) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3 (scripts/setup installs it)";
  corvanta::testkit::HttpServer api;
  api.route("POST", "/v1/messages",
            corvanta::testkit::HttpResponse::json(
                401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})"));
  const std::string out = run_client(api, "sk-ant-wrong");
  const auto error = out.find("\nerror: ");
  ASSERT_NE(error, std::string::npos) << out;
  EXPECT_NE(out.find("invalid x-api-key", error), std::string::npos) << out;
  EXPECT_NE(out.find("\n[complete]", error), std::string::npos) << out;
}

// A tool call that waits for approval: run without a terminal, the client
// shows it, denies it and says so, and the turn goes on to its end.
TEST(FirstClient, ShowsAnApprovalAndDeniesItWithoutATerminal) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3 (scripts/setup installs it)";
  corvanta::testkit::HttpServer api;
  api.route("POST", "/v1/messages", [](const HttpRequest& r) {
    if (r.body.find("tool_result") != std::string::npos) return corvanta::testkit::anthropic_text("Not written.");
    return corvanta::testkit::anthropic_message(
        corvanta::testkit::anthropic_tool_use("tu-w", "write_file", R"({"file_path":"notes.txt","content":"hello"})"),
        "tool_use");
  });
  const std::string out = run_client(api, "sk-ant-test");
  const auto asked = out.find("\n[approval] write_file: notes.txt\n");
  ASSERT_NE(asked, std::string::npos) << out;
  EXPECT_NE(out.find("[denied: no terminal to ask on; run this in a terminal, or answer in the window]", asked),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Not written.\n[complete]", asked), std::string::npos) << out;
  const std::string bodies = api.requests().back().body;
  EXPECT_NE(bodies.find("The user denied write_file"), std::string::npos) << bodies.substr(0, 400);
}

}  // namespace
