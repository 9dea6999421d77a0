// The agent-worker messages and their record AgentInfo: what reads, what
// fails with which text, and what the writers produce.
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

using ::testing::StartsWith;

// An AgentInfo in array form, its seven values in field order: id, agent_type, status, task_id,
// progress_pct, started_at, cost_usd. The integer progress and the +02:00 offset are deliberate,
// as both change form when written: 50 becomes 50.0 and 05:04:05+02:00 becomes 03:04:05Z.
constexpr const char* kInfo7 = R"(["a","mission_control","Running","t",50,"2025-01-02T05:04:05+02:00",0.5])";

// Each row gives the message kind, its name, the data as JSON, and either "read" for success or
// the error text expected. Since the error texts are pinned, rewording one in the reader breaks
// rows here.
TEST(AgentWorkerMessages, ReadingTable) {
  // The message bodies tried as an array are refused, yet the nested AgentInfo accepts one, if it
  // has exactly seven elements; six and eight fail with different texts. Unknown keys are ignored
  // and repeated ones refused. When several fields are absent, the first in written order is
  // reported, so an agent with only an id lacks `agent_type`. An attempt is a u32: 4294967295
  // reads and 4294967296 fails. An agent's started_at must parse as a date-time, while a
  // handover's timestamp is plain text and takes "not a date".
  const ReadingCase cases[] = {
      {"Request", "SpawnAgent", R"(["t","coder",{}])",
       "invalid type: sequence, expected struct variant WsRequest::SpawnAgent"},
      {"Request", "SpawnAgent", R"({"task_id":"t","agent_type":"coder","config":{}})", "read"},
      {"Request", "SpawnAgent", R"({"task_id":"t","agent_type":"coder","config":[1]})",
       "invalid type: sequence, expected a map"},
      {"Request", "SpawnAgent", R"({"task_id":"t","agent_type":"coder","config":"x"})",
       R"(invalid type: string "x", expected a map)"},
      {"Request", "SpawnAgent", R"({"task_id":"t"})", "missing field `agent_type`"},
      {"Request", "StopAgent", R"({"agent_id":"a","extra":{"any":[1,null]}})", "read"},
      {"Request", "StopAgent", R"({})", "missing field `agent_id`"},
      {"Request", "GetAgentStatus", R"({"agent_id":"a","agent_id":"b"})", "duplicate field `agent_id`"},
      {"Request", "GetAgentStatus", R"("a")",
       R"(invalid type: string "a", expected struct variant WsRequest::GetAgentStatus)"},
      {"Response", "AgentSpawned", R"({"agent_id":"a"})", "missing field `agent_type`"},
      {"Response", "AgentStatus", std::string(R"({"agent":)") + kInfo7 + "}", "read"},
      {"Response", "AgentStatus", R"({"agent":null})", "invalid type: null, expected struct AgentInfo"},
      {"Response", "AgentStatus", R"({"agent":["a","x","Running",null,null,null]})",
       "invalid length 6, expected struct AgentInfo with 7 elements"},
      {"Response", "AgentStatus", R"({"agent":["a","x","Running",null,null,null,null,null]})",
       "invalid length 8, expected 7 elements in sequence"},
      {"Response", "AgentStatus", R"({"agent":{"id":"a","agent_type":"x"}})", "missing field `status`"},
      {"Response", "AgentStatus", R"({"agent":{"id":"a","agent_type":"x","status":"s","started_at":"yesterday"}})",
       "input contains invalid characters"},
      {"Response", "AgentStatus", R"({"agent":{"id":"a","agent_type":"x","status":"s","started_at":"2025-01-02"}})",
       "premature end of input"},
      {"Response", "AgentStatus", R"({"agent":{"id":"a","agent_type":"x","status":"s","started_at":5}})",
       "invalid type: integer `5`"},
      {"Response", "AgentList", R"({"agents":[]})", "read"},
      {"Response", "AgentList", R"({"agents":null})", "invalid type: null, expected a sequence"},
      {"Response", "AgentList", R"({})", "missing field `agents`"},
      {"Response", "AgentList", R"({"agents":[{"id":"a"}]})", "missing field `agent_type`"},
      {"Event", "TaskRetrying", R"({"task_id":"t","max_attempts":3})", "missing field `attempt`"},
      {"Event", "TaskRetrying", R"({"task_id":"t","attempt":1,"max_attempts":3,"error_feedback":"e"})", "read"},
      {"Event", "TaskAttemptStarted", R"({"task_id":"t","attempt":4294967295,"agent_id":"a"})", "read"},
      {"Event", "TaskAttemptStarted", R"({"task_id":"t","attempt":4294967296,"agent_id":"a"})",
       "invalid value: integer `4294967296`, expected u32"},
      {"Event", "TaskAttemptStarted", R"({"task_id":"t","attempt":-1,"agent_id":"a"})",
       "invalid value: integer `-1`, expected u32"},
      {"Event", "TaskAttemptStarted", R"({"task_id":"t","attempt":1.5,"agent_id":"a"})",
       "invalid type: floating point `1.5`, expected u32"},
      {"Event", "TaskAttemptStarted", R"({"task_id":"t","attempt":"1","agent_id":"a"})",
       R"(invalid type: string "1", expected u32)"},
      {"Event", "TaskAttemptResult", R"({"task_id":"t","attempt":1,"success":"yes"})",
       R"(invalid type: string "yes", expected a boolean)"},
      {"Event", "TaskHandoverCreated",
       R"({"task_id":"t","attempt":1,"handover_type":"spawn","timestamp":"not a date"})", "read"},
      {"Event", "AgentProviderSelected", R"({"agent_id":"a","task_id":"t","provider":"p"})", "missing field `model`"},
      {"Event", "AgentProviderSelected", R"([])",
       "invalid type: sequence, expected struct variant WsEvent::AgentProviderSelected"},
  };
  expect_reading(cases);
}

