// Outside services that fail, through the real daemon: each failure is
// answered with words, never with a success, a default or an empty list.
// The gateway, the remote MCP server and the node are local stand-ins (or a
// loopback port where nothing listens); the sync service and the billing
// service are dead ports.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

#include <mutex>

#include "corvanta/json/parse.h"
#include "corvanta/protocol/chat.h"
#include "corvanta/protocol/tasks.h"
#include "corvanta/protocol/comms.h"
#include "corvanta/protocol/projects.h"
#include "corvanta/testkit/anthropic_messages.h"
#include "corvanta/protocol/projects.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"
#include "daemon_fixture.h"

namespace corvanta::daemon::handlers::testing {
namespace {

using protocol::ResponseKind;
using testkit::HttpResponse;
using testkit::HttpServer;

class ToldAsIsDaemon : public DaemonTest {
 protected:
  void SetUp() override {
    const std::string dead = "http://127.0.0.1:" + std::to_string(dead_port_);
    use(std::make_unique<testkit::Daemon>(testkit::Daemon::Options{{"--data-dir", data_.path().string()},
                                                                   {{"CORVANTA_GATEWAY_URL", gateway_.url()},
                                                                    {"CORVANTA_GATEWAY_TOKEN", "user-token"},
                                                                    {"CORVANTA_BACKEND_URL", dead},
                                                                    {"CORVANTA_SYNC_URL", dead},
                                                                    {"CORVANTA_SYNC_TIMEOUT_SECS", "2"}}}));
  }
  std::string dead_address() const { return "127.0.0.1:" + std::to_string(dead_port_); }

