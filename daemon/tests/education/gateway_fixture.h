#pragma once
// A daemon state of its own for the education handlers: the gateway is a
// local HttpServer answering the Anthropic Messages format at
// /v1/anthropic/v1/messages and keeping every request, the backend another.

#include <memory>
#include <optional>
#include <string>

#include "corvanta/gateway/gateway_client.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/testkit/http_server.h"
#include "costs/budget_enforcer.h"
#include "kid_protections/dns_policy.h"
#include "kid_protections/kid_protections.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::education::testing {

inline constexpr const char* kMessagesPath = "/v1/anthropic/v1/messages";

// A Messages answer holding `content` (a JSON array text) as its blocks.
inline testkit::HttpResponse messages_answer(const std::string& content) {
  return testkit::HttpResponse::json(
      200, R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-haiku-4-20250514","content":)" +
               content + R"(,"stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":5}})");
}

// A Messages answer of one text block holding `text`.
inline testkit::HttpResponse text_answer(const std::string& text) {
  std::string block = R"([{"type":"text","text":)";
  json::write_string(block, text);
  return messages_answer(block + "}]");
}

struct EduFixture {
  testkit::HttpServer gateway;
  testkit::HttpServer backend;
  std::shared_ptr<DaemonState> state = std::make_shared<DaemonState>();

  explicit EduFixture(std::optional<std::string> token = "tok") {
    ::setenv("CORVANTA_BACKEND_URL", backend.url().c_str(), 1);
    state->gateway_client = std::make_shared<gateway::GatewayClient>(gateway.url(), token);
    state->budget_enforcer = std::make_shared<costs::BudgetEnforcer>();
    state->kid_protections = std::make_shared<kid_protections::KidProtections>(
        kid_protections::build_policy_client(kid_protections::kDnsPolicyOff));
  }
  ~EduFixture() { ::unsetenv("CORVANTA_BACKEND_URL"); }

  void profile(const std::string& json_text) {
    state->kid_protections->set_account_profile(json::parse(json_text).value());
  }
  // The body of the one request the gateway received.
  json::Value sent_body() const {
    const auto requests = gateway.requests();
    EXPECT_EQ(requests.size(), 1u);
    if (requests.empty()) return {};
    EXPECT_EQ(requests[0].path, kMessagesPath);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
    return json::parse(requests[0].body).value();
  }
};

}  // namespace corvanta::daemon::education::testing