// Rows hold kind, name, input data and the exact text written back. The inputs shuffle keys, leave
// some out or add unknown ones, so the output shows the writer's own order and not an echo of what
// was read.
TEST(AgentWorkerMessages, WritersGiveEveryKeyInOrder) {
  // Absent optional fields are written as null rather than dropped, so a SpawnAgent without config
  // and one with a null config give the same text. Fractions of a second come out with three
  // digits, .25 as .250. The backoff_ms value 4294967296 is one past the u32 range and must pass
  // unchanged, so that field needs a wider type than attempt.
  const WritingCase cases[] = {
      {"Request", "SpawnAgent", R"({"agent_type":"coder","task_id":"t"})",
       R"({"task_id":"t","agent_type":"coder","config":null})"},
      {"Request", "SpawnAgent", R"({"task_id":"t","agent_type":"coder","config":null})",
       R"({"task_id":"t","agent_type":"coder","config":null})"},
      {"Request", "StopAgent", R"({"x":[1,2],"agent_id":"a"})", R"({"agent_id":"a"})"},
      {"Request", "GetAgentStatus", R"({"agent_id":"a"})", R"({"agent_id":"a"})"},
      {"Response", "AgentSpawned", R"({"agent_type":"coder","agent_id":"a"})",
       R"({"agent_id":"a","agent_type":"coder"})"},
      // the array form reads like the object; an offset time is held in UTC and written with Z
      {"Response", "AgentStatus", std::string(R"({"agent":)") + kInfo7 + "}",
       R"({"agent":{"id":"a","agent_type":"mission_control","status":"Running","task_id":"t",)"
       R"("progress_pct":50.0,"started_at":"2025-01-02T03:04:05Z","cost_usd":0.5}})"},
      {"Response", "AgentStatus",
       R"({"agent":{"status":"Idle","agent_type":"bot","id":"a","started_at":"2025-01-02T03:04:05.25Z"}})",
       R"({"agent":{"id":"a","agent_type":"bot","status":"Idle","task_id":null,)"
       R"("progress_pct":null,"started_at":"2025-01-02T03:04:05.250Z","cost_usd":null}})"},
      {"Response", "AgentList", R"({"agents":[]})", R"({"agents":[]})"},
      {"Event", "TaskHandoverCreated",
       R"({"timestamp":"not a date","agent_id":null,"handover_type":"spawn","attempt":1,"task_id":"t"})",
       R"({"task_id":"t","attempt":1,"handover_type":"spawn","agent_id":null,"timestamp":"not a date"})"},
      {"Event", "TaskAttemptResult", R"({"task_id":"t","attempt":2,"success":false})",
       R"({"task_id":"t","attempt":2,"success":false,"output":null,"duration_ms":null})"},
      {"Event", "TaskRetrying",
       R"({"task_id":"t","attempt":1,"max_attempts":3,"error_feedback":"e","backoff_ms":4294967296})",
       R"({"task_id":"t","attempt":1,"max_attempts":3,"error_feedback":"e","backoff_ms":4294967296})"},
      {"Event", "AgentProviderSelected", R"({"model":"m","provider":"p","task_id":"t","agent_id":"a"})",
       R"({"agent_id":"a","task_id":"t","provider":"p","model":"m"})"},
  };
  expect_writing(cases);
}

