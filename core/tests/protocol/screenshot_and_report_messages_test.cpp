// The typed messages of screenshot analysis, the front end's workflow and
// canvas reports and the shutdown notice: what reads, what fails with which
// text, and what the writers produce.
#include <gtest/gtest.h>

#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/screenshot_analysis.h"
#include "corvanta/protocol/workflow_results.h"

#include "message_frames.h"

namespace corvanta::protocol {
namespace {

// Checks the messages in both directions with tables of JSON text, then looks at the records
// themselves. The first test pairs a message body with the word "read" or with the exact error
// text, and the second pairs a body with the text written back for it. Both hand their tables to
// the shared helpers of message_frames.h. The last test calls the reader directly, because a table
// of texts cannot show how a null or an absent member is held in memory.
TEST(ScreenshotAndReportMessages, ReadingTable) {
  // A row gives the envelope type, the kind, the message body and the expected outcome. The error
  // texts are part of what is tested, so rewording one in the reader means changing it here too. A
  // body has to be an object: ["s","x"] holds enough values for both required fields and is still
  // refused. The rows for `applied` show it taking an object, an array, a number, a string or
  // null, while `success` refuses the string "true". `output` is required even when `success` is
  // false and an error is given.
  const test::ReadingCase cases[] = {
      {"Request", "AnalyzeScreenshot", R"({"session_id":"s","image_base64":"iVBO"})", "read"},
      {"Request", "AnalyzeScreenshot", R"({"session_id":"s","prompt":"what?"})", "missing field `image_base64`"},
      {"Request", "AnalyzeScreenshot", R"({"session_id":"s","image_base64":"x","prompt":null,"model":null})", "read"},
      {"Request", "AnalyzeScreenshot", R"({"session_id":"s","image_base64":"x","prompt":7})",
       "invalid type: integer `7`, expected a string"},
      {"Request", "AnalyzeScreenshot", R"(["s","x"])",
       "invalid type: sequence, expected struct variant WsRequest::AnalyzeScreenshot"},
      {"Response", "ScreenshotAnalysis", R"({"session_id":"s","analysis":"a","model":"m"})", "read"},
      {"Response", "ScreenshotAnalysis", R"({"session_id":"s","analysis":"a","cost_usd":0.5})", "missing field `model`"},
      {"Response", "ScreenshotAnalysis", "null",
       "invalid type: null, expected struct variant WsResponse::ScreenshotAnalysis"},
      {"Request", "CanvasMutationResult", R"({"request_id":"c","success":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {"Request", "CanvasMutationResult", R"({"request_id":"c"})", "missing field `success`"},
      {"Request", "CanvasMutationResult", R"({"success":true})", "missing field `request_id`"},
      {"Request", "CanvasMutationResult", R"({"request_id":"c","success":true,"applied":{"id":"n1"}})", "read"},
      {"Request", "CanvasMutationResult", R"({"request_id":"c","success":true,"applied":[1]})", "read"},
      {"Request", "CanvasMutationResult", R"({"request_id":"c","success":true,"applied":3})", "read"},
      {"Request", "CanvasMutationResult", R"({"request_id":"c","success":true,"applied":"n"})", "read"},
      {"Request", "CanvasMutationResult", R"({"request_id":"c","success":true,"applied":null})", "read"},
      {"Request", "CanvasMutationResult", R"({"request_id":"c","success":true,"success":false})",
       "duplicate field `success`"},
      {"Event", "CanvasMutationApplied", R"({"request_id":"c","success":false,"error":"no canvas"})", "read"},
      {"Event", "CanvasMutationApplied", "[]",
       "invalid type: sequence, expected struct variant WsEvent::CanvasMutationApplied"},
      {"Request", "WorkflowResult", R"({"request_id":"w","success":false,"error":"boom"})", "missing field `output`"},
      {"Request", "WorkflowResult", R"({"request_id":"w","output":"o"})", "missing field `success`"},
      {"Request", "WorkflowResult", R"({"request_id":"w","success":true,"output":"o"})", "read"},
      {"Request", "WorkflowResult", "1", "invalid type: integer `1`, expected struct variant WsRequest::WorkflowResult"},
      {"Event", "WorkflowResultReceived", R"({"request_id":"w","output":"o","extra":[1]})", "read"},
      {"Event", "WorkflowResultReceived", R"({"request_id":"w"})", "missing field `output`"},
      {"Event", "WorkflowResultReceived", "\"w\"",
       "invalid type: string \"w\", expected struct variant WsEvent::WorkflowResultReceived"},
      {"Event", "DaemonShuttingDown", R"({"reason":"update","extra":true})", "read"},
      {"Event", "DaemonShuttingDown", "{}", "missing field `reason`"},
  };
  test::expect_reading(cases);
}

TEST(ScreenshotAndReportMessages, WritingTable) {
  // The third text is the body to read and the fourth what must be written for it. The inputs are
  // shuffled on purpose: members come out in the record's own order, whatever order they came in.
  // Optional members that were absent are written as null, as with `model` in the first row, and
  // unknown ones such as `extra` are dropped. Free-form content is sorted as well, so
  // {"b":1,"a":[2]} inside `applied` returns as {"a":[2],"b":1}.
  const test::WritingCase cases[] = {
      {"Request", "AnalyzeScreenshot", R"({"prompt":null,"image_base64":"/9j/","session_id":"s"})",
       R"({"session_id":"s","image_base64":"/9j/","prompt":null,"model":null})"},
      {"Response", "ScreenshotAnalysis", R"({"model":"m","analysis":"a","session_id":"s"})",
       R"({"session_id":"s","analysis":"a","model":"m","cost_usd":null})"},
      {"Response", "ScreenshotAnalysis", R"({"session_id":"s","analysis":"a","model":"m","cost_usd":0.25})",
       R"({"session_id":"s","analysis":"a","model":"m","cost_usd":0.25})"},
      {"Request", "CanvasMutationResult", R"({"applied":{"b":1,"a":[2]},"success":true,"request_id":"c"})",
       R"({"request_id":"c","success":true,"error":null,"applied":{"a":[2],"b":1}})"},
      {"Request", "CanvasMutationResult", R"({"request_id":"c","success":false,"applied":null,"error":"e"})",
       R"({"request_id":"c","success":false,"error":"e","applied":null})"},
      {"Event", "CanvasMutationApplied", R"({"request_id":"c","success":true,"applied":"n1"})",
       R"({"request_id":"c","success":true,"error":null,"applied":"n1"})"},
      {"Request", "WorkflowResult", R"({"output":"","success":false,"request_id":"w"})",
       R"({"request_id":"w","success":false,"output":"","error":null})"},
      {"Event", "WorkflowResultReceived", R"({"output":"o","request_id":"w","extra":1})",
       R"({"request_id":"w","output":"o"})"},
      {"Event", "DaemonShuttingDown", R"({"extra":1,"reason":"update"})", R"({"reason":"update"})"},
  };
  test::expect_writing(cases);
}

TEST(ScreenshotAndReportMessages, ReportsAreReadIntoTheirRecords) {
  auto read = read_ws_message(
      test::frame("Request", "CanvasMutationResult", R"({"request_id":"c","success":true,"applied":null})"));
  // A failed ASSERT ends the test here, which keeps the lines below from reaching into a result
  // that holds no message.
  ASSERT_TRUE(read.ok());
  // std::get throws if the payload holds something other than a request, whereas a null from
  // record_of is caught by the next assertion before the pointer is used.
  const auto* canvas = record_of<RequestKind::CanvasMutationResult>(std::get<WsRequest>(read->payload));
  ASSERT_NE(canvas, nullptr);
  EXPECT_EQ(canvas->applied, std::nullopt);  // null is no value
  // The result variable is reused, which replaces the payload `canvas` was taken from, so that
  // pointer must not be used from here on.
  read = read_ws_message(
      test::frame("Request", "AnalyzeScreenshot", R"({"session_id":"s","image_base64":"x","prompt":null})"));
  ASSERT_TRUE(read.ok());
  const auto* shot = record_of<RequestKind::AnalyzeScreenshot>(std::get<WsRequest>(read->payload));
  ASSERT_NE(shot, nullptr);
  // `prompt` was sent as null and `model` was left out; both must end up as nullopt, so code using
  // the record cannot tell the two apart.
  EXPECT_EQ(shot->prompt, std::nullopt);
  EXPECT_EQ(shot->model, std::nullopt);
}

}  // namespace
}  // namespace corvanta::protocol
