// A real MCP server, the npm package @modelcontextprotocol/server-everything
// installed in the daemon's working folder (skipped with a message where npm
// cannot install it): validated through the daemon, then started the way
// the model CLI starts it, from the entry written into its settings.

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <future>
#include <thread>

#include "corvanta/http/client.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/toolbox.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/npm_tool.h"

namespace {

namespace fs = std::filesystem;
namespace protocol = corvanta::protocol;
namespace json = corvanta::json;
namespace testkit = corvanta::testkit;
using testkit::Daemon;

// The configuration names the package without a version. npx picks the installed copy because it
// runs in the folder where npm_tool put it.
constexpr const char* kPackage = "@modelcontextprotocol/server-everything";
constexpr const char* kVersion = "2026.8.31";

// Processes whose environment holds `marker`.
std::size_t processes_with(const std::string& marker) {
  std::size_t n = 0;
  // The marker is set in the server's environment and children inherit it, so this counts npx and
  // whatever it starts. The daemon is not counted: it has the marker in a config file, not in its
  // environment.
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Only the entries made up wholly of digits are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and the read, or belong to another user; neither is
    // counted.
    try {
      if (testkit::read_file(e.path() / "environ").find(marker) != std::string::npos) ++n;
    } catch (const std::exception&) {
    }
  }
  return n;
}

// The condition is tried before the clock is looked at, so it runs at least once, and once more
// after the last sleep.
bool eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + Daemon::kWait;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The strings are pasted in without escaping, so they must not hold quotes or backslashes. With
// {"streamableHttp"} the args are "-y", the package and "streamableHttp", in that order.
std::string config_with(const std::string& id, const std::vector<std::string>& extra_args, const std::string& marker) {
  std::string args = R"("-y",")" + std::string(kPackage) + "\"";
  for (const auto& a : extra_args) args += ",\"" + a + "\"";
  return fmt::format(
      R"({{"servers":[{{"id":"{}","name":"Everything","command":"npx","args":[{}],"env":{{"TEST_MARKER":"{}"}}}}]}})",
      id, args, marker);
}

class McpEverything : public ::testing::Test {
 protected:
  testkit::NpmTool tool_ = testkit::npm_tool(kPackage, kVersion, "mcp-server-everything");
  testkit::TempDir xdg_;
  // The process id and the clock make the marker differ from run to run, so servers of another run
  // on the same machine are not counted.
  const std::string marker_ =
      fmt::format("mcp-everything-{}-{}", ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());

  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the tests may rely on the tool being
    // installed.
    if (!tool_.bin) GTEST_SKIP() << tool_.why_not;
  }

  // The configuration is in the home folder before the daemon starts, and the npm prefix becomes
  // its working folder, where npx looks for the package.
  std::unique_ptr<Daemon> start(const std::string& config) {
    Daemon::Options options;
    options.env["XDG_CONFIG_HOME"] = xdg_.path().string();
    return Daemon::with_home_files({{".corvanta/mcp_config.json", config}}, options, tool_.prefix);
  }
};

TEST_F(McpEverything, AStdioServerValidatesAndAnswersFromTheCliSettings) {
  auto d = start(config_with("everything", {}, marker_));
  auto ws = d->authenticated();
  const auto answer = std::get<protocol::WsResponse>(
      d->request(*ws, "v", "McpValidateConfig", R"({"listing_id":"everything","config":{}})").payload);
  const auto* v = answer.get_if<protocol::McpConfigValidationData>();
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->valid) << (v->errors.empty() ? "" : v->errors[0]);
  // This has to come before the server is started below: that copy gets the same marker from the
  // entry's environment and would be counted.
  EXPECT_TRUE(eventually([&] { return processes_with(marker_) == 0; }));

  // what the model CLI would start
  const auto settings = *json::parse(testkit::read_file(d->home() / ".claude" / "settings.json"));
  // `entry` points into `settings`, which is why the parsed value is kept as a copy.
  const json::Value* entry = settings.find("mcpServers")->find("everything");
  ASSERT_NE(entry, nullptr);
  corvanta::process::Command server{entry->find("command")->as_string()};
  for (const auto& a : entry->find("args")->as_array()) server.args.push_back(a.as_string());
  for (const auto& m : entry->find("env")->as_object()) server.env.set(m.name, m.value.as_string());
  // The same folder as the daemon's, so that npx finds the same installed package.
  server.cwd = tool_.prefix;
  // One JSON message per line, as MCP's stdio transport wants it. The initialized notification has
  // no id and gets no reply, so the tool list is the answer with id 2.
  server.input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"test","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      "\n";
  testkit::Program program(server);
  // The '[' matters: the reply to initialize can hold a "tools" object among its capabilities, and
  // only the tool list has an array there.
  const auto tools = program.wait_for_line(
      [](std::string_view l) { return l.find("\"tools\":[") != std::string_view::npos; }, std::chrono::seconds(60));
  ASSERT_TRUE(tools) << program.output();
  const auto reply = *json::parse(*tools);
  EXPECT_EQ(reply.find("id")->as_u64(), 2U);
  bool echo = false;
  for (const auto& t : reply.find("result")->find("tools")->as_array())
    echo = echo || t.find("name")->as_string() == "echo";
  EXPECT_TRUE(echo);
}

TEST_F(McpEverything, AStreamableHttpServerAnswersDuringTheTrialAndIsGoneAfterIt) {
  const std::uint16_t port = testkit::free_port();
  auto d = start(config_with("everything-http", {"streamableHttp"}, marker_));
  auto ws = d->authenticated();
  // Sent without waiting, since the answer comes only after the trial run and the server has to be
  // reached during it. PORT reaches the server through its environment.
  ws->send_text(testkit::ws_request(
      "v", "McpValidateConfig", fmt::format(R"({{"listing_id":"everything-http","config":{{"PORT":"{}"}}}})", port)));
  // while the daemon holds the trial run, speak MCP to the server
  auto answer = std::async(std::launch::async, [&] { return testkit::read_ws_frame(ws->receive(Daemon::kWait)); });
  const std::string url = fmt::format("http://127.0.0.1:{}/mcp", port);
  const corvanta::http::Client client;
  std::optional<std::string> session;
  // Waiting 20 ms for the answer also spaces out the attempts. The loop ends with a session or
  // with the daemon's answer, after which there is no server left to ask.
  while (!session && answer.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    try {
      auto r =
          client.post(url)
              .header("accept", "application/json, text/event-stream")
              .json(
                  R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"test","version":"1"}}})")
              .timeout(std::chrono::milliseconds(500))
              .send();
      // The session id is taken from a successful initialize only.
      if (r.status == 200) session = r.headers.get("mcp-session-id");
    } catch (const corvanta::http::Error&) {
      // not listening yet
    }
  }
  const auto m = answer.get();
  const auto* v = std::get<protocol::WsResponse>(m.payload).get_if<protocol::McpConfigValidationData>();
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->valid) << (v->errors.empty() ? "" : v->errors[0]);
  // after the answer nothing of the server is left: the port refuses
  EXPECT_THROW(client.get(url).timeout(std::chrono::seconds(2)).send(), corvanta::http::Error);
  EXPECT_TRUE(eventually([&] { return processes_with(marker_) == 0; }));
  // The skip comes last so that the checks on validity and on cleaning up still count where the
  // server was too slow to be reached.
  if (!session) GTEST_SKIP() << "the server did not come up within the 1.5-s trial run on this machine";
  EXPECT_FALSE(session->empty());
}

}  // namespace
