// DeployWorkflow over the real daemon and a real WebSocket client, with a
// stand-in control service on 127.0.0.1 (CORVANTA_CONTROL_URL).

#include <gtest/gtest.h>

#include "corvanta/protocol/core.h"
#include "corvanta/protocol/deploy.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/http_server.h"

namespace corvanta::daemon::deploy {
namespace {

using protocol::ResponseKind;
using protocol::WsResponse;
using testkit::HttpResponse;

class WorkflowDeploy : public ::testing::Test {
 protected:
  // The token decides which environment the daemon sees: with nullopt the variable is left out of
  // the options altogether, which is how the first test reaches the 401 answers.
  void start(std::optional<std::string> gateway_token) {
    // The route is in place before the daemon is launched, so the first deploy already finds an
    // answer.
    service_.route("POST", "/api/workflows",
                   HttpResponse::json(201, R"({"id":"wf_9","name":"Flow","mode":"active","webhookSlug":"hook-9"})"));
    testkit::Daemon::Options o;
    // The three extra slashes check that the base URL is trimmed before a path is joined to it.
    // The tests expect the target /api/workflows and a hook URL with a single slash after the
    // host.
    o.env = {{"CORVANTA_CONTROL_URL", service_.url() + "///"}};
    if (gateway_token) o.env["CORVANTA_GATEWAY_TOKEN"] = *gateway_token;
    d_ = std::make_unique<testkit::Daemon>(std::move(o));
    ws_ = d_->authenticated();
  }
  ~WorkflowDeploy() override {
    // The client closes before its daemon stops. The service is a member, so it is destroyed after
    // this body and outlives both.
    ws_.reset();
    d_.reset();
  }

  // "code recoverable message", or the response's kind.
  std::string deploy(const std::string& data) {
    // The counter gives each request its own id, r1, r2 and so on. std::get throws if the reply
    // holds something other than a response.
    const WsResponse r =
        std::get<WsResponse>(d_->request(*ws_, "r" + std::to_string(++next_), "DeployWorkflow", data).payload);
    if (const auto* e = r.get_if<protocol::ErrorData>())
      return std::to_string(e->code) + (e->recoverable ? " true " : " false ") + e->message;
    // A missing URL or slug is written as a dash, so a null slug reads "wf_2 - -" and can't be
    // mistaken for an empty string.
    if (const auto* w = r.get_if<protocol::WorkflowDeployedData>())
      return w->workflow_id + " " + w->webhook_url.value_or("-") + " " + w->webhook_slug.value_or("-");
    return std::string(protocol::response_variant_name(r.kind));
  }

  testkit::HttpServer service_;
  std::unique_ptr<testkit::Daemon> d_;
  std::unique_ptr<testkit::WsClient> ws_;
  int next_ = 0;
};

TEST_F(WorkflowDeploy, ChecksTheRequestInOrderBeforeTheTokenAndTheNetwork) {
  start(std::nullopt);
  struct Case {
    std::string data;
    std::string expected;
  };
  const std::string ok = R"("name":"Flow","nodes":[],"edges":[])";
  // Each row breaks one rule or more, and the answer shows which check comes first. With nodes {}
  // and edges 3 both are wrong, yet only nodes is named. A payload that is an array or null ends
  // as a missing name, and mode is matched exactly, without folding case or trimming. No row
  // carries a usable token, so a 400 also proves that the check runs ahead of the 401.
  const Case cases[] = {
      {R"({"payload":[1],"mode":"active"})", "400 false payload.name missing or empty"},
      {R"({"payload":null,"mode":"active"})", "400 false payload.name missing or empty"},
      {R"({"payload":{"name":"  ","nodes":[],"edges":[]},"mode":"active"})", "400 false payload.name missing or empty"},
      {R"({"payload":{"name":7,"nodes":[],"edges":[]},"mode":"active"})", "400 false payload.name missing or empty"},
      {R"({"payload":{"name":"F","nodes":{},"edges":3},"mode":"active"})", "400 false payload.nodes must be an array"},
      {R"({"payload":{"name":"F","nodes":[]},"mode":"active"})", "400 false payload.edges must be an array"},
      {"{\"payload\":{" + ok + "},\"mode\":\"Active\"}", "400 false mode 'Active' must be manual | active | inactive"},
      {"{\"payload\":{" + ok + "},\"mode\":\" manual\"}", "400 false mode ' manual' must be manual | active | inactive"},
      {"{\"payload\":{" + ok + "},\"mode\":\"manual\"}", "401 true Deploy failed — no auth token; please sign in first"},
      {"{\"payload\":{" + ok + "},\"mode\":\"manual\",\"clerk_jwt\":\"\"}",
       "401 true Deploy failed — no auth token; please sign in first"},
  };
  for (const auto& c : cases) EXPECT_EQ(deploy(c.data), c.expected) << c.data;
  // None of the refusals above may reach the service. The count must still be zero here, because
  // the next deploy is expected to be request number one.
  EXPECT_EQ(service_.request_count(), 0u);

  EXPECT_EQ(deploy("{\"payload\":{" + ok + "},\"mode\":\"active\",\"clerk_jwt\":\"jwt-1\"}"),
            "wf_9 " + service_.url() + "/api/hooks/hook-9 hook-9");
  // Fatal on purpose, since the lines below index the first request.
  ASSERT_EQ(service_.request_count(), 1u);
  EXPECT_EQ(service_.requests()[0].header("Authorization"), "Bearer jwt-1");
  EXPECT_EQ(service_.requests()[0].target, "/api/workflows");
}

TEST_F(WorkflowDeploy, UsesTheGatewayTokenAndAnswersTheServiceFailures) {
  start("gw-token");
  // The empty clerk_jwt counts as no token, so the gateway token from the environment has to take
  // its place.
  const std::string request = R"({"payload":{"name":"Flow","nodes":[],"edges":[]},"mode":"inactive","clerk_jwt":""})";
  struct Case {
    unsigned status;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {201, R"({"id":"wf_2","name":"Flow","mode":"inactive","webhookSlug":null})", "wf_2 - -"},
      {500, "boom", "502 true control create_workflow failed (500): boom"},
      {200, R"({"id":"wf_2","name":"Flow"})", "502 true error decoding response body"},
  };
  for (const auto& c : cases) {
    // The route is replaced for each row, so one daemon and one connection meet all three service
    // answers in turn.
    service_.route("POST", "/api/workflows", HttpResponse::text(c.status, c.body));
    EXPECT_EQ(deploy(request), c.expected);
    EXPECT_EQ(service_.requests().back().header("Authorization"), "Bearer gw-token");
  }
  // nothing of a workflow deploy is kept as a deploy job
  const WsResponse history = std::get<WsResponse>(d_->request(*ws_, "h", "ListDeployHistory", "{}").payload);
  // A different kind must stop the test here, because the next line dereferences the result of
  // get_if.
  ASSERT_EQ(history.kind, ResponseKind::DeployHistoryResult);
  EXPECT_TRUE(history.get_if<protocol::DeployHistoryResultData>()->deploys.empty());
}

}  // namespace
}  // namespace corvanta::daemon::deploy
