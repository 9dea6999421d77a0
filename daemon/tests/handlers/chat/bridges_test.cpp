// The canvas and workflow bridges over the table of pending requests: ids,
// events, reports in any order, the first report winning, and waiters that
// end with their requester.

#include "handlers/chat/bridges.h"

#include "corvanta/agent/chat_orchestrator/tool_executor.h"
#include "corvanta/json/write.h"
#include "corvanta/protocol/chat.h"
#include "corvanta/protocol/workflow_results.h"
#include "rails_fixture.h"

namespace corvanta::daemon::handlers::chat {
namespace {
using namespace std::chrono_literals;
using testing::eventually;

class Bridges : public testing::RailsTest {
 protected:
  Bridges() { state_->pending_requests = pending_; }

  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<PendingRequests> pending_ = std::make_shared<PendingRequests>(clock_, 1s);
};

// The reports as the message reader types them.
protocol::WorkflowResultData workflow_report(std::string id, bool success, std::string output,
                                             std::optional<std::string> error = std::nullopt) {
  return {std::move(id), success, std::move(output), std::move(error)};
}
protocol::CanvasMutationResultData canvas_report(std::string id, bool success,
                                                 std::optional<json::Value> applied = std::nullopt) {
  return {std::move(id), success, std::nullopt, std::move(applied)};
}

// The data text of an event as it is written to clients.
std::string event_data(const protocol::WsEvent& event) {
  std::string frame;
  EXPECT_TRUE(protocol::write_ws_event(frame, event));
  const auto at = frame.find(R"("data":)");
  return at == std::string::npos ? frame : frame.substr(at + 7, frame.size() - at - 7 - 1);
}

namespace orch = agent::chat_orchestrator;

// One tool call as the agent loop makes it; the call lives in the frame.
boost::asio::awaitable<orch::ToolCallOutcome> use_tool(const orch::RunState& tools, orch::ToolCall call) {
  auto run = orch::tool_executor::dispatch_tool(tools, call);
  co_return co_await std::move(run);
}

TEST_F(Bridges, TwoWorkflowRunsOfOneMillisecondGetTheirOwnAnswersInReverseOrder) {
  auto [tx, rx] = runtime::make_unbounded_queue<WorkflowRunRequest>();
  auto [reply_a, wait_a] = runtime::make_bounded_queue<WorkflowRunReply>(1);
  auto [reply_b, wait_b] = runtime::make_bounded_queue<WorkflowRunReply>(1);
  tx.send(WorkflowRunRequest{"deploy", R"({"env":"prod"})", std::move(reply_a)});
  tx.send(WorkflowRunRequest{"notify", "{}", std::move(reply_b)});
  auto forwarder = start(forward_workflow_request(std::move(rx), pending_, state_->event_bus));
  { auto drop = std::move(tx); }
  forwarder.get();  // the channel closed and drained: the forwarder ends, its waiters run on
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 2; }));

  // the manual clock stands still: both ids were made in one millisecond
  const auto events = take_events();
  ASSERT_EQ(names(events), (std::vector<std::string>{"RunWorkflowRequest", "RunWorkflowRequest"}));
  const auto* first = protocol::record_of<protocol::EventKind::RunWorkflowRequest>(events[0]);
  const auto* second = protocol::record_of<protocol::EventKind::RunWorkflowRequest>(events[1]);
  EXPECT_EQ(first->workflow_id, "deploy");
  EXPECT_EQ(first->input, std::optional<std::string>(R"({"env":"prod"})"));
  EXPECT_EQ(second->workflow_id, "notify");
  EXPECT_NE(first->request_id, second->request_id);
  EXPECT_EQ(first->request_id.rfind("wfr-1700000000000-", 0), 0u) << first->request_id;

  // answers in reverse order; the second one is a failure with its text
  EXPECT_EQ(handle_workflow_result(*state_, workflow_report(second->request_id, false, "", "webhook refused")),
            protocol::ok_response("Workflow result received"));
  EXPECT_EQ(handle_workflow_result(*state_, workflow_report(first->request_id, true, "deployed")),
            protocol::ok_response("Workflow result received"));
  auto b = wait_b.try_recv();
  ASSERT_EQ(b.status, runtime::RecvStatus::value);
  EXPECT_FALSE(b.value->success);
  EXPECT_EQ(b.value->output, "webhook refused");
  auto a = wait_a.try_recv();
  ASSERT_EQ(a.status, runtime::RecvStatus::value);
  EXPECT_TRUE(a.value->success);
  EXPECT_EQ(a.value->output, "deployed");

  // the clients see the reports too: output, else the error
  const auto received = take_events();
  ASSERT_EQ(names(received), (std::vector<std::string>{"WorkflowResultReceived", "WorkflowResultReceived"}));
  EXPECT_EQ(event_data(received[0]), R"({"request_id":")" + second->request_id + R"(","output":"webhook refused"})");

  // a second report of an answered id changes nothing for anyone
  EXPECT_FALSE(pending_->complete_workflow(first->request_id, WorkflowRunReply{false, "late"}));
  EXPECT_EQ(pending_->size(), 0u);
  // the waiters notice and end
  clock_->advance(1s);
  EXPECT_TRUE(eventually([&] { return clock_->sleepers() == 0; }));
}

