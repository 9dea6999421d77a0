// The sandbox client against a local stand-in of the cloud sandbox service:
// what each answer becomes, what reaches the service, and the sandbox id as
// one path segment.

#include <gtest/gtest.h>

#include <cstdlib>

#include "corvanta/cloud_client/cloud_client.h"
#include "corvanta/testkit/http_server.h"

namespace corvanta::cloud_client {
namespace {

using testkit::HttpRequest;
using testkit::HttpResponse;
using testkit::HttpServer;

// The text of the error an operation throws, or "" when it succeeds.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const CloudClientError& e) {
    return e.what();
  }
  return "";
}

TEST(CloudClient, StatusAnswers) {
  struct Case {
    unsigned status;
    const char* body;
    const char* error;  // "" when it succeeds; a prefix otherwise
    double cost = 0;
    std::uint64_t minutes = 0;
    const char* created = "";
  };
  const Case cases[] = {
      {200,
       R"({"success":true,"data":{"sandboxId":"s","status":"running","costUsd":3,"computeMinutes":7,"createdAt":"t"}})",
       "", 3.0, 7, "t"},
      {500, R"({"success":true,"data":{"sandboxId":"s","status":"running","costUsd":0.5,"computeMinutes":0}})", "", 0.5,
       0, ""},
      {200, R"({"success":true,"data":null})", "API error: unknown error"},
      {200, R"({"success":true})", "API error: unknown error"},
      {200, R"({"success":true,"data":null,"error":"busy"})", "API error: busy"},
      {200,
       R"({"success":false,"error":"quota","data":{"sandboxId":"s","status":"running","costUsd":1,"computeMinutes":1}})",
       "API error: quota"},
      {200, R"({"success":false,"error":null})", "API error: unknown error"},
      {200, R"({"success":"true","data":{}})", "HTTP request failed: "},
      {200, R"({"data":{}})", "HTTP request failed: "},
      {200, R"({"success":true,"success":true,"data":{}})", "HTTP request failed: "},
      {200, "<html><body>hi</body></html>", "HTTP request failed: "},
      {200, R"({"success":true} x)", "HTTP request failed: "},
      {200, R"({"success":true,"data":{"sandboxId":"s","status":"r","costUsd":1,"computeMinutes":12.5}})",
       "HTTP request failed: "},
      {200, R"({"success":true,"data":{"sandboxId":"s","status":"r","costUsd":1,"computeMinutes":-1}})",
       "HTTP request failed: "},
      {200, R"({"success":true,"data":{"sandboxId":"s","status":"r","costUsd":1,"computeMinutes":1e2}})",
       "HTTP request failed: "},
      {200, R"({"success":true,"data":{"sandboxId":"s","status":"r","costUsd":1,"computeMinutes":1,"createdAt":null}})",
       "HTTP request failed: "},
      {200, R"({"success":true,"data":{"status":"r","costUsd":1,"computeMinutes":1}})", "HTTP request failed: "},
  };
  HttpServer server;
  for (const auto& c : cases) {
    server.route("GET", "/api/cloud/sandbox/s/status", HttpResponse::json(c.status, c.body));
    const auto client = new_cloud_client("tok", server.url());
    SandboxStatusResponse answer;
    const std::string error = error_of([&] { answer = client.get_sandbox_status("s"); });
    if (std::string(c.error).empty()) {
      EXPECT_EQ(error, "") << c.body;
      EXPECT_EQ(answer.sandbox_id, "s");
      EXPECT_EQ(answer.cost_usd, c.cost) << c.body;
      EXPECT_EQ(answer.compute_minutes, c.minutes) << c.body;
      EXPECT_EQ(answer.created_at, c.created) << c.body;
    } else {
      EXPECT_TRUE(error.starts_with(c.error)) << c.body << " gave " << error;
      // an HTTP failure goes on to say why; an API error is the whole text
      if (error.starts_with("HTTP")) {
        EXPECT_GT(error.size(), std::string(c.error).size());
      } else {
        EXPECT_EQ(error, c.error);
      }
    }
  }
  // an answer that never ends is cut off, not read into memory whole
  server.route("GET", "/api/cloud/sandbox/s/status", HttpResponse::json(200, std::string((16u << 20) + 1, ' ')));
  EXPECT_EQ(error_of([&] { new_cloud_client("tok", server.url()).get_sandbox_status("s"); }),
            "HTTP request failed: response body larger than 16777216 bytes");
}

