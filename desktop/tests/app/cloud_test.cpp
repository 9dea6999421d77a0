/*
 * Tests the cloud commands against a local HTTP server that stands in for the service. Each test
 * builds a fixture with its own home folder, server and command harness, then checks the reply
 * text and what the server received. The sign-in token is a file in that home, written on request
 * so that the signed-out case can be tested first.
 */
#include "app/cloud.h"

#include <gtest/gtest.h>

#include "command_call.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::desktop::app {
namespace {

using testkit::HttpResponse;

// Member order matters: the server has to exist before its address goes into the environment
// variable, and destruction in reverse puts the variable back before the server stops.
struct CloudFixture {
  testkit::TestHome home;
  testkit::HttpServer service;
  testkit::ScopedEnv base{"CORVANTA_CLOUD_SANDBOX_URL", service.url()};
  CommandHarness h;
  // The file ends in a newline, yet the header checked below has none, so the reader has to trim
  // it.
  void write_token() { testkit::write_file(home.home() / ".corvanta" / "daemon.token", "tok-123\n"); }
};

TEST(Cloud, SandboxActionsReadTheEnvelope) {
  CloudFixture f;
  f.write_token();
  struct Case {
    unsigned status;
    std::string body;
    bool ok;
    std::string text;
  };
  // The body decides and not the HTTP status: a 500 with success true is a success. success must
  // be the boolean true, an error that is no string becomes "unknown error", and an empty error
  // string is kept. The first row also shows that keys come back sorted, a before z.
  const Case cases[] = {
      {500, R"({"success":true,"data":{"z":1,"a":[2]}})", true, R"({"a":[2],"z":1})"},
      {200, R"({"success":true})", true, "null"},
      {200, R"({"success":false,"error":"quota"})", false, "API error: quota"},
      {200, R"({"success":"true"})", false, "API error: unknown error"},
      {200, R"({"success":false,"error":42})", false, "API error: unknown error"},
      {200, R"({"success":false,"error":""})", false, "API error: "},
      {200, R"([1])", false, "API error: unknown error"},
      {200, R"("s")", false, "API error: unknown error"},
      {200, "1", false, "API error: unknown error"},
      {200, "", false, "Failed to parse response: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    // Registered again for each row, with the row captured by reference; that holds because call
    // waits for the reply before the loop moves on.
    f.service.route_prefix("", "/api/cloud/sandbox/",
                           [&](const testkit::HttpRequest&) { return HttpResponse::json(c.status, c.body); });
    Reply r = f.h.call("cloud_pause_instance", R"({"sandboxId":"sb-1"})");
    EXPECT_EQ(r.ok, c.ok) << c.body;
    EXPECT_EQ(r.text, c.text) << c.body;
  }
  f.service.route_prefix("", "/api/cloud/sandbox/", [](const testkit::HttpRequest&) {
    return HttpResponse::json(200, R"({"success":true,"data":"ok"})");
  });
  // The id a/b?c#d has to stay one path segment: "/" becomes %2F, "?" %3F and "#" %23. Unescaped,
  // they would split the path or start a query or a fragment.
  const std::pair<const char*, const char*> actions[] = {
      {"cloud_pause_instance", "POST /api/cloud/sandbox/a%2Fb%3Fc%23d/pause"},
      {"cloud_resume_instance", "POST /api/cloud/sandbox/a%2Fb%3Fc%23d/resume"},
      {"cloud_terminate_instance", "DELETE /api/cloud/sandbox/a%2Fb%3Fc%23d"}};
  for (const auto& [command, request] : actions) {
    // The count before the call is the index of the request it sends; at() throws if nothing was
    // sent.
    const std::size_t before = f.service.request_count();
    EXPECT_EQ(f.h.call(command, R"({"sandboxId":"a/b?c#d"})").text, "\"ok\"");
    auto sent = f.service.requests().at(before);
    EXPECT_EQ(sent.method + " " + sent.target, request);
    EXPECT_EQ(sent.header("Authorization"), "Bearer tok-123");
    EXPECT_EQ(sent.body, "");
  }
}

TEST(Cloud, RefusalsSendNothing) {
  CloudFixture f;
  const std::string no_token = "No auth token available — are you signed in? (No daemon token found at " +
                               (f.home.home() / ".corvanta" / "daemon.token").string() + ")";
  struct Case {
    const char* command;
    const char* args;
    std::string text;
  };
  // No token exists yet, so the rows also fix the order of checks: a blank or missing id and the
  // snapshot refusal are reported ahead of the missing token. The blank id holds a no-break space,
  // so trimming has to cover more than ASCII.
  const Case cases[] = {
      {"cloud_pause_instance", R"({"sandboxId":" \u00a0 "})", "sandbox_id must not be empty"},
      {"cloud_pause_instance", "{}",
       "invalid args `sandboxId` for command `cloud_pause_instance`: command cloud_pause_instance missing required key "
       "sandboxId"},
      {"cloud_terminate_instance", R"({"sandboxId":"sb"})", no_token},
      {"cloud_instance_list", "{}", no_token},
      {"cloud_burn_rate", "{}", no_token},
      {"cloud_restore_snapshot", R"({"snapshotId":"s"})", "Snapshot restore is not yet available (BE-CLOUD-SNAPSHOT)"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.h.call(c.command, c.args).text, c.text) << c.command << c.args;
  f.write_token();
  // signed in, the two read commands answer their empty values and send
  // nothing
  const std::pair<const char*, const char*> empty[] = {
      {"cloud_instance_list", "[]"},
      {"cloud_burn_rate", R"({"burn_rate_per_min":0.0,"credits_remaining":0.0,"running_count":0})"}};
  for (const auto& [command, text] : empty) {
    Reply r = f.h.call(command);
    EXPECT_TRUE(r.ok) << command << ": " << r.text;
    EXPECT_EQ(r.text, text);
  }
  // the token is the local daemon's: it never travels in clear text to a
  // host that is not this machine
  {
    // Overrides the fixture's address until the block ends. The harness already exists, so the
    // command has to read the variable when it is called.
    testkit::ScopedEnv remote("CORVANTA_CLOUD_SANDBOX_URL", "http://cloud.example");
    Reply r = f.h.call("cloud_pause_instance", R"({"sandboxId":"sb"})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text,
              "Refusing to send the sign-in token to http://cloud.example: the cloud sandbox service must be reached "
              "over https");
  }
  EXPECT_EQ(f.service.request_count(), 0u);
}

}  // namespace
}  // namespace corvanta::desktop::app