TEST_F(Bridges, AWaiterEndsWhenItsRequesterGivesUpAndALateAnswerFindsNothing) {
  auto [tx, rx] = runtime::make_unbounded_queue<CanvasMutation>();
  auto forwarder = start(forward_canvas_mutation(std::move(rx), pending_, state_->event_bus));
  std::string id;
  {
    auto [reply, wait] = runtime::make_bounded_queue<CanvasMutationReply>(1);
    tx.send(CanvasMutation{std::nullopt, json::Value(json::Object{{"op", json::Value("listNodes")}}), std::move(reply),
                           true});
    ASSERT_TRUE(eventually([&] { return pending_->size() == 1 && clock_->sleepers() == 1; }));
    const auto events = take_events();
    ASSERT_EQ(events.size(), 1u);
    id = protocol::record_of<protocol::EventKind::CanvasMutationRequest>(events[0])->request_id;
    // the tool times out: its side of the reply slot goes
  }
  clock_->advance(1s);
  EXPECT_TRUE(eventually([&] { return pending_->size() == 0 && clock_->sleepers() == 0; }));
  EXPECT_EQ(handle_canvas_mutation_result(*state_, canvas_report(id, true)),
            protocol::ok_response("Canvas mutation result received"));
  { auto drop = std::move(tx); }
  forwarder.get();
}

TEST_F(Bridges, CanvasRequestsCarryTheJobAndReportsComeBackWhole) {
  auto [tx, rx] = runtime::make_unbounded_queue<CanvasMutation>();
  auto [reply_a, wait_a] = runtime::make_bounded_queue<CanvasMutationReply>(1);
  auto [reply_b, wait_b] = runtime::make_bounded_queue<CanvasMutationReply>(1);
  tx.send(CanvasMutation{std::nullopt, json::Value(json::Object{{"op", json::Value("listNodes")}}), std::move(reply_a),
                         true});
  tx.send(CanvasMutation{"batch-7", json::Value(json::Object{{"op", json::Value("deleteNode")}}), std::move(reply_b),
                         false});
  auto forwarder = start(forward_canvas_mutation(std::move(rx), pending_, state_->event_bus));
  { auto drop = std::move(tx); }
  forwarder.get();

  const auto events = take_events();
  ASSERT_EQ(events.size(), 2u);
  std::string frames[2];
  for (int i = 0; i < 2; ++i) {
    std::string out;
    ASSERT_TRUE(protocol::write_ws_event(out, events[i]));
    frames[i] = out;
  }
  const auto* a = protocol::record_of<protocol::EventKind::CanvasMutationRequest>(events[0]);
  const auto* b = protocol::record_of<protocol::EventKind::CanvasMutationRequest>(events[1]);
  EXPECT_EQ(frames[0], R"({"type":"Event","kind":"CanvasMutationRequest","data":{"request_id":")" + a->request_id +
                           R"(","op":{"op":"listNodes"},"origin":"orchestrator","dry_run":true}})");
  EXPECT_EQ(frames[1],
            R"({"type":"Event","kind":"CanvasMutationRequest","data":{"request_id":")" + b->request_id +
                R"(","op":{"op":"deleteNode"},"origin":"orchestrator","session_id":"batch-7","dry_run":false}})");
  EXPECT_EQ(a->request_id.rfind("cvm-", 0), 0u);

  // a report for an unknown id is answered and changes nothing
  EXPECT_EQ(handle_canvas_mutation_result(*state_, canvas_report("cvm-0-0", true)),
            protocol::ok_response("Canvas mutation result received"));
  EXPECT_EQ(pending_->size(), 2u);
  // failure without a text: exactly that reaches the tool
  handle_canvas_mutation_result(*state_, canvas_report(b->request_id, false));
  handle_canvas_mutation_result(
      *state_, canvas_report(a->request_id, true, json::Value(json::Array{json::Value("n1"), json::Value("n2")})));
  auto got_b = wait_b.try_recv();
  ASSERT_EQ(got_b.status, runtime::RecvStatus::value);
  EXPECT_FALSE(got_b.value->success);
  EXPECT_EQ(got_b.value->error, std::nullopt);
  auto got_a = wait_a.try_recv();
  ASSERT_EQ(got_a.status, runtime::RecvStatus::value);
  EXPECT_TRUE(got_a.value->success);
  EXPECT_EQ(json::to_string(*got_a.value->applied), R"(["n1","n2"])");

  const auto applied = take_events();
  ASSERT_EQ(applied.size(), 3u);
  EXPECT_EQ(event_data(applied[1]),
            R"({"request_id":")" + b->request_id + R"(","success":false,"error":null,"applied":null})");
}

