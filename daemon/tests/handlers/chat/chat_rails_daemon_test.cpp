// One chat turn through the real daemon, every guard rail installed as at
// start-up, the Anthropic API provider answering from a local stand-in of
// the Messages API: the model asks for a canvas change and a workflow run,
// the orchestrator's policy keeps both to sub-agents (the tools report the
// refusal to the model and nothing is sent to the front end), the turn is
// priced and the session gets a title after its first exchange.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvanta/protocol/chat.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/costs.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/http_server.h"

namespace {

namespace protocol = corvanta::protocol;
namespace testkit = corvanta::testkit;
using protocol::EventKind;
using testkit::Daemon;
using testkit::HttpRequest;
using testkit::HttpStream;

// The first call asks for two front-end tools; the call that carries their
// results gets the closing text.
void answer(const HttpRequest& request, HttpStream& out) {
  if (request.body.find("tool_result") == std::string::npos) {
    out.send(R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[)"
             R"({"type":"tool_use","id":"toolu_canvas","name":"canvas_add_node","input":{"widget_type":"http_client"}},)"
             R"({"type":"tool_use","id":"toolu_flow","name":"run_workflow","input":{"workflow_id":"deploy"}}],)"
             R"("stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":40,"output_tokens":20}})");
  } else {
    out.send(R"({"id":"msg_2","type":"message","role":"assistant","model":"claude-sonnet-4-5",)"
             R"("content":[{"type":"text","text":"I will hand the canvas to a sub-agent."}],"stop_reason":"end_turn",)"
             R"("stop_sequence":null,"usage":{"input_tokens":60,"output_tokens":10}})");
  }
  out.close();
}

TEST(ChatRailsDaemon, TheOrchestratorsFrontEndToolsStayWithSubAgentsAndTheTurnIsPricedAndTitled) {
  testkit::HttpServer api;
  api.route_stream("POST", "/v1/messages", {{"Content-Type", "application/json"}},
                   [](const HttpRequest& r, HttpStream& out) { answer(r, out); });
  auto d = Daemon::with_home_files(
      {{".corvanta/providers.json",
        R"({"active_provider":"anthropic-api","providers":{"anthropic-api":{"type":"anthropic-api",)"
        R"("name":"Anthropic","api_key":"sk-ant-test","model":"claude-sonnet-4-5"}}})"}},
      Daemon::Options{{}, {{"ANTHROPIC_BASE_URL", api.url()}, {"ANTHROPIC_API_KEY", "sk-ant-test"}}});
  auto ws = d->authenticated();
  d->request(*ws, "sub", "Subscribe", R"({"channels":[{"channel":"Session","id":"s1"},{"channel":"System"}]})");
  const auto sent = std::get<protocol::WsResponse>(
      d->request(*ws, "m1", "SendChatMessage", R"({"session_id":"s1","content":"add a web call node","role":"user"})")
          .payload);
  ASSERT_EQ(sent.kind, protocol::ResponseKind::Ok);

  std::vector<std::string> tool_results;
  std::vector<protocol::CostUpdatedData> costs;
  std::string text, error;
  bool front_end_asked = false, completed = false;
  while (auto m = d->next_event(*ws)) {
    const auto& e = std::get<protocol::WsEvent>(m->payload);
    if (const auto* r = e.data.get_if<protocol::ChatToolCallCompletedData>()) tool_results.push_back(r->result);
    if (const auto* c = e.data.get_if<protocol::CostUpdatedData>()) costs.push_back(*c);
    if (const auto* c = e.data.get_if<protocol::ChatChunkData>()) text += c->chunk;
    if (const auto* err = e.data.get_if<protocol::ChatError>()) error = err->message;
    front_end_asked |= e.kind == EventKind::CanvasMutationRequest || e.kind == EventKind::RunWorkflowRequest;
    if (e.kind == EventKind::ChatMessageComplete) {
      completed = true;
      break;
    }
  }
  ASSERT_TRUE(completed) << d->program().output();
  EXPECT_EQ(error, "");
  EXPECT_EQ(text, "I will hand the canvas to a sub-agent.");
  EXPECT_FALSE(front_end_asked);
  ASSERT_EQ(tool_results.size(), 2u);
  const std::string results = tool_results[0] + "\n" + tool_results[1];
  for (const char* tool : {"canvas_add_node", "run_workflow"})
    EXPECT_NE(results.find(std::string("BLOCKED: The orchestrator cannot use '") + tool + "' directly"), std::string::npos)
        << results;
  // the model read both refusals
  ASSERT_EQ(api.request_count(), 2u);
  EXPECT_NE(api.requests()[1].body.find("BLOCKED: The orchestrator cannot use 'run_workflow'"), std::string::npos);

  // the run's usage, priced; the session's first turn is its whole total
  ASSERT_EQ(costs.size(), 1u);
  EXPECT_EQ(costs[0].input_tokens, 100u);
  EXPECT_EQ(costs[0].output_tokens, 30u);
  EXPECT_GT(costs[0].cost_usd, 0.0);
  EXPECT_EQ(costs[0].total_cost, costs[0].cost_usd);

  // the first exchange names the session (no signed-in user: the local title)
  std::optional<protocol::SessionTitleData> title;
  while (auto m = d->next_event(*ws)) {
    const auto& e = std::get<protocol::WsEvent>(m->payload);
    if (const auto* t = e.data.get_if<protocol::SessionTitleData>()) {
      title = *t;
      break;
    }
  }
  ASSERT_TRUE(title) << d->program().output();
  EXPECT_EQ(title->session_id, "s1");
  EXPECT_FALSE(title->title.empty());
}

}  // namespace