  testkit::TempDir data_;
  HttpServer gateway_;
  const std::uint16_t dead_port_ = testkit::free_port();
};

TEST_F(ToldAsIsDaemon, AFailedServiceIsAnsweredWithWords) {
  // the gateway's own wire format: a 402 for an account out of credits, a
  // 200 that carries an error when its store is away
  gateway_.route("GET", "/v1/balance",
                 HttpResponse::json(402, R"({"error":"insufficient_credits","message":"No credits left"})"));
  gateway_.route("GET", "/v1/image/models", HttpResponse::json(200, R"({"error":"database down"})"));
  gateway_.route("GET", "/v1/image/generations", HttpResponse::json(200, R"({"error":"database down"})"));
  ASSERT_EQ(answer(call("EnableSync", R"({"passphrase":""})")), "SyncEnabled");
  struct Case {
    const char* kind;
    std::string data;
    std::string answer;
  };
  const Case cases[] = {
      {"GetCreditBalance", "", "402 Failed to get the credit balance: API error 402: No credits left"},
      {"ListImageModels", "", "502 Failed to list image models: API error 200: database down"},
      {"ListImageGenerations", R"({"project_id":null,"limit":null})",
       "502 Failed to list image generations: API error 200: database down"},
      {"ConnectRemoteMcp",
       R"({"name":"docs","url":"http://)" + dead_address() + R"(/mcp","transport":"streamable_http"})",
       "502 Cannot reach the remote MCP server at http://" + dead_address() + "/mcp: "},
      {"ConnectRemoteMcp", R"({"name":"docs","url":"http://)" + dead_address() + R"(/sse","transport":"sse"})",
       "502 Cannot reach the remote MCP server at http://" + dead_address() + "/sse: "},
      {"RegisterNode", R"({"name":"build box","address":")" + dead_address() + R"("})",
       "502 Node at " + dead_address() + " is unreachable: "},
      {"GetSyncConflicts", "", "500 Failed to fetch sync conflicts: Network error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string got = answer(call(c.kind, c.data));
    EXPECT_TRUE(got.starts_with(c.answer)) << got;
  }
  // nothing that failed is listed as there
  const auto servers = call("ListRemoteMcpServers");
  ASSERT_NE(servers.get_if<protocol::RemoteMcpServersData>(), nullptr) << answer(servers);
  EXPECT_TRUE(servers.get_if<protocol::RemoteMcpServersData>()->servers.empty());
  const auto nodes = call("ListNodes");
  ASSERT_NE(nodes.get_if<protocol::NodeListData>(), nullptr) << answer(nodes);
  EXPECT_TRUE(nodes.get_if<protocol::NodeListData>()->nodes.empty());
}

TEST_F(ToldAsIsDaemon, AStoreThatCannotBeReadIsAnErrorNotAnEmptyList) {
  const auto file_named = [](const std::filesystem::path& root, const char* name) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
      if (e.path().filename() == name) return e.path();
    return std::filesystem::path();
  };
  const auto state_db = file_named(d_->home().path(), "state.db");
  const auto orchestration_db = file_named(data_.path(), "corvanta.db");
  ASSERT_FALSE(state_db.empty());
  ASSERT_FALSE(orchestration_db.empty());
  struct Case {
    std::filesystem::path db;
    const char* table;
    const char* kind;
    const char* data;
    const char* answer;
  };
  const Case cases[] = {
      {state_db, "chat_messages", "GetChatHistory", R"({"session_id":"s1"})", "500 Failed to load chat history: "},
      {orchestration_db, "orch_changelog", "GetChangelog", R"({"limit":5})", "500 Failed to get changelog: "},
      {orchestration_db, "orch_sessions", "GetSessionTree", R"({"project_id":"proj"})", "500 Failed to list sessions: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // the store fails under the running daemon: its table is gone
    SQLite::Database(c.db.string(), SQLite::OPEN_READWRITE)
        .exec(std::string("ALTER TABLE ") + c.table + " RENAME TO " + c.table + "_gone");
    const std::string got = answer(call(c.kind, c.data));
    EXPECT_TRUE(got.starts_with(c.answer)) << got;
  }
}

TEST(ToldAsIsMachine, PortsThatCannotBeReadAreAnErrorNotAMachineWithoutServers) {
  // no lsof on this PATH
  testkit::TempDir empty;
  testkit::Daemon d(testkit::Daemon::Options{{}, {{"PATH", empty.path().string()}}});
  auto ws = d.authenticated();
  const std::string got = answer(response(d.request(*ws, "m", "ListMachineServers", "")));
  EXPECT_TRUE(got.starts_with("500 Failed to list the machine's servers: ")) << got;
}

TEST_F(ToldAsIsDaemon, AFlowsFolderThatCannotBeOpenedIsAnErrorNotAProjectWithoutFlows) {
  testkit::TempDir project;
  std::filesystem::create_directories(project.path() / ".corvanta");
  std::ofstream(project.path() / ".corvanta" / "flows") << "a file where the folder should be";
  const std::string got = answer(call("ListFlows", R"({"project_path":")" + project.path().string() + R"("})"));
  EXPECT_TRUE(got.starts_with("500 Failed to list flows: ")) << got;
}

TEST_F(ToldAsIsDaemon, ANodeThatStoppedAnsweringIsListedOffline) {
  const std::string here = "127.0.0.1:" + std::to_string(d_->port());
  auto going = std::make_unique<HttpServer>();
  const std::string there = "127.0.0.1:" + std::to_string(going->port());
  for (const std::string& address : {here, there})
    ASSERT_EQ(answer(call("RegisterNode", R"({"name":")" + address + R"(","address":")" + address + R"("})")),
              "NodeRegistered");
  going.reset();  // nothing listens there any more
  const auto listed = call("ListNodes");
  const auto* nodes = listed.get_if<protocol::NodeListData>();
  ASSERT_NE(nodes, nullptr) << answer(listed);
  ASSERT_EQ(nodes->nodes.size(), 2u);
  for (const auto& node : nodes->nodes)
    EXPECT_EQ(node.status, node.address == here ? "Online" : "Offline") << node.address;
}

TEST_F(ToldAsIsDaemon, ARemoteMcpServerIsListedConnectedOnlyOnceItAnswered) {
  HttpServer mcp;
  mcp.route("POST", "/mcp",
            HttpResponse::json(200, R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26",)"
                                    R"("capabilities":{},"serverInfo":{"name":"docs","version":"1"}}})"));
  mcp.route("POST", "/private", HttpResponse::json(401, R"({"error":"sign in"})"));
  mcp.route_stream("GET", "/sse", {{"Content-Type", "text/event-stream"}},
                   [](const testkit::HttpRequest&, testkit::HttpStream& s) {
                     s.send("event: endpoint\ndata: /messages\n\n");
                     s.close();
                   });
  struct Case {
    std::string data;
    std::string answer;
    bool authenticated = true;
  };
  const Case cases[] = {
      {R"({"name":"a","url":")" + mcp.url() + R"(/mcp","transport":"streamable_http"})", "RemoteMcpConnected"},
      {R"({"name":"b","url":")" + mcp.url() + R"(/sse","transport":"sse"})", "RemoteMcpConnected"},
      // a server that asks for a sign-in is there when the sign-in is to come
      {R"({"name":"c","url":")" + mcp.url() + R"(/private","transport":"streamable_http","auth_type":"oauth"})",
       "RemoteMcpConnected", false},
      {R"({"name":"d","url":")" + mcp.url() + R"(/private","transport":"streamable_http"})",
       "502 The remote MCP server at " + mcp.url() + "/private answered 401 Unauthorized"},
      {R"({"name":"e","url":")" + mcp.url() + R"(/none","transport":"streamable_http"})",
       "502 The remote MCP server at " + mcp.url() + "/none answered 404 Not Found"},
  };
  std::vector<const Case*> kept;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(answer(call("ConnectRemoteMcp", c.data)), c.answer);
    if (c.answer == "RemoteMcpConnected") kept.push_back(&c);
  }
  // the streamable server was asked to start a session
  bool initialised = false;
  for (const auto& r : mcp.requests())
    initialised |= r.path == "/mcp" && r.body.find(R"("method":"initialize")") != std::string::npos;
  EXPECT_TRUE(initialised);
  const auto listed = call("ListRemoteMcpServers");
  const auto* servers = listed.get_if<protocol::RemoteMcpServersData>();
  ASSERT_NE(servers, nullptr) << answer(listed);
  ASSERT_EQ(servers->servers.size(), kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(servers->servers[i].status, "connected");
    EXPECT_EQ(servers->servers[i].authenticated, kept[i]->authenticated) << servers->servers[i].name;
  }
}

TEST(ToldAsIsCommand, AFailedCommandReachesTheModelAsAFailureWithItsStatus) {
  // the orchestrator hands the work to an agent, which runs one command
  // that fails in silence and then says what the tool answered
  HttpServer api;
  std::mutex mutex;
  std::string result;
  api.route("POST", "/v1/messages", [&](const testkit::HttpRequest& r) {
    auto body = json::parse(r.body);
    if (!body) return HttpResponse::json(400, R"({"error":"unreadable body"})");
    const json::Value* system = body->find("system");
    const bool orchestrator =
        system && system->is_string() && system->as_string().find("You are the Orchestrator") != std::string::npos;
    const std::string said = testkit::last_tool_result(*body);
    if (!orchestrator) {
      if (said.empty())
        return testkit::anthropic_message(
            testkit::anthropic_tool_use("tu-run", "execute_command", R"({"command":"false"})"), "tool_use");
      std::lock_guard lock(mutex);
      result = said;
      return testkit::anthropic_text("Seen.");
    }
    if (const auto at = said.find("- ID: "); at != std::string::npos) {
      const std::string task = said.substr(at + 6, said.find('\n', at) - at - 6);
      return testkit::anthropic_message(
          testkit::anthropic_tool_use("tu-spawn", "spawn_agent", R"({"task_id":")" + task + R"("})"), "tool_use");
    }
    if (!said.empty()) return testkit::anthropic_text("Handed over.");
    return testkit::anthropic_message(
        testkit::anthropic_tool_use("tu-create", "task_create", R"({"title":"Run false","description":"run it"})"),
        "tool_use");
  });
  testkit::TempDir project;
  auto d = testkit::Daemon::with_home_files(
      {{".corvanta/providers.json",
        R"({"active_provider":"anthropic-api","providers":{"anthropic-api":{"type":"anthropic-api",)"
        R"("name":"Anthropic API","api_key":"sk-ant-test","model":"claude-sonnet-4-5"}}})"},
       {".corvanta/project_registry.json",
        R"({"version":"1.0.0","projects":{"p1":{"id":"p1","name":"P","path":")" + project.path().string() +
            R"(","created_at":"2026-01-01T00:00:00Z","last_opened":"2026-01-01T00:00:00Z"}}})"}},
      testkit::Daemon::Options{{}, {{"ANTHROPIC_BASE_URL", api.url()}, {"ANTHROPIC_API_KEY", "sk-ant-test"}}});
  auto ws = d->authenticated();
  d->request(*ws, "sub", "Subscribe", R"({"channels":[{"channel":"Session","id":"s1"},{"channel":"System"}]})");
  ASSERT_EQ(answer(response(d->request(*ws, "mode", "SetAutonomyMode", R"({"mode":"FullAuto"})"))),
            "AutonomyModeResult");
  ASSERT_EQ(answer(response(
                d->request(*ws, "m", "SendChatMessage", R"({"session_id":"s1","content":"run false","role":"user"})"))),
            "Ok Message received");
  bool completed = false, agent_done = false;
  while (!completed || !agent_done) {
    auto m = d->next_event(*ws);
    ASSERT_TRUE(m) << d->program().output();
    const auto& e = std::get<protocol::WsEvent>(m->payload);
    if (e.kind == protocol::EventKind::ChatMessageComplete) completed = true;
    if (e.kind == protocol::EventKind::AgentReportComplete) agent_done = true;
  }
  std::lock_guard lock(mutex);
  EXPECT_NE(result.find("Command failed: exit status 1"), std::string::npos) << result;
}

}  // namespace
}  // namespace corvanta::daemon::handlers::testing