// A run's canvas and workflow tools as the chat turn connects them: each
// call reaches the client as an event, the client's report is the tool's
// result, an unanswered call ends at the tool's limit, and once the run
// drops its senders nothing of the bridges is left.
TEST_F(Bridges, ARunsToolsReachTheFrontEndAndNothingOutlivesIt) {
  orch::RunState tools;
  ASSERT_TRUE(connect_frontend_bridges(tools, *state_, rt_.context().get_executor(), 1s));
  const auto event = [&]() -> protocol::WsEvent {
    std::vector<protocol::WsEvent> got;
    EXPECT_TRUE(eventually([&] { return !(got = take_events()).empty(); }));
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? protocol::WsEvent{} : got[0];
  };

  auto added = start(use_tool(tools, {"c1", "canvas_add_node", {{"widget_type", json::Value("http_client")}}}));
  auto asked = event();
  const auto* canvas = protocol::record_of<protocol::EventKind::CanvasMutationRequest>(asked);
  ASSERT_NE(canvas, nullptr);
  EXPECT_EQ(canvas->origin, "orchestrator");
  EXPECT_EQ(canvas->request_id.rfind("cvm-", 0), 0u);
  EXPECT_EQ(json::to_string(*canvas->op), R"({"op":"addNode","widgetType":"http_client"})");
  handle_canvas_mutation_result(
      *state_, canvas_report(canvas->request_id, true, json::Value(json::Object{{"id", json::Value("n1")}})));
  auto result = std::get<orch::ToolExecutionResult>(added.get());
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.output, "{\n  \"id\": \"n1\"\n}");

  auto run = start(use_tool(tools, {"c2", "run_workflow", {{"workflow_id", json::Value("deploy")}}}));
  // the applied mutation's event may come before the request or with it
  protocol::WsEvent flow;
  EXPECT_TRUE(eventually([&] {
    for (protocol::WsEvent& e : take_events()) {
      if (e.kind == protocol::EventKind::CanvasMutationApplied) continue;
      flow = std::move(e);
      return true;
    }
    return false;
  }));
  const auto* workflow = protocol::record_of<protocol::EventKind::RunWorkflowRequest>(flow);
  ASSERT_NE(workflow, nullptr);
  EXPECT_EQ(workflow->request_id.rfind("wfr-", 0), 0u);
  handle_workflow_result(*state_, workflow_report(workflow->request_id, false, "", "webhook refused"));
  result = std::get<orch::ToolExecutionResult>(run.get());
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, std::optional<std::string>("webhook refused"));

  // nobody answers: the tool gives up at its limit, and its request leaves the table
  auto listed = start(use_tool(tools, {"c3", "canvas_list_nodes", {}}));
  result = std::get<orch::ToolExecutionResult>(listed.get());
  EXPECT_EQ(result.error, std::optional<std::string>("Canvas mutation timed out after 1s — is the canvas view open?"));
  tools.canvas_sender.reset();
  tools.workflow_sender.reset();
  // forwarders and waiters hold the table while they run; the waiters look
  // at their requesters on the manual clock
  EXPECT_TRUE(eventually([&] {
    clock_->advance(1s);
    return pending_->size() == 0 && pending_.use_count() == 2;
  }));
}

TEST_F(Bridges, AReportWithoutAnIdIsRefusedByItsReaderAndReachesNobody) {
  const auto read = protocol::read_ws_message(
      R"({"id":"r","payload":{"type":"Request","kind":"WorkflowResult","data":{"success":true,"output":"x"}}})");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message.rfind("missing field `request_id`", 0), 0u) << read.error().message;
  EXPECT_TRUE(take_events().empty());
}

}  // namespace
}  // namespace corvanta::daemon::handlers::chat