// A config's members come back with their values, in the map's own order.
TEST(AgentWorkerMessages, ASpawnConfigKeepsItsMembersAndValues) {
  // One member for each kind of JSON value, with an object nested in an array, so a conversion
  // that loses a type or a level shows up.
  const std::string config = R"({"n":1.5,"s":"x","b":true,"z":null,"a":[1,{"k":-2}],"o":{"p":"q"}})";
  auto r = read_ws_message(
      test::frame("Request", "SpawnAgent", R"({"task_id":"t","agent_type":"coder","config":)" + config + "}"));
  // Stops the test here on failure, because the payload is dereferenced next.
  ASSERT_TRUE(r.ok()) << r.error().message;
  const std::string out = written(r->payload);
  // Members are looked for one at a time, since their order inside config is not promised and
  // comparing the whole text would tie the test to it.
  for (const char* member :
       {R"("n":1.5)", R"("s":"x")", R"("b":true)", R"("z":null)", R"("a":[1,{"k":-2}])", R"("o":{"p":"q"})"}) {
    EXPECT_THAT(out, ::testing::HasSubstr(member));
  }
  // The order of the message's own keys is fixed, unlike that of the config members, so the text
  // up to the opening brace of config can be compared exactly.
  EXPECT_THAT(out, StartsWith(R"({"task_id":"t","agent_type":"coder","config":{)"));
}

// JSON has no notation for NaN or infinity, so writing such a number as is would make the whole
// message unreadable to a parser.
TEST(AgentWorkerMessages, NonFiniteProgressAndCostAreWrittenNull) {
  AgentInfo info;
  info.id = "a";
  info.agent_type = "mission_control";
  info.status = "Running";
  // One field is a float holding NaN and the other a double holding infinity, which covers both
  // widths and both kinds of non-finite value.
  info.progress_pct = std::numeric_limits<float>::quiet_NaN();
  info.cost_usd = std::numeric_limits<double>::infinity();
  // The two numbers come out just like task_id and started_at, which were left unset, so a
  // receiver cannot tell a non-finite value from an absent one.
  EXPECT_EQ(written(WsResponse{{ResponseKind::AgentStatus, AgentStatusData{info}}}),
            R"({"agent":{"id":"a","agent_type":"mission_control","status":"Running","task_id":null,)"
            R"("progress_pct":null,"started_at":null,"cost_usd":null}})");
}

}  // namespace
}  // namespace corvanta::protocol
