// The daemon program with its gateway at a local server: start-up lines,
// the token handed over by clients, and the gateway's requests over a real
// WebSocket connection.

#include <gtest/gtest.h>

#include <string>

#include "corvanta/protocol/core.h"
#include "corvanta/protocol/gateway.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/http_server.h"

namespace corvanta::daemon::gateway_requests {
namespace {

using protocol::ResponseKind;
using testkit::Daemon;
using testkit::HttpResponse;

protocol::WsResponse response_of(const protocol::WsMessage& m) { return std::get<protocol::WsResponse>(m.payload); }

const protocol::ErrorData* error_of(const protocol::WsResponse& r) {
  return protocol::record_of<ResponseKind::Error>(r);
}

const protocol::MessageData* ok_of(const protocol::WsResponse& r) { return protocol::record_of<ResponseKind::Ok>(r); }

// The daemon's output is read on a thread of its own: a line printed before
// an answer may still be on its way.
bool has_line(Daemon& d, const std::string& text) { return d.program().wait_for_line(text, Daemon::kWait).has_value(); }

bool printed(Daemon& d, const std::string& text) { return d.program().output().find(text) != std::string::npos; }

TEST(GatewayDaemon, StartsWithoutAKeyAndContactsNoServer) {
  testkit::HttpServer gateway;
  Daemon d({{}, {{"CORVANTA_GATEWAY_URL", gateway.url()}, {"CORVANTA_GATEWAY_TOKEN", ""}}});
  auto ws = d.authenticated();
  EXPECT_TRUE(has_line(d, "corvanta_daemon::gateway_client: GatewayClient: no CORVANTA_GATEWAY_TOKEN"))
      << d.program().output();
  EXPECT_FALSE(printed(d, "admin key loaded"));

  // no token anywhere: refused, and the gateway hears nothing
  auto r = response_of(d.request(*ws, "1", "SetGatewayToken", R"({"token":"planted"})"));
  ASSERT_NE(error_of(r), nullptr);
  EXPECT_EQ(error_of(r)->code, 401u);
  EXPECT_EQ(error_of(r)->message, "Must authenticate before setting gateway token");
  EXPECT_FALSE(error_of(r)->recoverable);
  r = response_of(d.request(*ws, "2", "CheckLiveBalance"));
  ASSERT_NE(error_of(r), nullptr);
  EXPECT_EQ(error_of(r)->message, "Failed to check Live AI balance: Not authenticated - call set_auth_token first");
  EXPECT_EQ(gateway.request_count(), 0u);

  // a client that signs in hands its token with GetLiveToken; it is used at
  // once and kept, so SetGatewayToken is accepted afterwards
  gateway.route("POST", "/v1/live/token", HttpResponse::json(200, R"({"session_id":"s1","token":"t1"})"));
  r = response_of(d.request(*ws, "3", "GetLiveToken", R"({"clerk_jwt":"clerk-1","persona":"coach"})"));
  const auto* live = protocol::record_of<ResponseKind::LiveTokenResult>(r);
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live->session_id, "s1");
  EXPECT_EQ(live->deposit_credits, 30u);
  ASSERT_EQ(gateway.request_count(), 1u);
  EXPECT_EQ(gateway.requests()[0].header("authorization"), "Bearer clerk-1");
  EXPECT_EQ(gateway.requests()[0].body, R"({"enable_vision":false,"persona":"coach","project_id":null})");

  r = response_of(d.request(*ws, "4", "SetGatewayToken", R"({"token":"user-2"})"));
  ASSERT_NE(ok_of(r), nullptr) << (error_of(r) ? error_of(r)->message : "");
  EXPECT_EQ(ok_of(r)->message, "Gateway token set");

