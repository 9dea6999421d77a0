// Secrets a client sends in the wrong shape, through the real daemon and a
// real WebSocket: the connection answers that the request does not read
// and logs why, and neither its log nor any file under its HOME holds the
// secret, whatever JSON type carried it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "corvanta/protocol/core.h"
#include "corvanta/testkit/daemon.h"

using corvanta::testkit::Daemon;
using corvanta::testkit::WsClient;
namespace protocol = corvanta::protocol;

namespace {

namespace fs = std::filesystem;

constexpr const char* kSecret = "777777777";

// The files below `home` whose bytes hold `needle`.
std::vector<std::string> files_holding(const fs::path& home, const std::string& needle) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(home)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(needle) != std::string::npos) found.push_back(e.path().string());
  }
  return found;
}

TEST(SecretFieldsDaemon, NoReadingErrorQuotesASecret) {
  Daemon d;
  auto ws = d.authenticated();
  struct Case {
    const char* kind;
    std::string data;
    // the reading error the connection logs, the secret left out
    const char* reader_text;
  };
  const std::string s = kSecret;
  const Case cases[] = {
      {"StoreBotSecret", R"({"project_id":"p","key":"k","value":)" + s + "}", "invalid type: integer, expected a string"},
      {"RotateBotSecret", R"({"project_id":"p","key":"k","new_value":-)" + s + "}",
       "invalid type: integer, expected a string"},
      {"EnableSync", R"({"passphrase":)" + s + ".5}", "invalid type: floating point, expected a string"},
      {"SetSyncPassphrase", R"({"passphrase":)" + s + "}", "invalid type: integer, expected a string"},
      {"SetGatewayToken", R"({"token":)" + s + "}", "invalid type: integer, expected a string"},
      {"ValidateDeployToken", R"({"platform":"vercel","token":)" + s + "}", "invalid type: integer, expected a string"},
      {"DeployProject", R"({"platform":"vercel","config":{"project_path":"/p","token":)" + s + R"(,"project_name":"n"}})",
       "invalid type: integer, expected a string"},
      {"DeployProject", R"({"platform":"vercel","config":["/p",)" + s + R"(,"n"]})",
       "invalid type: integer, expected a string"},
      {"VaultSet", R"({"scope":"global","name":"n","value":)" + s + R"(,"metadata":null})",
       "invalid type: integer, expected a string"},
      {"ConfigureSearchProvider", R"({"provider":"brave","api_key":)" + s + R"(,"enabled":true})",
       "invalid type: integer, expected a string"},
      {"RegisterNode", R"({"name":"n","address":"a","token":)" + s + "}", "invalid type: integer, expected a string"},
      // the secret as the whole data of a request that carries one
      {"SetGatewayToken", "\"" + s + "\"", "invalid type: string, expected struct variant WsRequest::SetGatewayToken"},
      {"ValidateDeployToken", s, "invalid type: integer, expected struct variant WsRequest::ValidateDeployToken"},
      // a name that is no secret is still quoted
      {"StoreBotSecret", R"({"project_id":"p","key":1234,"value":"v"})",
       "invalid type: integer `1234`, expected a string"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    const auto answer = d.request(*ws, "s-" + std::to_string(n++), c.kind, c.data);
    const auto* e = std::get<protocol::WsResponse>(answer.payload).get_if<protocol::ErrorData>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 501u);
    EXPECT_EQ(e->message, std::string("Unknown request kind: ") + c.kind);
    const std::string line = std::string("Unknown request kind '") + c.kind + "': " + c.reader_text;
    EXPECT_TRUE(d.program().wait_for_line(line, Daemon::kWait)) << d.program().output();
  }
  // the first message of a connection, read before it is signed in
  WsClient first(d.port());
  first.send_text(corvanta::testkit::ws_request("a", "Authenticate", R"({"token":)" + s + "}"));
  EXPECT_TRUE(d.program().wait_for_line(
      [](std::string_view l) {
        return l.find("Connection error from") != std::string_view::npos &&
               l.find("invalid type: integer, expected a string") != std::string_view::npos;
      },
      Daemon::kWait))
      << d.program().output();
  // the connection still serves, and its log says nothing more of the secrets
  EXPECT_EQ(std::get<protocol::WsResponse>(d.request(*ws, "ping", "Ping").payload).kind, protocol::ResponseKind::Pong);
  const std::string log = d.program().output();
  EXPECT_EQ(log.find(kSecret), std::string::npos) << log;
  EXPECT_EQ(files_holding(d.home().path(), kSecret), std::vector<std::string>{});
}

}  // namespace
