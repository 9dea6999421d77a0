// The mission-control messages and the reports of running agents: what
// reads, what fails with which text, and what the writers produce.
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

// Keys match by exact case, and an unknown key is skipped, so `Agent_id` ends as a missing
// `agent_id` and not as an error about the odd key. The data of a message must be an object: the
// array with both values of MissionMoveTask in place is still refused.
TEST(MissionMessages, ReadingTable) {
  // The values of `per_column` follow the same u32 rule as a plain field, with 4294967295 as the
  // largest that reads. The parts of MissionControlState are plain strings whose content is not
  // parsed, so "not json" and "[" are accepted. A whole number is fine for the floating
  // `total_cost_usd`, which is why the MissionCostUpdate rows fail at `total_tokens`. An optional
  // field is still typed: `percent_complete` may be absent, but the string "5" is not converted.
  const ReadingCase cases[] = {
      {"Request", "MissionMoveTask", R"(["t","Done"])",
       "invalid type: sequence, expected struct variant WsRequest::MissionMoveTask"},
      {"Request", "MissionMoveTask", R"({"task_id":"t","column":"Done"})", "read"},
      {"Request", "MissionSpawnAgent", R"({"session_id":"s"})", "missing field `role`"},
      {"Request", "MissionSetConcurrencyLimits", R"({"session_id":"s"})", "missing field `per_column`"},
      {"Request", "MissionSetConcurrencyLimits", R"({"session_id":"s","per_column":{"a":-1}})",
       "invalid value: integer `-1`, expected u32"},
      {"Request", "MissionSetConcurrencyLimits", R"({"session_id":"s","per_column":{"a":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {"Request", "MissionSetConcurrencyLimits", R"({"session_id":"s","per_column":{"a":2.5}})",
       "invalid type: floating point `2.5`, expected u32"},
      {"Request", "MissionSetConcurrencyLimits", R"({"session_id":"s","per_column":{"a":4294967295}})", "read"},
      {"Request", "MissionSetConcurrencyLimits", R"({"session_id":"s","per_column":[]})",
       "invalid type: sequence, expected a map"},
      {"Request", "MissionStopAgent", R"({"agent_id":"a","agent_id":"a"})", "duplicate field `agent_id`"},
      {"Request", "MissionStopAgent", R"({"Agent_id":"a"})", "missing field `agent_id`"},
      {"Request", "GetMissionControl", R"({"session_id":1})", "invalid type: integer `1`, expected a string"},
      {"Response", "MissionConcurrencyLimitsResult", R"({"per_column":"x"})",
       R"(invalid type: string "x", expected a map)"},
      {"Response", "MissionControlState", R"({"agents":"not json","tasks":"[","summary":""})", "read"},
      {"Response", "MissionAgentSpawned", R"({"agent_id":"a","name":"n","role":"r"})", "missing field `task_id`"},
      {"Response", "MissionDispatchRejected", R"(["x"])",
       "invalid type: sequence, expected struct variant WsResponse::MissionDispatchRejected"},
      {"Event", "MissionAgentStatusChanged", R"({"agent_id":"a","status":"failed { reason: \"x\" }"})", "read"},
      {"Event", "MissionCostUpdate", R"({"total_cost_usd":1,"total_tokens":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"Event", "MissionCostUpdate", R"({"total_cost_usd":1,"total_tokens":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {"Event", "AgentReportComplete", R"({"agent_id":"a","task_id":"t","summary":"s"})", "missing field `artifacts`"},
      {"Event", "AgentReportComplete", R"({"agent_id":"a","task_id":"t","summary":"s","artifacts":null})",
       "invalid type: null, expected a sequence"},
      {"Event", "AgentReportBlocked", R"({"agent_id":"a","task_id":"t"})", "missing field `reason`"},
      {"Event", "AgentRequestApproval", R"({"agent_id":"a","task_id":"t","action":"x"})", "missing field `description`"},
      {"Event", "AgentReportProgress", R"({"agent_id":"a","task_id":"t","message":"m","percent_complete":"5"})",
       R"(invalid type: string "5", expected f32)"},
  };
  // Matching is by prefix, so an expectation must be long enough to tell its error from similar
  // ones, for example by naming the field or the expected type.
  expect_reading(cases);
}

// Optional members are written even when they hold nothing, so GetAgentMessages gives the same
// bytes whether `agent_id` was null or absent in the input.
TEST(MissionMessages, WritersGiveEveryKeyInOrder) {
  // A repeated key is an error in a record but not in a map: `agent_id` given twice is refused in
  // the reading table, while {"Done":1,"Done":2} reads and leaves 2. Floating fields keep a
  // fraction when written, so 3 becomes 3.0 and 50 becomes 50.0, while the integer `total_tokens`
  // stays 7. The quotes inside the `agents` string are unescaped by the reader and escaped again
  // by the writer, which gives the same text.
  const WritingCase cases[] = {
      {"Request", "GetAgentMessages", R"({"session_id":"s"})", R"({"session_id":"s","agent_id":null})"},
      {"Request", "GetAgentMessages", R"({"agent_id":null,"session_id":"s"})", R"({"session_id":"s","agent_id":null})"},
      {"Request", "MissionSpawnAgent", R"({"name":"n","role":"Coder","session_id":"s"})",
       R"({"session_id":"s","role":"Coder","name":"n","target_column":null})"},
      {"Request", "MissionSetConcurrencyLimits", R"({"session_id":"s","per_column":{}})",
       R"({"session_id":"s","per_column":{},"global":null})"},
      // a column named twice keeps its last value
      {"Request", "MissionSetConcurrencyLimits", R"({"session_id":"s","per_column":{"Done":1,"Done":2},"global":3})",
       R"({"session_id":"s","per_column":{"Done":2},"global":3})"},
      {"Request", "MissionMoveTask", R"({"column":"Done","task_id":"t"})", R"({"task_id":"t","column":"Done"})"},
      {"Response", "MissionConcurrencyLimitsResult", R"({"per_column":{"Review":0}})",
       R"({"per_column":{"Review":0},"global":null})"},
      {"Response", "MissionControlState", R"({"agents":"[{\"a\":1}]","tasks":"[]","summary":"{}"})",
       R"({"agents":"[{\"a\":1}]","tasks":"[]","summary":"{}"})"},
      {"Event", "MissionTaskMoved", R"({"column":"Review","task_id":"t"})", R"({"task_id":"t","column":"Review"})"},
      {"Event", "MissionCostUpdate", R"({"total_tokens":7,"total_cost_usd":3})",
       R"({"total_cost_usd":3.0,"total_tokens":7})"},
      {"Event", "AgentReportComplete", R"({"agent_id":"a","task_id":"t","summary":"s","artifacts":[]})",
       R"({"agent_id":"a","task_id":"t","summary":"s","artifacts":[]})"},
      {"Event", "AgentReportBlocked", R"({"agent_id":"a","task_id":"t","reason":"r"})",
       R"({"agent_id":"a","task_id":"t","reason":"r","blocker_task_id":null})"},
      {"Event", "AgentReportProgress", R"({"agent_id":"a","task_id":"t","message":"m","percent_complete":50})",
       R"({"agent_id":"a","task_id":"t","message":"m","percent_complete":50.0})"},
      {"Event", "AgentReportProgress", R"({"agent_id":"a","task_id":"t","message":"m"})",
       R"({"agent_id":"a","task_id":"t","message":"m","percent_complete":null})"},
      {"Event", "AgentRequestApproval", R"({"description":"d","action":"x","task_id":"t","agent_id":"a"})",
       R"({"agent_id":"a","task_id":"t","action":"x","description":"d"})"},
  };
  // A row whose input does not read yields an empty string, which matches no row here, so a failed
  // read cannot pass as a correct write.
  expect_writing(cases);
}

// JSON has no number for NaN or infinity, so these values cannot come from the reading tables and
// the record is built in C++ instead. Written as null, the progress looks the same as one that was
// never given.
TEST(MissionMessages, NonFiniteProgressIsWrittenNull) {
  for (float f : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    // The kind and the record are given separately and have to belong together, since the writer
    // refuses a record that is not the kind's own. The values follow the field order of the
    // record: agent, task, message, progress.
    const WsEvent e{{EventKind::AgentReportProgress, AgentReportProgressData{"a", "t", "m", f}}};
    // If writing failed, the helper would record its own failure and return an empty string, so
    // this line would report a second one.
    EXPECT_EQ(written(WsPayload{e}), R"({"agent_id":"a","task_id":"t","message":"m","percent_complete":null})");
  }
}

}  // namespace
}  // namespace corvanta::protocol
