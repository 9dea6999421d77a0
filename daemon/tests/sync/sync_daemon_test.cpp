// Cloud sync, remote MCP servers and gateway usage through the real daemon,
// with the sync service at a local server and real SQLite behind it.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "../handlers/daemon_fixture.h"
#include "corvanta/crypto/crypto.h"
#include "corvanta/crypto/sealing.h"
#include "corvanta/database/state_database.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/protocol/comms.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::daemon::sync {
namespace {
using handlers::testing::answer;
using handlers::testing::DaemonTest;
using protocol::ResponseKind;
using testkit::Daemon;
using testkit::HttpRequest;
using testkit::HttpResponse;
using testkit::HttpServer;

// Argon2id of "correct horse battery" with the sync salt (Python's
// cryptography package).
constexpr const char* kKeyHex = "0932bdaae53ec0bfe0ff8c38e28ab064f72975f561238b680517d034a31f40d4";

std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

class SyncDaemon : public DaemonTest {
 protected:
  testkit::TempDir data;
  testkit::TempDir project;

  Daemon::Options options(const std::string& sync_url, const std::string& token = "user-token") {
    return Daemon::Options{{"--data-dir", data.path().string()},
                           {{"CORVANTA_SYNC_URL", sync_url},
                            {"CORVANTA_GATEWAY_TOKEN", token},
                            {"CORVANTA_SYNC_TIMEOUT_SECS", "2"},
                            {"CORVANTA_AUTH_URL", "https://signin.test"},
                            {"XDG_CONFIG_HOME", ""}}};
  }
  protocol::SyncStatusData status() {
    const auto r = call("GetSyncStatus");
    const auto* s = protocol::record_of<ResponseKind::SyncStatus>(r);
    EXPECT_NE(s, nullptr) << answer(r);
    return s ? *s : protocol::SyncStatusData{};
  }
};

TEST_F(SyncDaemon, APushSealsTheSessionsAndTheStatusFollowsTheService) {
  HttpServer service;
  unsigned push_status = 200;
  service.route("POST", "/api/sync/push",
                [&](const HttpRequest&) { return HttpResponse::text(push_status, push_status == 200 ? "{}" : "down"); });
  service.route("GET", "/api/sync/devices", HttpResponse::json(200, R"({"devices":[{},{},{}]})"));
  service.route("POST", "/api/sync/resolve", [](const HttpRequest& r) {
    if (r.body.find("\"gone\"") != std::string::npos) return HttpResponse::text(404, "nope");
    return HttpResponse::text(204, "");
  });
  service.route("GET", "/api/sync/conflicts",
                HttpResponse::json(200, R"({"conflicts":[["c1","session","s","l","r","t"]],"x":1})"));
  use(std::make_unique<Daemon>(options(service.url())));
  ASSERT_EQ(answer(call("CreateSession", R"({"project_id":")" + project.path().string() + R"(","config":{}})")),
            "SessionCreated");

  EXPECT_EQ(answer(call("TriggerSync")), "500 Sync snapshot build failed: Sync disabled");
  EXPECT_EQ(service.request_count(), 0u);
  const auto enabled = call("EnableSync", R"({"passphrase":"correct horse battery"})");
  ASSERT_EQ(answer(enabled), "SyncEnabled");
  const std::string device = protocol::record_of<ResponseKind::SyncEnabled>(enabled)->device_id;
  ASSERT_EQ(answer(call("TriggerSync")), "SyncTriggered");

  ASSERT_EQ(service.request_count(), 2u);
  const HttpRequest push = service.requests()[0];
  EXPECT_EQ(push.header("Authorization"), "Bearer user-token");
  auto body = json::parse(push.body);
  ASSERT_TRUE(body);
  ASSERT_EQ(body->as_object().size(), 3u);
  EXPECT_EQ(body->as_object()[0].name, "device_id");
  EXPECT_EQ(body->find("device_id")->as_string(), device);
  const auto raw = crypto::base64_decode(body->find("encrypted_data")->as_string());
  ASSERT_TRUE(raw);
  const auto plain = crypto::aes256_gcm_open(from_hex(kKeyHex), raw->substr(0, 12), raw->substr(12));
  ASSERT_TRUE(plain);
  EXPECT_EQ(crypto::to_hex(crypto::sha256(*plain)), body->find("version_hash")->as_string());
  auto snapshot = json::parse(*plain);
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->find("sessions")->as_array().size(), 1u);
  const json::Value& session = snapshot->find("sessions")->as_array()[0];
  EXPECT_EQ(json::to_string(*session.find("title")), "null");
  EXPECT_EQ(json::to_string(*session.find("model")), R"("")");

