// The front end's workflow and canvas reports through the real daemon and a
// real WebSocket client: answered, republished to System subscribers, and
// (with nothing pending under their id) changing nothing else.

#include <gtest/gtest.h>

#include "corvanta/json/write.h"
#include "corvanta/protocol/core.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/ws_client.h"

namespace {
using corvanta::testkit::Daemon;
using corvanta::testkit::read_ws_frame;
using corvanta::testkit::ws_request;
namespace protocol = corvanta::protocol;

TEST(ReportsDaemon, WorkflowAndCanvasReportsAreAnsweredAndRepublished) {
  Daemon d;
  auto ws = d.authenticated();
  d.request(*ws, "sub", "Subscribe", R"({"channels":[{"channel":"System"}]})");
  struct Case {
    const char* kind;
    const char* data;
    const char* answer;
    const char* event;
    const char* event_data;
  };
  const Case cases[] = {
      {"WorkflowResult", R"({"request_id":"wfr-1-2","success":false,"output":"","error":null})",
       "Workflow result received", "WorkflowResultReceived", R"({"request_id":"wfr-1-2","output":"Workflow failed"})"},
      {"WorkflowResult", R"({"request_id":"wfr-1-3","success":true,"output":"done"})", "Workflow result received",
       "WorkflowResultReceived", R"({"request_id":"wfr-1-3","output":"done"})"},
      {"CanvasMutationResult", R"({"request_id":"cvm-1-2","success":true,"applied":{"id":"n1"}})",
       "Canvas mutation result received", "CanvasMutationApplied",
       R"({"request_id":"cvm-1-2","success":true,"error":null,"applied":{"id":"n1"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const auto answer = d.request(*ws, "r", c.kind, c.data);
    const auto& response = std::get<protocol::WsResponse>(answer.payload);
    ASSERT_EQ(response.kind, protocol::ResponseKind::Ok);
    EXPECT_EQ(response.get_if<protocol::MessageData>()->message, c.answer);
    const auto event = d.next_event(*ws);
    ASSERT_TRUE(event);
    std::string frame;
    ASSERT_TRUE(protocol::write_ws_event(frame, std::get<protocol::WsEvent>(event->payload)));
    EXPECT_EQ(frame, std::string(R"({"type":"Event","kind":")") + c.event + R"(","data":)" + c.event_data + "}");
  }
}

// A report is read by its record: one that lacks a required field or has
// one of the wrong type never reaches the waiting tool as a failure; the
// connection refuses it as an unreadable request and no event goes out.
TEST(ReportsDaemon, AMalformedReportIsRefusedByItsReaderAndSendsNoEvent) {
  Daemon d;
  auto ws = d.authenticated();
  d.request(*ws, "sub", "Subscribe", R"({"channels":[{"channel":"System"}]})");
  struct Case {
    const char* kind;
    const char* data;
  };
  const Case cases[] = {
      {"WorkflowResult", R"({"success":true,"output":"x"})"},
      {"WorkflowResult", R"({"request_id":"wfr-1-2","output":"x"})"},
      {"WorkflowResult", R"({"request_id":"wfr-1-2","success":false,"error":"boom"})"},
      {"WorkflowResult", R"({"request_id":"wfr-1-2","success":"true","output":"x"})"},
      {"WorkflowResult", R"({"request_id":"wfr-1-2","success":true,"output":null})"},
      {"CanvasMutationResult", R"({"request_id":"cvm-1-2"})"},
      {"CanvasMutationResult", R"({"request_id":"cvm-1-2","success":"true"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const auto answer = d.request(*ws, "bad", c.kind, c.data);
    EXPECT_EQ(std::get<protocol::WsResponse>(answer.payload),
              protocol::error_response(501, std::string("Unknown request kind: ") + c.kind, true));
  }
  // the next event is the one of a well-formed report, nothing before it
  d.request(*ws, "good", "WorkflowResult", R"({"request_id":"wfr-9","success":true,"output":"ok"})");
  const auto event = d.next_event(*ws);
  ASSERT_TRUE(event);
  std::string frame;
  ASSERT_TRUE(protocol::write_ws_event(frame, std::get<protocol::WsEvent>(event->payload)));
  EXPECT_EQ(frame, R"({"type":"Event","kind":"WorkflowResultReceived","data":{"request_id":"wfr-9","output":"ok"}})");
}

}  // namespace
