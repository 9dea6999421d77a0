// The canvas and workflow bridges over the table of pending requests: ids,
// events, reports in any order, the first report winning, and waiters that
// end with their requester.

#include "handlers/chat/bridges.h"

#include "corvanta/json/write.h"
#include "corvanta/protocol/chat.h"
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

json::Value report(std::initializer_list<json::Member> members) { return json::Value(json::Object(members)); }

TEST_F(Bridges, TwoWorkflowRunsOfOneMillisecondGetTheirOwnAnswersInReverseOrder) {
  auto [tx, rx] = runtime::make_unbounded_queue<WorkflowJob>();
  auto [reply_a, wait_a] = runtime::make_unbounded_queue<WorkflowReport>();
  auto [reply_b, wait_b] = runtime::make_unbounded_queue<WorkflowReport>();
  tx.send(WorkflowJob{"deploy", R"({"env":"prod"})", std::move(reply_a)});
  tx.send(WorkflowJob{"notify", "{}", std::move(reply_b)});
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
  EXPECT_EQ(handle_workflow_result(*state_, report({{"request_id", json::Value(second->request_id)},
                                                    {"success", json::Value(false)},
                                                    {"error", json::Value("webhook refused")}})),
            protocol::ok_response("Workflow result received"));
  EXPECT_EQ(handle_workflow_result(*state_, report({{"request_id", json::Value(first->request_id)},
                                                    {"success", json::Value(true)},
                                                    {"output", json::Value("deployed")}})),
            protocol::ok_response("Workflow result received"));
  auto b = wait_b.try_recv();
  ASSERT_EQ(b.status, runtime::RecvStatus::value);
  EXPECT_FALSE(b.value->success);
  EXPECT_EQ(b.value->error, std::optional<std::string>("webhook refused"));
  auto a = wait_a.try_recv();
  ASSERT_EQ(a.status, runtime::RecvStatus::value);
  EXPECT_TRUE(a.value->success);
  EXPECT_EQ(a.value->output, "deployed");

  // the clients see the reports too: output, else the error
  const auto received = take_events();
  ASSERT_EQ(names(received), (std::vector<std::string>{"WorkflowResultReceived", "WorkflowResultReceived"}));
  EXPECT_EQ(json::to_string(*received[0].get_if<json::Value>()),
            R"({"request_id":")" + second->request_id + R"(","output":"webhook refused"})");

  // a second report of an answered id changes nothing for anyone
  EXPECT_FALSE(pending_->complete_workflow(first->request_id, WorkflowReport{false, "", "late"}));
  EXPECT_EQ(pending_->size(), 0u);
  // the waiters notice and end
  clock_->advance(1s);
  EXPECT_TRUE(eventually([&] { return clock_->sleepers() == 0; }));
}

TEST_F(Bridges, AWaiterEndsWhenItsRequesterGivesUpAndALateAnswerFindsNothing) {
  auto [tx, rx] = runtime::make_unbounded_queue<CanvasMutationJob>();
  auto forwarder = start(forward_canvas_mutation(std::move(rx), pending_, state_->event_bus));
  std::string id;
  {
    auto [reply, wait] = runtime::make_unbounded_queue<CanvasReport>();
    tx.send(CanvasMutationJob{std::nullopt, json::Value(json::Object{{"op", json::Value("listNodes")}}), true,
                              std::move(reply)});
    ASSERT_TRUE(eventually([&] { return pending_->size() == 1 && clock_->sleepers() == 1; }));
    const auto events = take_events();
    ASSERT_EQ(events.size(), 1u);
    id = protocol::record_of<protocol::EventKind::CanvasMutationRequest>(events[0])->request_id;
    // the tool times out: its side of the reply slot goes
  }
  clock_->advance(1s);
  EXPECT_TRUE(eventually([&] { return pending_->size() == 0 && clock_->sleepers() == 0; }));
  EXPECT_EQ(handle_canvas_mutation_result(*state_, report({{"request_id", json::Value(id)},
                                                           {"success", json::Value(true)}})),
            protocol::ok_response("Canvas mutation result received"));
  { auto drop = std::move(tx); }
  forwarder.get();
}

TEST_F(Bridges, CanvasRequestsCarryTheJobAndReportsComeBackWhole) {
  auto [tx, rx] = runtime::make_unbounded_queue<CanvasMutationJob>();
  auto [reply_a, wait_a] = runtime::make_unbounded_queue<CanvasReport>();
  auto [reply_b, wait_b] = runtime::make_unbounded_queue<CanvasReport>();
  tx.send(CanvasMutationJob{std::nullopt, json::Value(json::Object{{"op", json::Value("listNodes")}}), true,
                            std::move(reply_a)});
  tx.send(CanvasMutationJob{"batch-7", json::Value(json::Object{{"op", json::Value("deleteNode")}}), false,
                            std::move(reply_b)});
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
  EXPECT_EQ(frames[1], R"({"type":"Event","kind":"CanvasMutationRequest","data":{"request_id":")" + b->request_id +
                           R"(","op":{"op":"deleteNode"},"origin":"orchestrator","session_id":"batch-7","dry_run":false}})");
  EXPECT_EQ(a->request_id.rfind("cvm-", 0), 0u);

  // a report for an unknown id is answered and changes nothing
  EXPECT_EQ(handle_canvas_mutation_result(*state_, report({{"request_id", json::Value("cvm-0-0")},
                                                           {"success", json::Value(true)}})),
            protocol::ok_response("Canvas mutation result received"));
  EXPECT_EQ(pending_->size(), 2u);
  // failure without a text: exactly that reaches the tool
  handle_canvas_mutation_result(*state_, report({{"request_id", json::Value(b->request_id)},
                                                 {"success", json::Value(false)}}));
  handle_canvas_mutation_result(
      *state_, report({{"request_id", json::Value(a->request_id)},
                       {"success", json::Value(true)},
                       {"applied", json::Value(json::Array{json::Value("n1"), json::Value("n2")})}}));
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
  EXPECT_EQ(json::to_string(*applied[1].get_if<json::Value>()),
            R"({"request_id":")" + b->request_id + R"(","success":false,"error":null,"applied":null})");
}

TEST_F(Bridges, AReportWithoutAnIdIsRefusedAndReachesNobody) {
  const auto answer = handle_workflow_result(*state_, report({{"success", json::Value(true)}}));
  EXPECT_EQ(answer, protocol::error_response(400, "missing field `request_id`", true));
  EXPECT_TRUE(take_events().empty());
}

}  // namespace
}  // namespace corvanta::daemon::handlers::chat