  auto s = status();
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.device_count, 3u);
  EXPECT_EQ(s.pending_changes, 0u);
  EXPECT_EQ(s.sync_state, "idle");
  EXPECT_TRUE(s.last_synced.has_value());

  push_status = 500;
  EXPECT_EQ(answer(call("TriggerSync")),
            "500 Sync push failed: Network error: Push failed (500 Internal Server Error): down");
  EXPECT_EQ(status().sync_state, R"(error("push failed (500 internal server error): down"))");

  const auto conflicts = call("GetSyncConflicts");
  ASSERT_EQ(answer(conflicts), "SyncConflicts");
  ASSERT_EQ(protocol::record_of<ResponseKind::SyncConflicts>(conflicts)->conflicts.size(), 1u);
  EXPECT_EQ(answer(call("ResolveSyncConflict", R"({"conflict_id":"c1","resolution":"local"})")), "SyncConflictResolved");
  EXPECT_EQ(answer(call("ResolveSyncConflict", R"({"conflict_id":"gone","resolution":"local"})")),
            "500 Failed to resolve conflict: Network error: Resolve conflict failed (404 Not Found): nope");

  EXPECT_EQ(answer(call("DisableSync")), "SyncDisabled");
  s = status();
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.sync_state, "idle");
  EXPECT_EQ(s.device_id, device);

  // the same device after a restart
  d_->program().kill();
  d_->restart();
  ws_ = d_->authenticated();
  EXPECT_EQ(status().device_id, device);
}

TEST_F(SyncDaemon, AHangingServiceOrNoTokenFailsThePushWithinTheLimit) {
  HttpServer service;
  auto hanging = service.stream("POST", "/api/sync/push");
  use(std::make_unique<Daemon>(options(service.url())));
  ASSERT_EQ(answer(call("EnableSync", R"({"passphrase":""})")), "SyncEnabled");
  const std::string a = answer(call("TriggerSync"));
  EXPECT_TRUE(a.starts_with("500 Sync push failed: Network error: ")) << a;
  EXPECT_TRUE(status().sync_state.starts_with("error(")) << status().sync_state;
  hanging->close();

  use(std::make_unique<Daemon>(options(service.url(), "")));
  ASSERT_EQ(answer(call("SetSyncPassphrase", R"({"passphrase":"p"})")), "Ok Passphrase set");
  EXPECT_FALSE(status().enabled);
  ASSERT_EQ(answer(call("EnableSync", R"({"passphrase":"p"})")), "SyncEnabled");
  EXPECT_EQ(answer(call("TriggerSync")), "500 Sync push failed: Network error: No auth token set");
  EXPECT_EQ(status().sync_state, R"(error("no auth token set"))");
  // no list is no answer: an empty one would read as "no conflicts"
  EXPECT_EQ(answer(call("GetSyncConflicts")), "500 Failed to fetch sync conflicts: Network error: No auth token set");
}