TEST(CloudClient, EachOperationSendsItsRequest) {
  HttpServer server;
  server.route(
      "POST", "/api/cloud/sandbox/create",
      HttpResponse::json(
          200, R"({"success":true,"data":{"sandboxId":"sb","relayUrl":"ws://r","vpsId":"v","status":"creating"}})"));
  server.route("DELETE", "/api/cloud/sandbox/sb",
               HttpResponse::json(200, R"({"success":true,"data":{"sandboxId":"sb","status":"stopped"}})"));
  server.route("POST", "/api/cloud/sandbox/sb/pause",
               HttpResponse::json(200, R"({"success":true,"data":{"sandboxId":"sb","status":"paused"}})"));
  server.route("POST", "/api/cloud/sandbox/sb/resume",
               HttpResponse::json(200, R"({"success":true,"data":{"sandboxId":"sb","status":"running"}})"));
  const auto client = new_cloud_client(" x", server.url());

  const auto created = client.create_sandbox("bot \"1\"", "https://git/r", "", "large");
  EXPECT_EQ(created.relay_url, "ws://r");
  EXPECT_EQ(created.vps_id, "v");
  EXPECT_EQ(client.stop_sandbox("sb").status, "stopped");
  EXPECT_EQ(client.pause_sandbox("sb").status, "paused");
  EXPECT_EQ(client.resume_sandbox("sb").relay_url, std::nullopt);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].body, R"({"projectName":"bot \"1\"","repoUrl":"https://git/r","branch":"","vmSize":"large"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  for (const auto& r : requests) EXPECT_EQ(r.header("Authorization"), "Bearer  x") << r.method << " " << r.target;
  for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].body, "");
}

TEST(CloudClient, SandboxIdIsOnePathSegment) {
  struct Case {
    const char* id;
    const char* target;
  };
  const Case cases[] = {
      {"a/../b?c#d", "/api/cloud/sandbox/a%2F..%2Fb%3Fc%23d/pause"},
      {"..", "/api/cloud/sandbox/%2E%2E/pause"},
      {".", "/api/cloud/sandbox/%2E/pause"},
      {"a b", "/api/cloud/sandbox/a%20b/pause"},
      {"100%", "/api/cloud/sandbox/100%25/pause"},
  };
  HttpServer server;
  server.route_prefix("", "/", [](const HttpRequest&) {
    return HttpResponse::json(200, R"({"success":true,"data":{"sandboxId":"x","status":"paused"}})");
  });
  const auto client = new_cloud_client("tok", server.url());
  for (const auto& c : cases) {
    client.pause_sandbox(c.id);
    EXPECT_EQ(server.requests().back().target, c.target) << c.id;
  }
}

TEST(CloudClient, MakingTheClient) {
  EXPECT_EQ(error_of([] { new_cloud_client(""); }), "Missing auth token");
  EXPECT_EQ(error_of([] { new_cloud_client("", "http://127.0.0.1:1"); }), "Missing auth token");
  // a closed port: the transport's own words after the prefix
  const std::string refused = error_of([] { new_cloud_client("t", "http://127.0.0.1:1").stop_sandbox("s"); });
  EXPECT_TRUE(refused.starts_with("HTTP request failed: ")) << refused;
}

TEST(CloudClient, BaseAddressSetting) {
  HttpServer server;
  server.route("GET", "/api/cloud/sandbox/s/status",
               HttpResponse::json(
                   200, R"({"success":true,"data":{"sandboxId":"s","status":"r","costUsd":1,"computeMinutes":1}})"));
  struct Case {
    std::string value;
    std::string error;
  };
  const Case cases[] = {
      {server.url(), ""},
      {server.url() + "/", ""},
      {server.url() + "/api",
       "HTTP request failed: Invalid CORVANTA_CLOUD_SANDBOX_URL: " + server.url() + "/api is not an origin"},
      {"ftp://127.0.0.1", "HTTP request failed: Invalid CORVANTA_CLOUD_SANDBOX_URL: ftp://127.0.0.1 is not an origin"},
  };
  for (const auto& c : cases) {
    ::setenv(kSandboxUrlVariable, c.value.c_str(), 1);
    EXPECT_EQ(error_of([] { new_cloud_client("t").get_sandbox_status("s"); }), c.error) << c.value;
  }
  ::unsetenv(kSandboxUrlVariable);
  EXPECT_EQ(new_cloud_client("t").base_url(), kDefaultSandboxUrl);
}

}  // namespace
}  // namespace corvanta::cloud_client
