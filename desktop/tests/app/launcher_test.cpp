/*
 * Checks the helpers around the local daemon: choosing its port, quoting its log, reading its
 * token, asking for its health and telling it to shut down. Environment variables, a temporary
 * home and a small HTTP server take the place of the real surroundings. The health tests separate
 * three outcomes: a JSON answer gives a status even when its fields are unusable, a refused
 * connection gives a status that is not alive, and an HTTP error or unreadable body throws.
 */
#include "app/launcher.h"

#include <gtest/gtest.h>

#include <fstream>

#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::desktop::app {
namespace {

using testkit::HttpResponse;
using testkit::ScopedEnv;

// The whole text has to be a number, with a leading plus allowed: "+8080" is 8080 and "000080" is
// 80, but a blank on either side gives the default 63210, and so does 70000, which does not fit 16
// bits. The highest port returned is 65534, so 65535 is lowered by one. Zero is kept.
TEST(Launcher, PortFromTheEnvironment) {
  const std::pair<std::optional<std::string>, std::uint16_t> cases[] = {
      {std::nullopt, 63210}, {"", 63210},      {"abc", 63210},  {"-1", 63210},    {"+", 63210},
      {" 8080", 63210},      {"70000", 63210}, {"+8080", 8080}, {"65535", 65534}, {"0", 0},
      {"65534", 65534},      {"8080 ", 63210}, {"000080", 80},
  };
  for (const auto& [value, want] : cases) {
    // An empty optional unsets the variable. The rows work in one process because daemon_port()
    // reads the environment anew on each call.
    ScopedEnv env("CORVANTA_DAEMON_PORT", value);
    EXPECT_EQ(daemon_port(), want) << value.value_or("(unset)");
  }
}

TEST(Launcher, LogTailQuotesTheLastTwentyLines) {
  testkit::TempDir dir;
  const auto log = dir / "daemon.log";
  struct Case {
    std::string content;
    std::string want;
  };
  std::string thirty;
  std::string last_twenty;
  for (int i = 1; i <= 30; ++i) {
    thirty += "line " + std::to_string(i) + "\r\n";
    if (i >= 11) last_twenty += (i > 11 ? "\n" : "") + std::string("line ") + std::to_string(i);
  }
  // A final line feed ends a line and does not start another, so "a\n\n" is the two lines "a" and
  // "", joined as "a\n". A single byte that is not valid UTF-8 makes the whole tail empty.
  const Case cases[] = {
      {thirty, last_twenty}, {"", ""}, {"a\nb", "a\nb"}, {"a\n\n", "a\n"}, {"bad \xff utf-8\n", ""},
  };
  for (const auto& c : cases) {
    std::ofstream(log, std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(log_tail(log), c.want);
  }
  EXPECT_EQ(log_tail(dir / "missing.log"), "");
}

TEST(Launcher, TokenTrimmedOrNamedMissing) {
  testkit::TempDir home;
  ScopedEnv env("HOME", home.path().string());
  const auto file = home / ".corvanta" / "daemon.token";
  // The lambda turns the exception into its text. If nothing is thrown it returns an empty string,
  // which fails the comparison.
  EXPECT_EQ(([] {
              try {
                read_daemon_token();
                return std::string();
              } catch (const std::exception& e) {
                return std::string(e.what());
              }
            }()),
            "No daemon token found at " + file.string());
  std::filesystem::create_directories(file.parent_path());
  // The no-break space U+00A0 is trimmed along with the ASCII blanks. The stream is a temporary,
  // so the file is flushed and closed before the token is read. A file with nothing but blanks
  // counts as having no token and throws.
  std::ofstream(file) << " \u00a0tok123\n";
  EXPECT_EQ(read_daemon_token(), "tok123");
  std::ofstream(file, std::ios::trunc) << " \n\t";
  EXPECT_THROW(read_daemon_token(), std::runtime_error);
}

TEST(Launcher, StatusFromTheHealthAnswer) {
  testkit::HttpServer server;
  struct Case {
    HttpResponse answer;
    std::string want;  // the status's JSON, or the error text
  };
  // A field that is absent or of the wrong kind falls back to false or null without failing the
  // call: -1 and 1.5 are no uptime, and "yesterday" is no start time. Even [1] yields a full set
  // of defaults, because it is valid JSON. Unknown fields such as sessions_active are dropped.
  const Case cases[] = {
      {HttpResponse::json(200, R"({"alive":true,"ready":true,"version":"0.3.4","sessions_active":0,"uptime_secs":7})"),
       R"({"alive":true,"ready":true,"version":"0.3.4","uptime_secs":7,"started_at":null})"},
      {HttpResponse::json(200, R"({"alive":true,"started_at":"2026-03-01T14:05:09Z","uptime_secs":7})"),
       R"({"alive":true,"ready":false,"version":null,"uptime_secs":7,"started_at":"2026-03-01T14:05:09Z"})"},
      {HttpResponse::json(200, R"({"alive":"yes","uptime_secs":-1,"started_at":"yesterday"})"),
       R"({"alive":false,"ready":false,"version":null,"uptime_secs":null,"started_at":null})"},
      {HttpResponse::json(200, R"({"uptime_secs":1.5,"started_at":7})"),
       R"({"alive":false,"ready":false,"version":null,"uptime_secs":null,"started_at":null})"},
      {HttpResponse::json(200, R"([1])"),
       R"({"alive":false,"ready":false,"version":null,"uptime_secs":null,"started_at":null})"},
      {HttpResponse::text(503, "down"), "Daemon unhealthy: HTTP 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    server.route("GET", "/health", c.answer);
    std::string got;
    try {
      got = daemon_status_json(daemon_status(server.port()));
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want);
  }
  server.route("GET", "/health", HttpResponse::json(200, "{oops"));
  try {
    daemon_status(server.port());
    ADD_FAILURE() << "an unreadable body must fail";
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Failed to parse health response: ")) << e.what();
  }
}

TEST(Launcher, NothingListeningIsNotAlive) {
  std::uint16_t port;
  {
    // The server is created just to learn a port number and is destroyed at the end of the block,
    // so the request below finds nobody listening there.
    testkit::HttpServer gone;
    port = gone.port();
  }
  EXPECT_EQ(daemon_status_json(daemon_status(port)),
            R"({"alive":false,"ready":false,"version":null,"uptime_secs":null,"started_at":null})");
}

TEST(Launcher, ShutdownSendsTheBearerOnlyWithAToken) {
  testkit::HttpServer server;
  server.route("POST", "/shutdown", HttpResponse::text(200, "Shutting down"));
  request_shutdown(server.port(), "tok");
  request_shutdown(server.port(), "");
  // The wait has to be an ASSERT, since the lines below index two requests that would otherwise
  // not be there. An empty token must leave the header out altogether, not send a bare "Bearer".
  ASSERT_TRUE(server.wait_for_requests(2));
  auto reqs = server.requests();
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(reqs[1].header("authorization"), std::nullopt);
}

}  // namespace
}  // namespace corvanta::desktop::app