TEST_F(SyncDaemon, ASnapshotThatCannotReadTheConfigurationIsNotPushed) {
  HttpServer service;
  service.route("POST", "/api/sync/push", HttpResponse::json(200, "{}"));
  use(std::make_unique<Daemon>(options(service.url())));
  ASSERT_EQ(answer(call("EnableSync", R"({"passphrase":"p"})")), "SyncEnabled");
  // a partial snapshot would replace the whole cloud copy
  std::ofstream(d_->home().path() / ".corvanta/config.json") << "{";
  const std::string a = answer(call("TriggerSync"));
  EXPECT_TRUE(a.starts_with("500 Sync snapshot build failed: ")) << a;
  EXPECT_EQ(service.request_count(), 0u);
  EXPECT_EQ(status().sync_state, "idle");
}

TEST_F(SyncDaemon, ConcurrentRemoteMcpChangesAllSurviveARestart) {
  // a remote server that answers its transport's first exchange
  HttpServer mcp;
  mcp.route("GET", "/sse", HttpResponse{200, {{"Content-Type", "text/event-stream"}}, "event: endpoint\ndata: /m\n\n"});
  const std::string connect_data = R"(","url":")" + mcp.url() + R"(/sse","transport":"sse"})";
  use(std::make_unique<Daemon>(options("http://127.0.0.1:1")));
  std::vector<std::thread> clients;
  std::vector<std::unique_ptr<testkit::WsClient>> sockets;
  for (int c = 0; c < 4; ++c) sockets.push_back(d_->authenticated());
  for (int c = 0; c < 4; ++c) {
    // each client on its own thread and socket, reading its own answers
    clients.emplace_back([&, c] {
      testkit::WsClient& ws = *sockets[c];
      for (int i = 0; i < 10; ++i) {
        const std::string id = "m" + std::to_string(c) + "-" + std::to_string(i);
        ws.send_text(testkit::ws_request(id, "ConnectRemoteMcp", R"({"name":"s)" + std::to_string(c) + connect_data));
        for (;;) {
          const protocol::WsMessage m = testkit::read_ws_frame(ws.receive(Daemon::kWait));
          if (m.id != id) continue;
          EXPECT_EQ(std::get<protocol::WsResponse>(m.payload).kind, ResponseKind::RemoteMcpConnected);
          break;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  sockets.clear();
  d_->program().kill();
  d_->restart();
  ws_ = d_->authenticated();
  auto listed = call("ListRemoteMcpServers");
  const auto& servers = protocol::record_of<ResponseKind::RemoteMcpServers>(listed)->servers;
  ASSERT_EQ(servers.size(), 40u);
  const std::string id = servers[0].id;
  EXPECT_TRUE(id.starts_with("remote-") && id.size() == 43) << id;
  EXPECT_EQ(servers[0].auth_type, "none");
  EXPECT_TRUE(servers[0].authenticated);

  const auto url = call("AuthorizeMcpOAuth", R"({"server_id":")" + id + R"(","service":"git&hub#x"})");
  ASSERT_EQ(answer(url), "McpOAuthUrl");
  EXPECT_EQ(protocol::record_of<ResponseKind::McpOAuthUrl>(url)->auth_url,
            "https://signin.test/mcp/oauth?server=" + id + "&service=git%26hub%23x");
  EXPECT_EQ(answer(call("DisconnectRemoteMcp", R"({"server_id":"nope"})")), "404 Remote MCP server 'nope' not found");
  EXPECT_EQ(answer(call("DisconnectRemoteMcp", R"({"server_id":")" + id + R"("})")), "RemoteMcpDisconnected");
  listed = call("ListRemoteMcpServers");
  EXPECT_EQ(protocol::record_of<ResponseKind::RemoteMcpServers>(listed)->servers.size(), 39u);
}

TEST_F(SyncDaemon, AnUnreadableStoredListIsLeftAloneAndChangesAreRefused) {
  use(std::make_unique<Daemon>(options("http://127.0.0.1:1")));
  const std::filesystem::path db_file = d_->home().path() / ".config/corvanta/state.db";
  const std::string broken = R"([{"id":"remote-1","name":"n"}])";  // lacks the other fields
  ws_.reset();
  d_->program().kill();
  database::StateDatabase::open(db_file)->set_setting("remote_mcp_servers", broken);
  d_->restart();
  ws_ = d_->authenticated();

  // a list that cannot be read is told, never shown as no server
  const std::string listed = answer(call("ListRemoteMcpServers"));
  EXPECT_TRUE(listed.starts_with("500 Stored setting 'remote_mcp_servers' cannot be read: missing field `url`"))
      << listed;
  HttpServer mcp;
  mcp.route("GET", "/sse", HttpResponse{200, {{"Content-Type", "text/event-stream"}}, "event: endpoint\ndata: /m\n\n"});
  const std::string refused =
      answer(call("ConnectRemoteMcp", R"({"name":"n","url":")" + mcp.url() + R"(/sse","transport":"sse"})"));
  EXPECT_TRUE(refused.starts_with("500 Stored setting 'remote_mcp_servers' cannot be read: missing field `url`"))
      << refused;
  EXPECT_EQ(answer(call("DisconnectRemoteMcp", R"({"server_id":"remote-1"})")).substr(0, 4), "500 ");
  ws_.reset();
  d_->program().kill();
  EXPECT_EQ(database::StateDatabase::open(db_file)->get_setting("remote_mcp_servers"), broken);
}

TEST_F(SyncDaemon, UsageTotalsFollowTheTimeRange) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::ofstream(data / "cost_entries.json")
      << R"([{"id":"a","timestamp":100,"provider":"anthropic","model":"opus","project_id":"p","session_id":"s",)"
         R"("input_tokens":10,"output_tokens":5,"cached_tokens":7,"cost_usd":1.5},)"
         R"({"id":"b","timestamp":200,"provider":"openai","model":"gpt","project_id":"p","session_id":"s",)"
         R"("input_tokens":1,"output_tokens":2,"cached_tokens":0,"cost_usd":0.25},)"
         R"({"id":"c","timestamp":)"
      << now
      << R"(,"provider":"gateway","model":"opus","project_id":"p","session_id":"s",)"
         R"("input_tokens":100,"output_tokens":0,"cached_tokens":0,"cost_usd":2.0}])";
  use(std::make_unique<Daemon>(options("http://127.0.0.1:1")));
  const std::pair<std::string, std::string> cases[] = {
      {"all",
       R"({"entries":[{"cost_usd":0.25,"model_id":"gpt","provider":"openai"},{"cost_usd":3.5,"model_id":"opus","provider":"anthropic"}],)"
       R"("summary":{"total_cost":3.75,"total_requests":3,"total_tokens":118}})"},
      {"", R"("total_requests":3)"},
      {"last_7_days",
       R"({"entries":[{"cost_usd":2.0,"model_id":"opus","provider":"gateway"}],"summary":{"total_cost":2.0,"total_requests":1,"total_tokens":100}})"},
      {"100:+200", R"("total_requests":2)"},
      {"150:200", R"({"entries":[{"cost_usd":0.25,"model_id":"gpt","provider":"openai"}],)"},
      {"200:100", R"({"entries":[],"summary":{"total_cost":0.0,"total_requests":0,"total_tokens":0}})"},
      {"-1:200", R"("total_requests":3)"},
      {"nonsense", R"("total_requests":3)"},
  };
  for (const auto& [range, expected] : cases) {
    const auto r = call("GetGatewayUsage", R"({"time_range":")" + range + R"("})");
    const auto* usage = protocol::record_of<ResponseKind::GatewayUsageResult>(r);
    ASSERT_NE(usage, nullptr) << answer(r);
    json::Array entries(usage->entries.begin(), usage->entries.end());
    const std::string text =
        json::to_string(json::Value(json::Object{{"entries", json::Value(entries)}, {"summary", usage->summary}}));
    EXPECT_NE(text.find(expected), std::string::npos) << range << ": " << text;
  }
}

}  // namespace
}  // namespace corvanta::daemon::sync
