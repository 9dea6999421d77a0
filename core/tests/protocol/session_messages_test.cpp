// The session, memory and rules messages: what reads, what fails with
// which text, and what the writers produce.
#include <gtest/gtest.h>

#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/sessions.h"
#include "corvanta/protocol/state_db.h"

#include "message_frames.h"

namespace corvanta::protocol {
namespace {

using test::frame;
using test::outcome;
using test::written;

// Tests how session, memory and rules messages are read and written, starting from bodies given as
// JSON text. The table test compares the outcome of reading with "read" or an exact error text.
// The second test takes one session through the full path: read from a frame, fetched as a typed
// record, then written again. Both use this array of eleven values, the shortest form of a session
// that still reads. Its first time carries a +02:00 offset so that conversion to UTC becomes
// visible.
constexpr const char* kInfo11 =
    R"(["s","p","idle","m","2026-01-02T12:00:00+02:00","2026-01-02T12:00:00Z",3,0.5,"t",false,null])";

TEST(SessionMessages, ReadingTable) {
  struct Case {
    const char* type;
    const char* kind;
    std::string data;
    // Inside the struct this name hides the helper function of the same name, but in the loop
    // below the unqualified call still finds the function.
    const char* outcome;
  };
  // The arrays of 10, 13 and 14 values bracket the accepted lengths. Ten values stop after
  // `ephemeral` and are too few, eleven to thirteen leave the last two optional, and fourteen are
  // too many.
  const std::string info10 = R"(["s","p","idle",null,"2026-01-02T12:00:00Z","2026-01-02T12:00:00Z",3,0.5,null,false])";
  const std::string info13 =
      R"(["s","p","idle",null,"2026-01-02T12:00:00Z","2026-01-02T12:00:00Z",3,0.5,null,false,null,null,1])";
  const std::string info14 =
      R"(["s","p","idle",null,"2026-01-02T12:00:00Z","2026-01-02T12:00:00Z",3,0.5,null,false,null,null,1,2])";
  // Records nested in a body may be arrays, unlike the body itself: CreateSession takes six nulls
  // as its config but refuses five. For u32, -1 and 4294967296 fall just outside the range and are
  // reported as invalid values, while 2.5 is an invalid type. A float field accepts the integer 50
  // but not the string "50". Too short and too long arrays give differently worded errors. Times
  // in a session are parsed, so one without an offset ends in "premature end of input", whereas a
  // tree node accepts "yesterday" as it stands.
  const Case cases[] = {
      // data objects: objects only, exact names, others skipped
      {"Request", "GetSession", "{}", "missing field `session_id`"},
      {"Request", "GetSession", R"({"session_id":"a","session_id":"a"})", "duplicate field `session_id`"},
      {"Request", "GetSession", R"({"session_id":"a","x":[1,{}],"y":null})", "read"},
      {"Request", "GetSession", R"(["a"])", "invalid type: sequence, expected struct variant WsRequest::GetSession"},
      {"Request", "GetSession", "null", "invalid type: null, expected struct variant WsRequest::GetSession"},
      {"Request", "GetSession", R"({"Session_Id":"a"})", "missing field `session_id`"},
      {"Request", "GetSession", R"({"session_id":null})", "invalid type: unit value, expected a string"},
      {"Request", "ListSessions", "{}", "read"},
      {"Request", "ListSessions", R"({"project_id":null})", "read"},
      {"Request", "GetSessionTree", "{}", "missing field `project_id`"},
      {"Request", "ForkSession", "{}", "missing field `session_id`"},
      {"Request", "CreateSession", R"({"project_id":"p"})", "missing field `config`"},
      {"Request", "CreateSession", R"({"project_id":"p","config":{}})", "read"},
      {"Request", "CreateSession", R"({"project_id":"p","config":[null,null,null,null,null,null]})", "read"},
      {"Request", "CreateSession", R"({"project_id":"p","config":[null,null,null,null,null]})",
       "invalid length 5, expected struct SessionConfig with 6 elements"},
      {"Request", "CreateSession", R"({"project_id":"p","config":"x"})",
       "invalid type: string \"x\", expected struct SessionConfig"},
      {"Request", "ImportChat", R"({"project_id":"p","format":"json"})", "missing field `data`"},
      {"Response", "ChatExported", R"({"session_id":"s"})", "missing field `data`"},
      // u32 and f32
      {"Response", "SessionForked", R"({"original_session_id":"a","new_session_id":"b","message_count":-1})",
       "invalid value: integer `-1`, expected u32"},
      {"Response", "SessionForked", R"({"original_session_id":"a","new_session_id":"b","message_count":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"Response", "SessionForked", R"({"original_session_id":"a","new_session_id":"b","message_count":2.5})",
       "invalid type: floating point `2.5`, expected u32"},
      {"Response", "SessionForked", R"({"original_session_id":"a","new_session_id":"b","message_count":3})", "read"},
      {"Event", "SessionProgress", R"({"session_id":"s","progress_pct":50,"message":"m"})", "read"},
      {"Event", "SessionProgress", R"({"session_id":"s","progress_pct":"50","message":"m"})",
       "invalid type: string \"50\", expected f32"},
      // SessionInfo as an array of 10, 11, 13 and 14 values, and as an object
      {"Response", "Session", R"({"session":)" + info10 + "}",
       "invalid length 10, expected struct SessionInfo with 13 elements"},
      {"Response", "Session", std::string(R"({"session":)") + kInfo11 + "}", "read"},
      {"Response", "Session", R"({"session":)" + info13 + "}", "read"},
      {"Response", "Session", R"({"session":)" + info14 + "}", "invalid length 14, expected 13 elements in sequence"},
      {"Response", "Session",
       R"({"session":{"id":"s","project_id":"p","state":"idle","created_at":"2026-01-02T12:00:00Z",)"
       R"("updated_at":"2026-01-02T12:00:00Z","message_count":0,"total_cost":0}})",
       "missing field `ephemeral`"},
      {"Response", "Session",
       R"({"session":{"id":"s","project_id":"p","state":"idle","created_at":"2026-01-02T12:00:00",)"
       R"("updated_at":"2026-01-02T12:00:00Z","message_count":0,"total_cost":0,"ephemeral":true}})",
       "premature end of input"},
      {"Response", "SessionList", R"({"sessions":{}})", "invalid type: map, expected a sequence"},
      {"Response", "SessionTree", R"({"nodes":[["s","n",null,null,"yesterday",1]]})", "read"},
      {"Response", "SessionTree", R"({"nodes":[["s","n",null,null,"yesterday"]]})",
       "invalid length 5, expected struct SessionTreeNode with 6 elements"},
      // memory and rules
      {"Request", "GetMemories", "{}", "missing field `project_id`"},
      {"Request", "GetMemories", R"({"project_id":"p","extra":1})", "read"},
      {"Request", "ToggleMemory", R"({"memory_id":"m"})", "missing field `project_id`"},
      {"Request", "ToggleMemory", R"({"project_id":"p"})", "missing field `memory_id`"},
      {"Request", "DeleteMemory", "{}", "missing field `project_id`"},
      {"Request", "AddMemory", R"({"project_id":"p","content":"c","category":"tech"})", "missing field `tags`"},
      {"Request", "AddMemory", R"({"project_id":"p","content":"c","category":"tech","tags":[]})", "read"},
      {"Response", "MemoriesResult", R"({"memories":[]})", "invalid type: sequence, expected a string"},
      {"Response", "MemoriesResult", R"({"memories":"[]"})", "read"},
      {"Response", "ProjectRulesResult", R"({"project_id":"p","content":"","at":"2026-01-02T12:00:00Z"})", "read"},
      {"Response", "ProjectRulesResult", "{}", "missing field `project_id`"},
      {"Event", "RulesUpdated", R"({"project_id":"p","project_id":"p"})", "duplicate field `project_id`"},
      {"Event", "RulesUpdated", "7", "invalid type: integer `7`, expected struct variant WsEvent::RulesUpdated"},
  };
  // The kind and body are streamed into the failure message, because a mismatch alone would not
  // tell which of the many rows it came from.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.type, c.kind, c.data), c.outcome) << c.kind << " " << c.data;
}

TEST(SessionMessages, SessionInfoReadsOffsetsAsUtcAndWritesEveryMember) {
  // The explicit std::string is needed, since two plain character pointers cannot be joined with
  // +.
  auto r = read_ws_message(frame("Response", "Session", std::string(R"({"session":)") + kInfo11 + "}"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  // Gives a pointer into the payload held by `r`, so `r` has to stay alive and unchanged while
  // `data` is used.
  const auto* data = std::get<WsResponse>(r->payload).get_if<SessionData>();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(written(WsResponse{{ResponseKind::Session, *data}}),
            R"({"session":{"id":"s","project_id":"p","state":"idle","model":"m","created_at":"2026-01-02T10:00:00Z",)"
            R"("updated_at":"2026-01-02T12:00:00Z","message_count":3,"total_cost":0.5,"title":"t","ephemeral":false,)"
            R"("folder_id":null}})");
  // Works on a copy, as `data` points to a const record.
  SessionInfo bare = data->session;
  bare.model.reset();
  bare.title.reset();
  // An emptied `model` must still be written, as null. A search for that piece is enough here,
  // because the complete layout was compared above.
  EXPECT_NE(written(WsResponse{{ResponseKind::Session, SessionData{bare}}}).find(R"("model":null)"), std::string::npos);
}

}  // namespace
}  // namespace corvanta::protocol
