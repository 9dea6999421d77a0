// The autopilot's messages and its two records: what reads, what fails with
// which text, and what the writers produce (the keys left out when none
// included).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/tasks.h"

#include "message_frames.h"

namespace corvanta::protocol {
namespace {

using namespace test;

// One status record in exactly the form the writer gives it: keys in the writer's order, the cost
// as 0.0 and max_iterations as null. The writing table uses this string both as input and as
// expected output, so a change of key order or number form here breaks that round trip. Of the
// record's eight fields only thread_id is absent, because the writer leaves that key out when it
// has no value.
constexpr const char* kIdle =
    R"({"session_id":"s","status":"idle","iteration":0,"max_iterations":null,"total_cost":0.0,"retry_count":0,"stall_detected":false})";

// A row gives the message class, the message name, the JSON of its data, and the outcome: "read"
// or the error text. A message and a record differ in the forms they take. The data of a message
// must be an object, so [] and ["s"] are refused, while the config and the status record inside it
// also read from an array. Unknown keys are skipped whatever they hold, but a known key given
// twice is an error even when both values agree.
TEST(AutopilotMessages, ReadingTable) {
  // The config may be absent, null or {}. A number's error tells two mistakes apart: 2.5 and "3"
  // are of the wrong type, while -1 and 4294967296 are integers outside u32, which ends at
  // 4294967295. A whole number is fine for max_cost. The array form needs exactly 8 values, with
  // null for those not set, and 2 or 9 values give different texts. In the status record, status,
  // iteration and total_cost must be present, while max_iterations, retry_count, stall_detected
  // and thread_id may be missing.
  const ReadingCase cases[] = {
      {"Request", "StartAutopilot", R"({"session_id":"s"})", "read"},
      {"Request", "StartAutopilot", R"({"session_id":"s","config":null})", "read"},
      {"Request", "StartAutopilot", R"({"session_id":"s","config":{}})", "read"},
      {"Request", "StartAutopilot", R"({"session_id":"s","config":{"max_cost":5}})", "read"},
      {"Request", "StartAutopilot", R"({"session_id":"s","config":{"max_iterations":2.5}})",
       "invalid type: floating point `2.5`, expected u32"},
      {"Request", "StartAutopilot", R"({"session_id":"s","config":{"max_iterations":"3"}})",
       R"(invalid type: string "3", expected u32)"},
      {"Request", "StartAutopilot", R"({"session_id":"s","config":{"max_iterations":-1}})",
       "invalid value: integer `-1`, expected u32"},
      {"Request", "StartAutopilot", R"({"session_id":"s","config":{"max_iterations":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {"Request", "StartAutopilot", R"({"session_id":"s","config":{"max_backoff_ms":-5}})",
       "invalid value: integer `-5`, expected u64"},
      {"Request", "StartAutopilot", R"({"session_id":"s","config":{"auto_approve":1}})",
       "invalid type: integer `1`, expected a boolean"},
      {"Request", "StartAutopilot", R"({"session_id":"s","config":[10,true,null,300,3,60000,false,10.0]})", "read"},
      {"Request", "StartAutopilot", R"({"session_id":"s","config":[10,true]})",
       "invalid length 2, expected struct AutopilotConfig with 8 elements"},
      {"Request", "StartAutopilot", R"({"session_id":"s","config":[1,true,null,30,1,5000,false,1.0,null]})",
       "invalid length 9, expected 8 elements in sequence"},
      {"Request", "StartAutopilot", R"({"session_id":"s","config":"x"})",
       R"(invalid type: string "x", expected struct AutopilotConfig)"},
      {"Request", "StartAutopilot", R"({"config":{}})", "missing field `session_id`"},
      {"Request", "StartAutopilot", R"([])", "invalid type: sequence, expected struct variant WsRequest::StartAutopilot"},
      {"Request", "PauseAutopilot", R"(["s"])",
       "invalid type: sequence, expected struct variant WsRequest::PauseAutopilot"},
      {"Request", "ResumeAutopilot", R"({"session_id":"s","other":[1,{}]})", "read"},
      {"Request", "StopAutopilot", R"({"session_id":"s","session_id":"s"})", "duplicate field `session_id`"},
      {"Request", "GetAutopilotStatus", R"({})", "missing field `session_id`"},
      {"Request", "GetAutopilotStatus", R"(5)",
       "invalid type: integer `5`, expected struct variant WsRequest::GetAutopilotStatus"},
      {"Response", "AutopilotStatus", std::string(R"({"status":)") + kIdle + "}", "read"},
      {"Response", "AutopilotStatus", R"({"status":null})", "invalid type: null, expected struct AutopilotInfo"},
      {"Response", "AutopilotStatus", R"({})", "missing field `status`"},
      {"Response", "AutopilotStatus", R"({"status":{"session_id":"s","iteration":0,"total_cost":0}})",
       "missing field `status`"},
      {"Response", "AutopilotStatus", R"({"status":{"session_id":"s","status":"idle","total_cost":0}})",
       "missing field `iteration`"},
      {"Response", "AutopilotStatus", R"({"status":{"session_id":"s","status":"idle","iteration":0}})",
       "missing field `total_cost`"},
      {"Response", "AutopilotStatus", R"({"status":["s","idle",0,null,1.5,null,null,null]})", "read"},
      {"Response", "AutopilotStatus", R"({"status":["s","idle",0]})",
       "invalid length 3, expected struct AutopilotInfo with 8 elements"},
      {"Response", "AutopilotStatus", R"({"status":"s"})", R"(invalid type: string "s", expected struct AutopilotInfo)"},
      {"Event", "AutopilotIterationStarted", R"({"session_id":"s"})", "missing field `iteration`"},
      {"Event", "AutopilotIterationCompleted", R"({"session_id":"s","iteration":1})", "missing field `summary`"},
      {"Event", "AutopilotRetrying", R"({"session_id":"s","retry_count":1,"max_retries":3,"backoff_ms":5000})",
       "missing field `reason`"},
      {"Event", "AutopilotRetrying", R"({"session_id":"s","retry_count":1,"max_retries":3,"reason":"r"})",
       "missing field `backoff_ms`"},
      {"Event", "AutopilotRetrying", R"({"session_id":"s","max_retries":3,"backoff_ms":1,"reason":"r"})",
       "missing field `retry_count`"},
      {"Event", "AutopilotRetrying", R"({"session_id":"s","retry_count":1,"backoff_ms":1,"reason":"r"})",
       "missing field `max_retries`"},
      // backoff_ms is a u64; the two counts are u32
      {"Event", "AutopilotRetrying",
       R"({"session_id":"s","retry_count":1,"max_retries":3,"backoff_ms":4294967296,"reason":"r"})", "read"},
      {"Event", "AutopilotRetrying",
       R"({"session_id":"s","retry_count":4294967296,"max_retries":3,"backoff_ms":1,"reason":"r"})",
       "invalid value: integer `4294967296`, expected u32"},
      {"Event", "AutopilotRetrying",
       R"({"session_id":"s","retry_count":1,"max_retries":4294967296,"backoff_ms":1,"reason":"r"})",
       "invalid value: integer `4294967296`, expected u32"},
      {"Response", "AutopilotStatus", R"({"status":{"session_id":"s","status":"idle","iteration":0,"total_cost":0}})",
       "read"},
      {"Event", "AutopilotPaused", R"({"session_id":"s"})", "missing field `reason`"},
      {"Event", "AutopilotStopped", R"({"reason":"completed"})", "missing field `session_id`"},
      {"Event", "AutopilotStopped", R"([])", "invalid type: sequence, expected struct variant WsEvent::AutopilotStopped"},
  };
  // The four failing AutopilotRetrying rows with a missing field drop one key at a time and keep
  // the rest, so the error can only name the dropped key. If that event gains a required key,
  // these rows need it too.
  expect_reading(cases);
}

// The expected text depends on the record alone and not on how the input was laid out: keys given
// in another order come out in the declared order, an array comes out as an object, and the
// unknown key x is gone.
TEST(AutopilotMessages, WritersGiveEveryKeyInOrder) {
  // An absent config and an empty one stay distinct: the first is written as null, the second as
  // an object whose eight keys are null. The whole number 5 for max_cost comes back as 5.0, since
  // the field is floating point. In the status record thread_id, given first, moves behind
  // total_cost.
  const WritingCase cases[] = {
      {"Request", "StartAutopilot", R"({"session_id":"s"})", R"({"session_id":"s","config":null})"},
      {"Request", "StartAutopilot", R"({"config":{},"session_id":"s"})",
       R"({"session_id":"s","config":{"max_iterations":null,"auto_approve":null,"model":null,)"
       R"("stall_timeout_secs":null,"max_retries":null,"max_backoff_ms":null,"continue_thread":null,"max_cost":null}})"},
      {"Request", "StartAutopilot", R"({"session_id":"s","config":[10,true,null,300,3,60000,false,5]})",
       R"({"session_id":"s","config":{"max_iterations":10,"auto_approve":true,"model":null,)"
       R"("stall_timeout_secs":300,"max_retries":3,"max_backoff_ms":60000,"continue_thread":false,"max_cost":5.0}})"},
      {"Request", "PauseAutopilot", R"({"x":1,"session_id":"s"})", R"({"session_id":"s"})"},
      {"Response", "AutopilotStatus", std::string(R"({"status":)") + kIdle + "}",
       std::string(R"({"status":)") + kIdle + "}"},
      // none of the last three keys is written; max_iterations is written as null
      {"Response", "AutopilotStatus", R"({"status":["s","idle",0,null,1.5,null,null,null]})",
       R"({"status":{"session_id":"s","status":"idle","iteration":0,"max_iterations":null,"total_cost":1.5}})"},
      {"Response", "AutopilotStatus",
       R"({"status":{"thread_id":"s-thread-1","status":"running","session_id":"s","iteration":2,"max_iterations":10,"total_cost":0.25}})",
       R"({"status":{"session_id":"s","status":"running","iteration":2,"max_iterations":10,"total_cost":0.25,)"
       R"("thread_id":"s-thread-1"}})"},
      {"Event", "AutopilotRetrying",
       R"({"reason":"orchestrator error","backoff_ms":5000,"max_retries":3,"retry_count":1,"session_id":"s"})",
       R"({"session_id":"s","retry_count":1,"max_retries":3,"backoff_ms":5000,"reason":"orchestrator error"})"},
      {"Event", "AutopilotIterationCompleted", R"({"summary":"No pending tasks","iteration":0,"session_id":"s"})",
       R"({"session_id":"s","iteration":0,"summary":"No pending tasks"})"},
      {"Event", "AutopilotStopped", R"({"reason":"completed","session_id":"s"})",
       R"({"session_id":"s","reason":"completed"})"},
  };
  expect_writing(cases);
}

// JSON has no literal for NaN or infinity, so the writer has to put something else in their place.
// total_cost keeps its key and gets null; it is not dropped the way an unset retry_count or
// thread_id is.
TEST(AutopilotMessages, ATotalCostThatIsNoNumberIsWrittenAsNull) {
  for (double cost : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    // A fresh record per pass, with only four fields set. The expected text therefore also fixes
    // the defaults: iteration is 0, max_iterations has no value and is written as null, and
    // retry_count and thread_id have none and do not appear.
    AutopilotInfo info;
    info.session_id = "s";
    info.status = "running";
    info.total_cost = cost;
    // Setting this while retry_count stays unset shows that the optional keys at the end are
    // decided one by one, not as a group.
    info.stall_detected = true;
    EXPECT_EQ(written(WsResponse{{ResponseKind::AutopilotStatus, AutopilotStatusData{info}}}),
              R"({"status":{"session_id":"s","status":"running","iteration":0,"max_iterations":null,)"
              R"("total_cost":null,"stall_detected":true}})");
  }
}

}  // namespace
}  // namespace corvanta::protocol
