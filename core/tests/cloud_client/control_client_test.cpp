// The control service's client against a stand-in service on 127.0.0.1:
// the request it sends, the answer forms it reads and the texts of its
// failures.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "corvanta/cloud_client/control_client.h"
#include "corvanta/json/parse.h"
#include "corvanta/testkit/http_server.h"

namespace corvanta::cloud_client {
namespace {

using testkit::HttpResponse;

json::Value parsed(std::string_view text) { return *json::parse(text); }

const char* kAnswer = R"({"id":"wf_1","userId":"u","name":"Flow","mode":"active","webhookSlug":"slug-1"})";

TEST(ControlClient, SendsOnePostWithTheTrimmedNameAndSortedPayload) {
  testkit::HttpServer service;
  service.route("POST", "/api/workflows", HttpResponse::json(200, kAnswer));
  const auto client = ControlClient::make("tok", service.url() + "///");
  EXPECT_EQ(client.base_url(), service.url());
  const auto payload = parsed(R"({"name":" Flow ","nodes":[{"z":1,"a":2}],"edges":[],"b":true})");
  const auto answer = client.create_workflow("Flow", payload, "active", std::string(" sb-1 "));
  EXPECT_EQ(answer.id, "wf_1");
  EXPECT_EQ(answer.webhook_slug, "slug-1");

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"name":"Flow","payload":{"b":true,"edges":[],"name":" Flow ","nodes":[{"a":2,"z":1}]},)"
                              R"("mode":"active","sandboxId":"sb-1"})");
}

TEST(ControlClient, LeavesOutABlankSandboxAndRefusesAnEmptyToken) {
  testkit::HttpServer service;
  service.route("POST", "/api/workflows", HttpResponse::json(201, kAnswer));
  const auto payload = parsed(R"({"name":"F","nodes":[],"edges":[]})");
  for (const std::optional<std::string>& sandbox : {std::optional<std::string>(), std::optional<std::string>(" \t")}) {
    ControlClient::make("tok", service.url()).create_workflow("F", payload, "manual", sandbox);
    EXPECT_EQ(service.requests().back().body,
              R"({"name":"F","payload":{"edges":[],"name":"F","nodes":[]},"mode":"manual"})");
  }
  try {
    ControlClient::make("", service.url());
    FAIL() << "an empty token was taken";
  } catch (const ControlError& e) {
    EXPECT_EQ(e.kind(), ControlError::Kind::NotAuthenticated);
  }
}

TEST(ControlClient, ReadsTheAnswerFormsAndNamesEachFailure) {
  struct Case {
    unsigned status;
    std::string body;
    std::string expected;  // "id slug", or the error's text
  };
  const Case cases[] = {
      {201, R"({"id":"wf","name":"n","mode":"manual","webhookSlug":null})", "wf -"},
      {200, R"({"id":"","name":"n","mode":"manual"})", " -"},
      {200, R"(["wf","u","n","active",3,null,"s",1,2])", "wf s"},
      {200, R"(["wf","u","n","active"])", "wf -"},
      {200, R"(["wf","u","n"])", "Http error decoding response body"},
      {200, R"(["wf","u","n","active",3,null,"s",1,2,3])", "Http error decoding response body"},
      {200, R"({"id":"wf","name":"n"})", "Http error decoding response body"},
      {200, R"({"id":"wf","name":"n","mode":"m","version":-1})", "Http error decoding response body"},
      {200, R"({"id":"wf","name":"n","mode":"m","createdAt":1.5})", "Http error decoding response body"},
      {200, R"({"id":"wf","name":"n","mode":"m","createdAt":9223372036854775808})", "Http error decoding response body"},
      {200, R"({"id":"wf","id":"x","name":"n","mode":"m"})", "Http error decoding response body"},
      {200, R"({"id":"wf","name":"n","mode":"m"} x)", "Http error decoding response body"},
      {500, "database down", "Api control create_workflow failed (500): database down"},
      {409, "", "Api control create_workflow failed (409): "},
  };
  const auto payload = parsed(R"({"name":"n","nodes":[],"edges":[]})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    testkit::HttpServer service;
    service.route("POST", "/api/workflows", HttpResponse::text(c.status, c.body));
    std::string got;
    try {
      const auto a = ControlClient::make("tok", service.url()).create_workflow("n", payload, "manual", std::nullopt);
      got = a.id + " " + a.webhook_slug.value_or("-");
    } catch (const ControlError& e) {
      got = std::string(e.kind() == ControlError::Kind::Http ? "Http " : "Api ") + e.what();
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(ControlClient, AStalledServiceEndsAtTheLimitWithoutTheAddressCredentials) {
  testkit::HttpServer service;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  service.route("POST", "/api/workflows", [&](const testkit::HttpRequest&) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
    return HttpResponse::json(200, kAnswer);
  });
  const std::string host = service.url().substr(std::string("http://").size());
  const auto client = ControlClient::make("tok", "http://user:secret@" + host, std::chrono::milliseconds(300));
  std::string got;
  try {
    client.create_workflow("n", parsed(R"({"name":"n","nodes":[],"edges":[]})"), "manual", std::nullopt);
  } catch (const ControlError& e) {
    got = e.what();
  }
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  EXPECT_EQ(got, "error sending request for url (http://" + host + "/api/workflows)");
}

}  // namespace
}  // namespace corvanta::cloud_client
