// The build and build-fix messages: optional configs absent, null or empty,
// the start time's offsets and fractions, floats written back, unsigned
// counts at and past their width, and diagnostics as objects or arrays.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvanta/protocol/dev_servers.h"
#include "corvanta/protocol/envelope.h"

#include "message_frames.h"

namespace corvanta::protocol {
namespace {

using namespace test;

// These are the build's members without braces, so a case can add or leave out what follows them.
// The text must stay in the writer's order, because WritingTable uses it in the expected text as
// well as in the input. With nothing appended it is one required member short: `{"build":{` +
// kInfo + `}}` is refused for `started_at`, whereas `duration_secs` may be absent.
const char* const kInfo = R"("id":"b","project_id":"p","status":"running","phase":"build","output_lines":[])";

// Each row gives the message type, the kind, the data object and the outcome, which is the word
// "read" or the exact refusal. The type matters as much as the kind: `{"build_id":"b"}` is a full
// BuildStarted response, but as a BuildStarted event it lacks `project_id`. The data itself has to
// be an object, so `["b"]` is refused for StopBuild, while records nested inside it, such as the
// config or a build error, may also be arrays.
TEST(BuildMessages, ReadingTable) {
  // The nested array form has no optional tail: `["npm test",null,null]` fills the three slots of
  // the config and reads, while two elements are refused, although an object may omit all three.
  // Integer width is tested at its edge: attempt 4294967295 is 2^32-1 and reads, one more is an
  // invalid value, and 3.0 is an invalid type although it is whole. The rating is signed, so
  // -2147483648 reads and 2147483648 does not. An error object without `code` and `severity` is
  // refused for `severity`, since `code` may be absent.
  const ReadingCase cases[] = {
      {"Request", "StartBuild", R"({"project_id":"p","config":{"command":"x","extra":1}})", "read"},
      {"Request", "StartBuild", R"({"project_id":"p","config":["npm test",null,null]})", "read"},
      {"Request", "StartBuild", R"({"project_id":"p","config":["npm test",null]})",
       "invalid length 2, expected struct BuildConfig with 3 elements"},
      {"Request", "StartBuild", R"({"project_id":"p","config":"npm test"})",
       "invalid type: string \"npm test\", expected struct BuildConfig"},
      {"Request", "StartBuild", R"({"project_id":"p","config":{"env":{"A":1}}})",
       "invalid type: integer `1`, expected a string"},
      {"Request", "StartBuild", R"({"config":{}})", "missing field `project_id`"},
      {"Request", "StopBuild", R"(["b"])", "invalid type: sequence, expected struct variant WsRequest::StopBuild"},
      {"Request", "GetBuildStatus", R"({"build_id":"b","build_id":"c"})", "duplicate field `build_id`"},
      {"Response", "BuildStatus",
       std::string(
           R"({"build":{"id":"b","project_id":"p","status":"s","phase":"build","started_at":"2026-01-01T00:00:00Z"}})"),
       "missing field `output_lines`"},
      {"Response", "BuildStatus", std::string(R"({"build":{)") + kInfo + "}}", "missing field `started_at`"},
      {"Response", "BuildStatus", std::string(R"({"build":{)") + kInfo + R"(,"started_at":"yesterday"}})",
       "input contains invalid characters"},
      {"Response", "BuildStarted", R"({"build_id":"b"})", "read"},
      {"Event", "BuildStarted", R"({"build_id":"b"})", "missing field `project_id`"},
      {"Event", "BuildCompleted", R"({"build_id":"b","success":true,"duration_secs":null})",
       "invalid type: unit value, expected f64"},
      {"Event", "BuildOutput", R"({"build_id":"b","line":"l","is_stderr":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {"Event", "BuildAttempt", R"({"session_id":"s","attempt":4294967295,"max_attempts":0,"error_count":1})", "read"},
      {"Event", "BuildAttempt", R"({"session_id":"s","attempt":4294967296,"max_attempts":0,"error_count":1})",
       "invalid value: integer `4294967296`"},
      {"Event", "BuildAttempt", R"({"session_id":"s","attempt":-1,"max_attempts":0,"error_count":1})",
       "invalid value: integer `-1`"},
      {"Event", "BuildAttempt", R"({"session_id":"s","attempt":3.0,"max_attempts":0,"error_count":1})",
       "invalid type: floating point `3.0`"},
      {"Event", "BuildFixSuccess", R"({"session_id":"s"})", "missing field `total_attempts`"},
      {"Event", "BuildFixFailed", R"({"session_id":"s","remaining_errors":null})",
       "invalid type: null, expected a sequence"},
      {"Event", "BuildFixFailed", R"({"session_id":"s"})", "missing field `remaining_errors`"},
      {"Event", "BuildFixFailed", R"({"session_id":"s","remaining_errors":[["f",1,2,"m",null]]})",
       "invalid length 5, expected struct BuildErrorInfo with 6 elements"},
      {"Event", "BuildFixFailed",
       R"({"session_id":"s","remaining_errors":[{"file":"f","line":1,"column":2,"message":"m"}]})",
       "missing field `severity`"},
      {"Event", "BuildFixFailed", R"({"session_id":"s","remaining_errors":[7]})",
       "invalid type: integer `7`, expected struct BuildErrorInfo"},
      {"Event", "BuildFixFailed", R"([])", "invalid type: sequence, expected struct variant WsEvent::BuildFixFailed"},
      {"Event", "TriggerFileDetected", R"({"trigger_id":"t","filename":"a.md","prompt":null})",
       "invalid type: unit value, expected a string"},
      {"Event", "TriggerFileDetected", R"(["t","a.md","p"])",
       "invalid type: sequence, expected struct variant WsEvent::TriggerFileDetected"},
      {"Request", "ReportBrowserError", R"({"type":"error","message":"m","ts":9000000000000000000})", "read"},
      {"Request", "ReportBrowserError", R"({"type":"error","message":"m"})", "missing field `ts`"},
      {"Request", "ReportBrowserError", R"({"type":"error","message":"m","ts":1,"line":-1})",
       "invalid value: integer `-1`"},
      {"Request", "ReportBrowserError", R"([])",
       "invalid type: sequence, expected struct variant WsRequest::ReportBrowserError"},
      {"Request", "ReadRecentErrors", R"({"lines":null})", "read"},
      {"Request", "RateResponse", R"({"session_id":"s","message_id":"m","rating":-2147483648})", "read"},
      {"Request", "RateResponse", R"({"session_id":"s","message_id":"m","rating":2147483648})",
       "invalid value: integer `2147483648`"},
      {"Request", "ExportDiagnostics", R"({})", "missing field `format`"},
  };
  expect_reading(cases);
}

// The third column is read and the fourth is the exact data text expected back. Inputs with
// shuffled or unknown members come back in the record's own order without the extras, so
// reordering the members in a writer changes these results even though the JSON would mean the
// same.
TEST(BuildMessages, WritingTable) {
  // An absent config and a null one both become null, but `{}` stays a config with three null
  // members, so the two states must not be merged. The start time is moved to UTC:
  // 12:00:00.5+02:00 is 10:00:00.5, written `10:00:00.500Z`, while whole seconds get no fraction.
  // Durations are floats, so an integer 3 returns as `3.0`. In a build status an absent duration
  // is written as null. Build errors read from arrays are written as objects.
  const WritingCase cases[] = {
      {"Request", "StartBuild", R"({"project_id":"p"})", R"({"project_id":"p","config":null})"},
      {"Request", "StartBuild", R"({"project_id":"p","config":null})", R"({"project_id":"p","config":null})"},
      {"Request", "StartBuild", R"({"project_id":"p","config":{}})",
       R"({"project_id":"p","config":{"command":null,"args":null,"env":null}})"},
      {"Request", "StartBuild", R"({"project_id":"p","config":["npm test",null,null]})",
       R"({"project_id":"p","config":{"command":"npm test","args":null,"env":null}})"},
      {"Response", "BuildStatus",
       std::string(R"({"build":{)") + kInfo + R"(,"started_at":"2026-03-01T12:00:00.5+02:00"}})",
       std::string(R"({"build":{)") + kInfo + R"(,"started_at":"2026-03-01T10:00:00.500Z","duration_secs":null}})"},
      {"Response", "BuildStatus",
       std::string(R"({"build":{)") + kInfo + R"(,"started_at":"2026-03-01T10:00:00Z","duration_secs":3}})",
       std::string(R"({"build":{)") + kInfo + R"(,"started_at":"2026-03-01T10:00:00Z","duration_secs":3.0}})"},
      {"Event", "BuildCompleted", R"({"build_id":"b","success":false,"duration_secs":3})",
       R"({"build_id":"b","success":false,"duration_secs":3.0})"},
      {"Event", "BuildOutput", R"({"is_stderr":true,"line":"","build_id":"b"})",
       R"({"build_id":"b","line":"","is_stderr":true})"},
      {"Event", "BuildFixFailed", R"({"session_id":"s","remaining_errors":[]})",
       R"({"session_id":"s","remaining_errors":[]})"},
      {"Event", "BuildFixFailed",
       R"({"session_id":"s","remaining_errors":[["a.rs",4294967295,0,"m",null,"error"],{"x":1,"severity":"warning","message":"w","column":9,"line":3,"file":"b.rs","code":"E1"}]})",
       R"({"session_id":"s","remaining_errors":[{"file":"a.rs","line":4294967295,"column":0,"message":"m","code":null,"severity":"error"},{"file":"b.rs","line":3,"column":9,"message":"w","code":"E1","severity":"warning"}]})"},
      {"Event", "BuildAttempt", R"({"session_id":"s","attempt":4294967295,"max_attempts":5,"error_count":0,"x":[]})",
       R"({"session_id":"s","attempt":4294967295,"max_attempts":5,"error_count":0})"},
      {"Event", "TriggerFileDetected", R"({"prompt":"p","filename":"a.md","trigger_id":"t"})",
       R"({"trigger_id":"t","filename":"a.md","prompt":"p"})"},
      {"Request", "ReadRecentErrors", R"({})", R"({"lines":null})"},
      {"Request", "ReportBrowserError", R"({"ts":5,"message":"m","type":"t"})",
       R"({"type":"t","message":"m","file":null,"line":null,"col":null,"stack":null,"ts":5})"},
      {"Response", "RecentErrorsResult", R"({"lines":"","sources":[]})", R"({"lines":"","sources":[]})"},
  };
  expect_writing(cases);
}

}  // namespace
}  // namespace corvanta::protocol