  gateway.route("GET", "/v1/image/models", HttpResponse::json(200, R"({"models":[{"id":"flux"}]})"));
  r = response_of(d.request(*ws, "5", "ListImageModels"));
  ASSERT_NE(protocol::record_of<ResponseKind::ImageModelList>(r), nullptr);
  EXPECT_EQ(gateway.requests().back().header("authorization"), "Bearer user-2");

  // SendChatMessage stores its token before it is answered, whatever the answer
  // (a wish to skip the injection scan is logged and not honoured); a
  // message of another role is stored and acknowledged without a turn
  r = response_of(d.request(
      *ws, "6", "SendChatMessage",
      R"({"session_id":"c","content":"hi","role":"assistant","clerk_jwt":"clerk-3","skip_injection_scan":true})"));
  ASSERT_NE(ok_of(r), nullptr);
  EXPECT_TRUE(has_line(d, "SendChatMessage: clerk_jwt provided (len=7), storing"));
  EXPECT_TRUE(
      has_line(d, "SendChatMessage: client requested skip_injection_scan — ignoring, enforcement is server-side only"));
  gateway.route("POST", "/v1/image/generate", HttpResponse::json(200, R"({"generation_id":"g","image_data":"aQ=="})"));
  r = response_of(d.request(*ws, "7", "GenerateImage", R"({"model":"flux","prompt":"a fox","seed":0})"));
  const auto* image = protocol::record_of<ResponseKind::ImageGenerated>(r);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->model_id, "flux");
  EXPECT_EQ(image->width, 1024u);
  EXPECT_EQ(gateway.requests().back().header("authorization"), "Bearer clerk-3");
  EXPECT_EQ(gateway.requests().back().body, R"({"model":"flux","prompt":"a fox","seed":0})");

  // an empty clerk_jwt clears the user token rather than sending "Bearer "
  r = response_of(d.request(*ws, "8", "GetLiveToken", R"({"clerk_jwt":""})"));
  ASSERT_NE(error_of(r), nullptr);
  EXPECT_EQ(error_of(r)->code, 401u);
  // every member may be absent
  r = response_of(d.request(*ws, "9", "GetLiveToken", "{}"));
  ASSERT_NE(error_of(r), nullptr);
  EXPECT_EQ(error_of(r)->message, "Live AI couldn't verify your session. Please sign out and sign back in.");
  EXPECT_EQ(gateway.request_count(), 3u);
}

TEST(GatewayDaemon, TheAdministratorKeyIsLoggedByLengthOnly) {
  testkit::HttpServer gateway;
  const std::string key = "adm-" + std::string(60, 'z');
  Daemon d({{}, {{"CORVANTA_GATEWAY_URL", gateway.url()}, {"CORVANTA_GATEWAY_TOKEN", key}}});
  auto ws = d.authenticated();
  EXPECT_TRUE(has_line(d, "GatewayClient: admin key loaded from CORVANTA_GATEWAY_TOKEN (len=64)"))
      << d.program().output();

  gateway.route("POST", "/v1/live/session/a%2Fb/end", HttpResponse::json(409, R"({"error":"gone"})"));
  auto r = response_of(d.request(*ws, "1", "EndLiveSession", R"({"session_id":"a/b","duration_seconds":61})"));
  const auto* ended = protocol::record_of<ResponseKind::LiveSessionEnded>(r);
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(*ended, (protocol::LiveSessionEndedData{"a/b", 61, 0, 30, 0, 0.0}));
  EXPECT_EQ(gateway.requests().back().header("authorization"), "Bearer " + key);

  // the key reached the gateway, and went into no log line
  r = response_of(d.request(*ws, "2", "SetGatewayToken", R"({"token":"user"})"));
  ASSERT_NE(ok_of(r), nullptr);
  EXPECT_TRUE(has_line(d, "EndLiveSession: session a/b already closed (ok)"));
  EXPECT_FALSE(printed(d, key));
  EXPECT_EQ(gateway.request_count(), 1u);
}

}  // namespace
}  // namespace corvanta::daemon::gateway_requests
