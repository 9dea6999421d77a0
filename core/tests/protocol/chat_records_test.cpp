// The chat and agent-activity records: data objects read and written back as
// exact text, and the refusals of malformed ones, one table per group of
// messages.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "corvanta/protocol/chat.h"
#include "corvanta/protocol/chat_date_time.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/message_edits.h"

#include "message_frames.h"

namespace corvanta::protocol {
namespace {

using test::frame;

// A data object read as the kind's record and written back.
struct Golden {
  // Rows are filled by position, so these four fields cannot change order without changing each
  // table. The value is the outer message type: Request, Response or Event.
  const char* type;
  const char* kind;
  // This is the data alone; `expect_goldens` puts the envelope around it. Many rows shuffle the
  // members or add unknown ones, to show that neither affects what is held.
  const char* read;
  // The comparison is on text, so member order, nulls and number forms such as `50.0` all count.
  const char* written;
};

// A data object that the kind's reader refuses, with the refusal's text.
struct Refusal {
  const char* type;
  const char* kind;
  // This may be any JSON value, not just an object: rows also pass `null` and `[]` to check the
  // refusal of the data as a whole.
  const char* data;
  // This is the complete message, without whatever else `to_string()` would add.
  const char* error;
};

// Each row goes through four steps: read, write, compare the text, then read the written text
// again and compare the messages. A failed ASSERT returns from this helper only, so the remaining
// rows of that table are skipped while the calling test carries on with its next table. A failed
// EXPECT lets the loop go on.
void expect_goldens(std::span<const Golden> cases) {
  for (const auto& c : cases) {
    // All rows fail on the same source lines, so without this trace a failure would not tell which
    // row it came from.
    SCOPED_TRACE(std::string(c.kind) + " " + c.read);
    auto m = read_ws_message(frame(c.type, c.kind, c.read));
    // This has to stop the helper, because the next step takes `m.value()`, which exists only
    // after a successful read.
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    auto text = write_ws_message(m.value());
    ASSERT_TRUE(text.ok());
    // The expected side is built by the same `frame` as the input, so the writer must also
    // reproduce the envelope exactly as `frame` spells it.
    EXPECT_EQ(text.value(), frame(c.type, c.kind, c.written));
    // what was written reads back to the same message
    auto again = read_ws_message(text.value());
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    // The first text need not equal the second, but both must give the same record: a message
    // without `skip_injection_scan` and its written form with `false` compare equal here. Numbers
    // that are not finite cannot be tested this way, since they are written as null and do not
    // return as the same value. Those cases build their records in code instead.
    EXPECT_EQ(again.value(), m.value());
  }
}

// A row that is accepted by mistake ends the whole table, because there is no error to look at. A
// row refused with the wrong text is reported and the loop goes on to the next one.
void expect_refusals(std::span<const Refusal> cases) {
  for (const auto& c : cases) {
    auto m = read_ws_message(frame(c.type, c.kind, c.data));
    ASSERT_FALSE(m.ok()) << c.kind << " " << c.data;
    // The whole wording is compared, so any change to the reader's phrasing, including the type it
    // names such as `u32` or `f64`, has to be made in these tables too.
    EXPECT_EQ(m.error().message, c.error) << c.kind << " " << c.data;
  }
}

template <class Rec>
Rec read_record(std::string_view type, std::string_view kind, std::string_view data) {
  auto m = read_ws_message(frame(type, kind, data));
  EXPECT_TRUE(m.ok()) << kind << " " << data << ": " << (m.ok() ? "" : m.error().to_string());
  if (!m.ok()) return Rec{};
  const Rec* rec = nullptr;
  std::visit([&](const auto& p) { rec = p.template get_if<Rec>(); }, m.value().payload);
  EXPECT_NE(rec, nullptr) << kind;
  return rec ? *rec : Rec{};
}

// Writes a payload built in code, for values that JSON text cannot carry, such as infinity and
// NaN. The payload is a whole `WsResponse` or `WsEvent`, including its kind.
template <class Payload>
std::string written(Payload payload) {
  // The results are compared with `frame(...)`, so the id "r" and the empty last member have to
  // agree with the envelope that `frame` produces.
  auto text = write_ws_message(WsMessage{"r", std::move(payload), std::nullopt});
  EXPECT_TRUE(text.ok());
  // A failed write yields an empty string, so the caller's comparison fails too instead of
  // reaching for a value that is not there.
  return text.ok() ? text.value() : "";
}

// Gives an instant on 1 March 2025, the day used by the date texts it is compared with. The
// fraction is taken in nanoseconds, and coarser units convert to that without loss, so callers may
// pass milliseconds or microseconds directly.
ChatDateTime utc(int h, int mi, int s, std::chrono::nanoseconds frac = {}) {
  using namespace std::chrono;
  // The sum takes the finest unit among its parts, so nothing is rounded: `utc(10, 0, 0,
  // microseconds{250001})` is 10:00:00.250001 exactly.
  return ChatDateTime{sys_days{year{2025} / 3 / 1} + hours{h} + minutes{mi} + seconds{s} + frac};
}

// Shows which members belong to which request. `project_id` is kept by SearchChatHistory but
// dropped as unknown by SearchAllSessions, and ClearChatHistory drops `model`. Message ids are
// plain text at this level: "+7" comes back as "+7" and is not normalised to 7, and an empty
// session id is accepted as well.
TEST(ChatRequests, ReadAndWrittenBack) {
  // The server list has to keep an empty list apart from no list: absent and null are both written
  // as null, while `[]` stays `[]`. The limit is tested at its largest value, 4294967295, which is
  // 2^32-1, and unlike the token counts of a chat message an absent limit is written as null
  // rather than left out.
  const Golden cases[] = {
      {"Request", "GetChatHistory", R"({"limit":null,"session_id":"s"})", R"({"session_id":"s","limit":null})"},
      {"Request", "GetChatHistory", R"({"session_id":"s","limit":4294967295,"x":[1]})",
       R"({"session_id":"s","limit":4294967295})"},
      {"Request", "ClearChatHistory", R"({"session_id":"s","model":"m"})", R"({"session_id":"s"})"},
      {"Request", "CancelChatMessage", R"({"session_id":""})", R"({"session_id":""})"},
      {"Request", "RegenerateChatTitle", R"({"session_id":"s"})", R"({"session_id":"s"})"},
      {"Request", "SearchChatHistory", R"({"limit":100,"query":"q","project_id":"p"})",
       R"({"query":"q","project_id":"p","limit":100})"},
      {"Request", "SearchChatHistory", R"({"query":"q"})", R"({"query":"q","project_id":null,"limit":null})"},
      {"Request", "SearchAllSessions", R"({"query":"q","project_id":"p"})", R"({"query":"q","limit":null})"},
      {"Request", "EditMessage", R"({"new_content":"n","message_id":"+7","session_id":"s"})",
       R"({"session_id":"s","message_id":"+7","new_content":"n"})"},
      {"Request", "DeleteMessage", R"({"message_id":"7","session_id":"s"})", R"({"session_id":"s","message_id":"7"})"},
      {"Request", "ResendFromMessage", R"({"session_id":"s","message_id":"5"})",
       R"({"session_id":"s","message_id":"5"})"},
      {"Request", "GetMessageDebugInfo", R"({"message_id":"m","session_id":"s"})",
       R"({"session_id":"s","message_id":"m"})"},
      // a missing flag reads as false; absent optional members are written as null
      {"Request", "SendChatMessage", R"({"role":"user","content":"hi","session_id":"s","x":{}})",
       R"({"session_id":"s","content":"hi","role":"user","enabled_mcp_servers":null,"skip_injection_scan":false,)"
       R"("attachment_base64":null,"attachment_filename":null,"attachment_type":null,"clerk_jwt":null})"},
      {"Request", "SendChatMessage",
       R"({"clerk_jwt":"t","attachment_type":"image/png","attachment_filename":"a.png","attachment_base64":"AA==",)"
       R"("skip_injection_scan":true,"enabled_mcp_servers":[],"role":"system","content":"","session_id":"s"})",
       R"({"session_id":"s","content":"","role":"system","enabled_mcp_servers":[],"skip_injection_scan":true,)"
       R"("attachment_base64":"AA==","attachment_filename":"a.png","attachment_type":"image/png","clerk_jwt":"t"})"},
      {"Request", "SendChatMessage",
       R"({"session_id":"s","content":"c","role":"user","enabled_mcp_servers":null,"clerk_jwt":null})",
       R"({"session_id":"s","content":"c","role":"user","enabled_mcp_servers":null,"skip_injection_scan":false,)"
       R"("attachment_base64":null,"attachment_filename":null,"attachment_type":null,"clerk_jwt":null})"},
  };
  expect_goldens(cases);
}

// Most rows carry one fault each, so the text shows which check caught it. Requests take their
// data as an object only: `["s","c","user"]` is refused even though it lists the required members
// of SendChatMessage in order.
TEST(ChatRequests, Refusals) {
  // Two kinds of number error are kept apart. -1 and 4294967296 are integers outside the range and
  // give an invalid value, while 2.5 is a different type of number and gives an invalid type.
  // There is no conversion between types either: the id 7 without quotes is refused where "7"
  // reads, 1 does not count as true, and a single string does not count as a list of one server.
  const Refusal cases[] = {
      {"Request", "GetChatHistory", R"({"session_id":"s","limit":-1})", "invalid value: integer `-1`, expected u32"},
      {"Request", "GetChatHistory", R"({"session_id":"s","limit":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"Request", "GetChatHistory", R"({"session_id":"s","limit":2.5})",
       "invalid type: floating point `2.5`, expected u32"},
      {"Request", "GetChatHistory", R"({"session_id":"a","session_id":"b"})", "duplicate field `session_id`"},
      // an optional key may not come twice either, also after a null
      {"Request", "SearchAllSessions", R"({"query":"q","limit":null,"limit":1})", "duplicate field `limit`"},
      {"Request", "GetChatHistory", R"({"limit":1})", "missing field `session_id`"},
      {"Request", "GetChatHistory", R"([["s"]])",
       "invalid type: sequence, expected struct variant WsRequest::GetChatHistory"},
      {"Request", "SearchChatHistory", R"({"project_id":"p"})", "missing field `query`"},
      {"Request", "SearchChatHistory", R"({"query":7})", "invalid type: integer `7`, expected a string"},
      {"Request", "EditMessage", R"({"session_id":"s","message_id":7,"new_content":"n"})",
       "invalid type: integer `7`, expected a string"},
      {"Request", "EditMessage", R"({"session_id":"s","message_id":"7"})", "missing field `new_content`"},
      // the answer would not use the session, but the record requires it
      {"Request", "GetMessageDebugInfo", R"({"message_id":"m"})", "missing field `session_id`"},
      {"Request", "ClearChatHistory", "null", "invalid type: null, expected struct variant WsRequest::ClearChatHistory"},
      {"Request", "SendChatMessage", R"({"session_id":"s","content":"c"})", "missing field `role`"},
      // the flag has a default, but null is no boolean
      {"Request", "SendChatMessage", R"({"session_id":"s","content":"c","role":"user","skip_injection_scan":null})",
       "invalid type: unit value, expected a boolean"},
      {"Request", "SendChatMessage", R"({"session_id":"s","content":"c","role":"user","skip_injection_scan":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"Request", "SendChatMessage", R"({"session_id":"s","content":"c","role":"user","enabled_mcp_servers":"a"})",
       R"(invalid type: string "a", expected a sequence)"},
      {"Request", "SendChatMessage", R"({"session_id":"s","content":"c","role":"user","clerk_jwt":null,"clerk_jwt":"t"})",
       "duplicate field `clerk_jwt`"},
      {"Request", "SendChatMessage", R"(["s","c","user"])",
       "invalid type: sequence, expected struct variant WsRequest::SendChatMessage"},
  };
  expect_refusals(cases);
}

// The messages, tool calls and search results inside the data may each come as an object or as an
// array of values in member order. Both forms are written back as objects, so the array form never
// survives a round trip.
TEST(ChatHistoryRecords, ReadAndWrittenBack) {
  // The array row for s-3 has nine of ten values: cost null, input tokens 3, output tokens null.
  // It is written with `cost_usd` null, `token_input` 3, no `token_output` and `is_partial` false.
  // Tool arguments are free JSON whose keys come back sorted, so `{"b":1,"a":[null]}` becomes
  // `{"a":[null],"b":1}`. In search results `created_at` is plain text: "now" and a time without a
  // zone pass through unchanged, whereas a message's time is parsed and rewritten in UTC.
  const Golden cases[] = {
      // no token counts: both keys left out, cost and tool calls written as null
      {"Response", "ChatHistory",
       R"({"messages":[{"id":"s-1","session_id":"s","role":"user","content":"hi","created_at":"2025-03-01T10:00:00.250Z"}]})",
       R"({"messages":[{"id":"s-1","session_id":"s","role":"user","content":"hi","tool_calls":null,)"
       R"("created_at":"2025-03-01T10:00:00.250Z","cost_usd":null,"is_partial":false}]})"},
      {"Response", "ChatHistory",
       R"({"messages":[{"is_partial":true,"token_output":12,"cost_usd":0.5,"created_at":"2025-03-01 12:00:00+02:00",)"
       R"("tool_calls":[{"status":"done","result":null,"arguments":{"b":1,"a":[null]},"name":"bash","id":"c"}],)"
       R"("content":"","role":"assistant","session_id":"s","id":"s-2","extra":{}}]})",
       R"({"messages":[{"id":"s-2","session_id":"s","role":"assistant","content":"","tool_calls":[{"id":"c",)"
       R"("name":"bash","arguments":{"a":[null],"b":1},"result":null,"status":"done"}],)"
       R"("created_at":"2025-03-01T10:00:00Z","cost_usd":0.5,"token_output":12,"is_partial":true}]})"},
      // array forms: a message may stop before is_partial
      {"Response", "ChatHistory",
       R"({"messages":[["s-3","s","user","c",[["c1","read",null,"ok","done"]],"2025-03-01t10:00:00.000001utc",null,3,null]]})",
       R"({"messages":[{"id":"s-3","session_id":"s","role":"user","content":"c","tool_calls":[{"id":"c1",)"
       R"("name":"read","arguments":null,"result":"ok","status":"done"}],"created_at":"2025-03-01T10:00:00.000001Z",)"
       R"("cost_usd":null,"token_input":3,"is_partial":false}]})"},
      {"Response", "ChatHistory", R"({"messages":[]})", R"({"messages":[]})"},
      {"Response", "ChatSearchResults",
       R"({"results":[{"created_at":"2025-03-01 10:00:00","sender":"user","snippet":"<b>x</b>","message_id":"4",)"
       R"("session_title":"","session_id":"s"},["t","T","5","y","assistant","now"]]})",
       R"({"results":[{"session_id":"s","session_title":"","message_id":"4","snippet":"<b>x</b>","sender":"user",)"
       R"("created_at":"2025-03-01 10:00:00"},{"session_id":"t","session_title":"T","message_id":"5","snippet":"y",)"
       R"("sender":"assistant","created_at":"now"}]})"},
      {"Response", "ChatSearchResults", R"({"results":[]})", R"({"results":[]})"},
  };
  expect_goldens(cases);
}

// Where several members are missing, the refusal names the first required one in the record's
// order: a message without `role` and `created_at` is refused for `role`. A message that lacks
// `tool_calls` and `created_at` is refused for `created_at`, because tool calls are optional.
TEST(ChatHistoryRecords, Refusals) {
  // A message array must have nine or ten values. Eight is too few, eleven is too many and has its
  // own wording, and a tenth value of null is refused, because the default for `is_partial`
  // applies only when the value is absent. The same holds for the object form. Dates fail in three
  // ways: text that ends before the zone, characters that do not fit, such as a second space, and
  // values out of range, such as 30 February. A date given as a number is refused by type.
  const Refusal cases[] = {
      {"Response", "ChatHistory", R"({"messages":[{"id":"i","session_id":"s","content":"c"}]})", "missing field `role`"},
      {"Response", "ChatHistory", R"({"messages":[{"id":"i","id":"j"}]})", "duplicate field `id`"},
      // members are read in their order: the first one's type error comes first
      {"Response", "ChatHistory", R"({"messages":[{"id":5,"id":"j"}]})", "invalid type: integer `5`, expected a string"},
      {"Response", "ChatHistory", R"({"messages":[{"id":"i","session_id":"s","role":"user","content":"c"}]})",
       "missing field `created_at`"},
      {"Response", "ChatHistory", R"({"messages":[7]})", "invalid type: integer `7`, expected struct ChatMessage"},
      {"Response", "ChatHistory", R"({"messages":{}})", "invalid type: map, expected a sequence"},
      {"Response", "ChatHistory", R"({"messages":[["i","s","user","c",null,"2025-03-01T10:00:00Z",null,null]]})",
       "invalid length 8, expected struct ChatMessage with 10 elements"},
      {"Response", "ChatHistory",
       R"({"messages":[["i","s","user","c",null,"2025-03-01T10:00:00Z",null,null,null,false,1]]})",
       "invalid length 11, expected 10 elements in sequence"},
      {"Response", "ChatHistory",
       R"({"messages":[["i","s","user","c",null,"2025-03-01T10:00:00Z",null,null,null,null]]})",
       "invalid type: unit value, expected a boolean"},
      {"Response", "ChatHistory",
       R"({"messages":[{"id":"i","session_id":"s","role":"user","content":"c","created_at":"2025-03-01T10:00:00Z","is_partial":null}]})",
       "invalid type: unit value, expected a boolean"},
      {"Response", "ChatHistory",
       R"({"messages":[{"id":"i","session_id":"s","role":"user","content":"c","created_at":"2025-03-01T10:00:00Z","token_input":-1}]})",
       "invalid value: integer `-1`, expected u32"},
      {"Response", "ChatHistory",
       R"({"messages":[{"id":"i","session_id":"s","role":"user","content":"c","created_at":"2025-03-01T10:00:00Z","cost_usd":"1"}]})",
       "invalid type: string \"1\", expected f64"},
      // the zone must be there
      {"Response", "ChatHistory",
       R"({"messages":[{"id":"i","session_id":"s","role":"user","content":"c","created_at":"2025-03-01 10:00:00"}]})",
       "premature end of input"},
      {"Response", "ChatHistory",
       R"({"messages":[{"id":"i","session_id":"s","role":"user","content":"c","created_at":"2025-03-01  10:00:00Z"}]})",
       "input contains invalid characters"},
      // a year past 2262 is beyond the clock's nanoseconds
      {"Response", "ChatHistory",
       R"({"messages":[{"id":"i","session_id":"s","role":"user","content":"c","created_at":"4050-02-23 00:00:00UTC"}]})",
       "input is out of range"},
      {"Response", "ChatHistory",
       R"({"messages":[{"id":"i","session_id":"s","role":"user","content":"c","created_at":1740823200}]})",
       "invalid type: integer `1740823200`, expected a formatted date and time string"},
      {"Response", "ChatHistory",
       R"({"messages":[{"id":"i","session_id":"s","role":"user","content":"c","created_at":"2025-02-30T10:00:00Z"}]})",
       "input is out of range"},
      // tool calls: arguments may be null but must be there
      {"Response", "ChatHistory",
       R"({"messages":[{"id":"i","session_id":"s","role":"user","content":"c","created_at":"2025-03-01T10:00:00Z","tool_calls":[{"id":"c","name":"n","status":"s"}]}]})",
       "missing field `arguments`"},
      {"Response", "ChatHistory",
       R"({"messages":[{"id":"i","session_id":"s","role":"user","content":"c","created_at":"2025-03-01T10:00:00Z","tool_calls":[["c","n",{},null]]}]})",
       "invalid length 4, expected struct ToolCallInfo with 12 elements"},
      {"Response", "ChatHistory",
       R"({"messages":[{"id":"i","session_id":"s","role":"user","content":"c","created_at":"2025-03-01T10:00:00Z","tool_calls":["c"]}]})",
       "invalid type: string \"c\", expected struct ToolCallInfo"},
      {"Response", "ChatSearchResults", R"({"results":[["s","t","1","x","user"]]})",
       "invalid length 5, expected struct ChatSearchResult with 6 elements"},
      {"Response", "ChatSearchResults", R"({"results":[{"session_id":"s","session_title":null}]})",
       "invalid type: unit value, expected a string"},
      {"Response", "ChatSearchResults", "[]",
       "invalid type: sequence, expected struct variant WsResponse::ChatSearchResults"},
  };
  expect_refusals(cases);
}

// Calls the date functions directly, which allows comparing instants and not just their text, then
// checks costs that no JSON input could produce.
TEST(ChatHistoryRecords, DateTimesAndCostsAsHeld) {
  using namespace std::chrono;
  // A failed parse is reported here and replaced by the default time, so the comparison that
  // follows fails normally instead of reading an empty optional.
  const auto read_at = [](std::string_view text) {
    auto t = parse_chat_date_time(text);
    EXPECT_TRUE(t.has_value()) << text;
    return t.value_or(ChatDateTime{});
  };
  // The offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00. A space may stand in place of
  // the T.
  EXPECT_EQ(read_at("2025-03-01 12:00:00+02:00"), utc(10, 0, 0));
  // The colon in the offset is optional, and a negative offset is added back: 07:30 plus 2:30 is
  // 10:00. This catches a sign applied to the hours but not to the minutes, which would give
  // 09:00.
  EXPECT_EQ(read_at("2025-03-01T07:30:00-0230"), utc(10, 0, 0));
  // The zone name is matched without regard to letter case.
  EXPECT_EQ(read_at("2025-03-01T10:00:00UtC"), utc(10, 0, 0));
  // Fraction digits are decimal places and not a count of milliseconds, so `.25` is 250 ms and not
  // 25 ms. The Z may be lower case.
  EXPECT_EQ(read_at("2025-03-01T10:00:00.25z"), utc(10, 0, 0, milliseconds{250}));
  // From here on, each text differs from an accepted one in a single point. This one has no zone,
  // and the parser does not assume UTC.
  EXPECT_FALSE(parse_chat_date_time("2025-03-01T10:00:00"));
  // A space is allowed between date and time, but not before the zone.
  EXPECT_FALSE(parse_chat_date_time("2025-03-01T10:00:00 UTC"));
  // A decimal point has to be followed by at least one digit.
  EXPECT_FALSE(parse_chat_date_time("2025-03-01T10:00:00.Z"));
  // T in either case and a space are accepted between date and time, but an underscore is not.
  EXPECT_FALSE(parse_chat_date_time("2025-03-01_10:00:00Z"));
  // The offset's hour needs two digits, so `+02:00` reads and `+2:00` does not.
  EXPECT_FALSE(parse_chat_date_time("2025-03-01T10:00:00+2:00"));

  // the fewest of 0, 3, 6 or 9 fraction digits that hold the time
  EXPECT_EQ(format_chat_date_time(utc(10, 0, 0)), "2025-03-01T10:00:00Z");
  // The fraction grows in groups of three digits, so 250 ms is written `.250` and not shortened to
  // `.25`.
  EXPECT_EQ(format_chat_date_time(utc(10, 0, 0, milliseconds{250})), "2025-03-01T10:00:00.250Z");
  // 250001 microseconds do not fit into three digits, so the next group is used and all six are
  // written.
  EXPECT_EQ(format_chat_date_time(utc(10, 0, 0, microseconds{250001})), "2025-03-01T10:00:00.250001Z");
  // One nanosecond is the smallest step the time can hold. Leading zeros must be kept, or the
  // fraction would read back as a different time.
  EXPECT_EQ(format_chat_date_time(utc(10, 0, 0, nanoseconds{1})), "2025-03-01T10:00:00.000000001Z");

  // a cost that is not finite is written as null
  ChatMessage m{
      "s-1",        "s", "assistant", "a", std::nullopt, utc(10, 0, 0), std::numeric_limits<double>::infinity(),
      std::nullopt, 7,   false};
  // The infinite cost does not make the write fail. The same record shows both ways of writing an
  // empty member: `tool_calls` becomes null, while the absent `token_input` has no key at all
  // beside `"token_output":7`.
  EXPECT_EQ(written(WsResponse{{ResponseKind::ChatHistory, ChatHistoryData{{m}}}}),
            frame("Response", "ChatHistory",
                  R"({"messages":[{"id":"s-1","session_id":"s","role":"assistant","content":"a","tool_calls":null,)"
                  R"("created_at":"2025-03-01T10:00:00Z","cost_usd":null,"token_output":7,"is_partial":false}]})"));
  // NaN takes the same path as infinity. Only the cost changed since the full comparison above, so
  // looking for that one member is enough.
  m.cost_usd = std::nan("");
  EXPECT_NE(written(WsResponse{{ResponseKind::ChatHistory, ChatHistoryData{{m}}}}).find(R"("cost_usd":null)"),
            std::string::npos);
}

// These responses follow the rules of the chat history: the data is an object, while the threats
// inside it may be objects or arrays.
TEST(OtherChatResponses, ReadWrittenAndRefused) {
  // The threat array is read as level, category, description, so `["Medium","Encoding
  // Attack","e"]` becomes an object with those three members. Level and category are held as text
  // here, and "+7" again shows that ids are not turned into numbers.
  const Golden goldens[] = {
      {"Response", "InjectionWarning",
       R"({"threats":[{"description":"d","category":"Role Hijack","level":"High"},["Medium","Encoding Attack","e"]]})",
       R"({"threats":[{"level":"High","category":"Role Hijack","description":"d"},)"
       R"({"level":"Medium","category":"Encoding Attack","description":"e"}]})"},
      {"Response", "SessionTitleRegenerated", R"({"title":"T","session_id":"s"})", R"({"session_id":"s","title":"T"})"},
      {"Response", "MessageEdited", R"({"message_id":"+7","session_id":"s"})", R"({"session_id":"s","message_id":"+7"})"},
      {"Response", "ResendStarted", R"({"from_message_id":"5","session_id":"s"})",
       R"({"session_id":"s","from_message_id":"5"})"},
  };
  expect_goldens(goldens);
  // All three threat members are required, so an array must have exactly three values. Two and
  // four are both refused, but with different wording: too few names the struct, too many only the
  // number of elements. A title of null is refused like any other value that is not a string.
  const Refusal refusals[] = {
      {"Response", "InjectionWarning", R"({"threats":[{"level":"High","category":"c"}]})", "missing field `description`"},
      {"Response", "InjectionWarning", R"({"threats":[["High","c"]]})",
       "invalid length 2, expected struct ThreatInfo with 3 elements"},
      {"Response", "InjectionWarning", R"({"threats":[["High","c","d","e"]]})",
       "invalid length 4, expected 3 elements in sequence"},
      {"Response", "SessionTitleRegenerated", R"({"session_id":"s","title":null})",
       "invalid type: unit value, expected a string"},
      {"Response", "InjectionWarning", "{}", "missing field `threats`"},
  };
  expect_refusals(refusals);
}

// Covers the events that report an agent's work, from its start to its end. Nearly every row lists
// the members in another order than the record does, so the expected text fixes the order in which
// clients receive them.
TEST(AgentActivityEvents, ReadWrittenAndRefused) {
  // The progress is a 32-bit float, and 0.1 has no exact value there. Widened to a double and
  // printed in full it would show digits such as 0.10000000149, so the writer has to pick the
  // shortest text that gives the same 32-bit value. Exit codes are signed and keep -1, while the
  // task counts are unsigned and go up to 4294967295. An empty tool argument string is kept as it
  // is.
  const Golden goldens[] = {
      {"Event", "AgentSpawned", R"({"task_id":"t","agent_type":"swarm","agent_id":"a","seq":3})",
       R"({"agent_id":"a","agent_type":"swarm","task_id":"t"})"},
      {"Event", "AgentProgress", R"({"message":"m","progress_pct":12.5,"agent_id":"a"})",
       R"({"agent_id":"a","progress_pct":12.5,"message":"m"})"},
      // an integer is taken as the nearest 32-bit float and written shortest
      {"Event", "AgentProgress", R"({"message":"","progress_pct":50,"agent_id":"a"})",
       R"({"agent_id":"a","progress_pct":50.0,"message":""})"},
      {"Event", "AgentProgress", R"({"message":"","progress_pct":0.1,"agent_id":"a"})",
       R"({"agent_id":"a","progress_pct":0.1,"message":""})"},
      {"Event", "AgentCompleted", R"({"summary":"","success":false,"agent_id":"a"})",
       R"({"agent_id":"a","success":false,"summary":""})"},
      {"Event", "AgentFailed", R"({"error":"e","agent_id":"a"})", R"({"agent_id":"a","error":"e"})"},
      {"Event", "AgentPlanningStarted", R"({"agent_id":"a","session_id":"s"})", R"({"session_id":"s","agent_id":"a"})"},
      {"Event", "AgentPlanningComplete", R"({"plan_summary":"p","agent_id":"a","session_id":"s"})",
       R"({"session_id":"s","agent_id":"a","plan_summary":"p"})"},
      {"Event", "AgentFileReading", R"({"path":"/p","agent_id":"a","session_id":"s"})",
       R"({"session_id":"s","agent_id":"a","path":"/p"})"},
      {"Event", "AgentFileEditing", R"({"path":"/p","agent_id":"a","session_id":"s"})",
       R"({"session_id":"s","agent_id":"a","path":"/p"})"},
      {"Event", "AgentCommandRunning", R"({"command":"ls","agent_id":"a","session_id":"s"})",
       R"({"session_id":"s","agent_id":"a","command":"ls"})"},
      {"Event", "AgentCommandComplete", R"({"exit_code":-1,"command":"ls","agent_id":"a","session_id":"s"})",
       R"({"session_id":"s","agent_id":"a","command":"ls","exit_code":-1})"},
      {"Event", "AgentThinking", R"({"summary":"Processing your message...","agent_id":"orchestrator","session_id":"s"})",
       R"({"session_id":"s","agent_id":"orchestrator","summary":"Processing your message..."})"},
      {"Event", "AgentToolCall", R"({"tool_args":"","tool_name":"bash","agent_id":"orchestrator","session_id":"s"})",
       R"({"session_id":"s","agent_id":"orchestrator","tool_name":"bash","tool_args":""})"},
      {"Event", "AgentToolResult", R"({"result_summary":"FAILED: x","tool_name":"t","agent_id":"a","session_id":"s"})",
       R"({"session_id":"s","agent_id":"a","tool_name":"t","result_summary":"FAILED: x"})"},
      {"Event", "AgentError", R"({"message":"m","agent_id":"orchestrator","session_id":"s"})",
       R"({"session_id":"s","agent_id":"orchestrator","message":"m"})"},
      {"Event", "AgentTaskProgress",
       R"({"description":"d","total":4294967295,"current":0,"agent_id":"a","session_id":"s"})",
       R"({"session_id":"s","agent_id":"a","current":0,"total":4294967295,"description":"d"})"},
      {"Event", "BrowserSandboxStarted", R"({"live_view_url":"https://v","sandbox_id":"b","session_id":"s"})",
       R"({"session_id":"s","sandbox_id":"b","live_view_url":"https://v"})"},
      {"Event", "BrowserSandboxStopped", R"({"sandbox_id":"b","session_id":"s"})",
       R"({"session_id":"s","sandbox_id":"b"})"},
  };
  expect_goldens(goldens);
  // The limits depend on the member: an exit code is signed, so 2147483648 (2^31) is one too many,
  // while the task counts fail at -1 and at 4294967296. Tool arguments are text, so an object in
  // their place is refused and not turned into a string. A repeated `session_id` is reported
  // before the missing `agent_id`, because duplicates are found while the members are still being
  // read.
  const Refusal refusals[] = {
      {"Event", "AgentSpawned", R"({"agent_id":"a"})", "missing field `agent_type`"},
      {"Event", "AgentProgress", R"({"agent_id":"a","progress_pct":null,"message":""})",
       "invalid type: unit value, expected f32"},
      {"Event", "AgentProgress", R"({"agent_id":"a","progress_pct":"50","message":""})",
       "invalid type: string \"50\", expected f32"},
      {"Event", "AgentSpawned", R"(["a","swarm","t"])",
       "invalid type: sequence, expected struct variant WsEvent::AgentSpawned"},
      {"Event", "AgentCompleted", R"({"agent_id":"a","success":"true","summary":""})",
       "invalid type: string \"true\", expected a boolean"},
      {"Event", "AgentTaskProgress", R"({"session_id":"s","agent_id":"a","current":-1,"total":1,"description":""})",
       "invalid value: integer `-1`, expected u32"},
      {"Event", "AgentTaskProgress",
       R"({"session_id":"s","agent_id":"a","current":4294967296,"total":1,"description":""})",
       "invalid value: integer `4294967296`, expected u32"},
      {"Event", "AgentTaskProgress", R"({"session_id":"s","agent_id":"a","current":1.5,"total":1,"description":""})",
       "invalid type: floating point `1.5`, expected u32"},
      {"Event", "AgentCommandComplete", R"({"session_id":"s","agent_id":"a","command":"c","exit_code":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {"Event", "AgentToolCall", R"({"session_id":"s","agent_id":"a","tool_name":"t","tool_args":{"x":1}})",
       "invalid type: map, expected a string"},
      {"Event", "AgentFileEditing", R"({"session_id":"s","session_id":"s"})", "duplicate field `session_id`"},
  };
  expect_refusals(refusals);
  // a progress that is not finite is written as null, which reads back as no number
  const auto text =
      written(WsEvent{{EventKind::AgentProgress, AgentProgressData{"a", std::numeric_limits<float>::quiet_NaN(), "m"}}});
  // The write itself succeeds, so a sender gets no error for a progress of NaN.
  EXPECT_EQ(text, frame("Event", "AgentProgress", R"({"agent_id":"a","progress_pct":null,"message":"m"})"));
  // This is why the case is not in the golden table: `expect_goldens` requires the written text to
  // read back, and the progress is a required number.
  EXPECT_FALSE(read_ws_message(text).ok());
}

// ChatError differs from the other events here: its data may also be an array, and its keys are
// `sessionId` and `recoveryActions`, although `delay_secs` inside an action keeps its underscore.
TEST(ChatErrorRecords, ReadWrittenAndRefused) {
  // The array row shows how actions are normalised. A retry keeps its delay even when it is 0, a
  // resend loses the delay of 5 it came with, and the kind 0 is taken as an index into the list of
  // kinds, giving `reAuthenticate`. A category may also come as an object with one null member, so
  // `{"cancelled":null}` is written back as plain `"cancelled"`. The order of the kinds is
  // therefore part of the format.
  const Golden goldens[] = {
      {"Event", "ChatError", R"({"recoveryActions":[],"message":"m","category":"network","sessionId":"s"})",
       R"({"sessionId":"s","category":"network","message":"m","recoveryActions":[]})"},
      {"Event", "ChatError",
       R"(["s","rateLimit","m",[{"delay_secs":0,"kind":"retry"},{"kind":"resend","delay_secs":5},{"kind":0}]])",
       R"({"sessionId":"s","category":"rateLimit","message":"m","recoveryActions":[{"kind":"retry","delay_secs":0},)"
       R"({"kind":"resend"},{"kind":"reAuthenticate"}]})"},
      {"Event", "ChatError", R"({"sessionId":"s","category":{"cancelled":null},"message":"m","recoveryActions":[]})",
       R"({"sessionId":"s","category":"cancelled","message":"m","recoveryActions":[]})"},
  };
  expect_goldens(goldens);
  // Names are matched exactly: `RateLimit` is not `rateLimit`, and `session_id` counts as an
  // unknown member, so `sessionId` is reported missing. The refusal of an unknown name lists all
  // accepted ones in order, so adding a category or an action kind changes these texts. The array
  // form needs all four values, even though an empty list of actions would do for the last.
  const Refusal refusals[] = {
      {"Event", "ChatError", R"({"sessionId":"s","category":"RateLimit","message":"m","recoveryActions":[]})",
       "unknown variant `RateLimit`, expected one of `auth`, `rateLimit`, `contextOverflow`, `toolFailure`, "
       "`network`, `providerDown`, `cancelled`, `noActiveTask`, `cliMissing`"},
      {"Event", "ChatError", R"(["s","auth","m"])", "invalid length 3, expected struct ChatError with 4 elements"},
      {"Event", "ChatError", R"({"session_id":"s","category":"auth","message":"m","recoveryActions":[]})",
       "missing field `sessionId`"},
      {"Event", "ChatError",
       R"({"sessionId":"s","category":"auth","message":"m","recoveryActions":[{"kind":"retry","delay_secs":-1}]})",
       "invalid value: integer `-1`, expected u32"},
      {"Event", "ChatError", R"({"sessionId":"s","category":"auth","message":"m","recoveryActions":[{"kind":"wait"}]})",
       "unknown variant `wait`, expected one of `reAuthenticate`, `retry`, `compactHistory`, `resend`"},
  };
  expect_refusals(refusals);
}

// Covers the events for loop guards, failure limits, provider retries, context recovery and
// budgets. The reader checks types and ranges but does not relate the members to each other: a
// failure count of 6 with a maximum of 5 reads as it stands.
TEST(GuardRecoveryBudgetEvents, ReadWrittenAndRefused) {
  // The backoff of 18446744073709551615 is 2^64-1. It has to stay an unsigned integer all the way,
  // because a double would round it to 2^64. That row uses the raw string delimiter `j`, since the
  // text contains `)"` after 429, which would end a plain raw string. Budget amounts are floats,
  // so 12 returns as `12.0`, while `remaining_tokens` stays an integer. KidsBudgetExhausted has no
  // members and drops whatever it is sent.
  const Golden goldens[] = {
      {"Event", "LoopGuardTriggered", R"({"tool_name":"t","pattern_type":"PingPong","reason":"r","session_id":"s"})",
       R"({"session_id":"s","reason":"r","pattern_type":"PingPong","tool_name":"t"})"},
      {"Event", "TurnToolFailure", R"({"max_failures":5,"failure_count":5,"tool_name":"t","session_id":"s"})",
       R"({"session_id":"s","tool_name":"t","failure_count":5,"max_failures":5})"},
      {"Event", "TurnToolFailureLimitReached", R"({"max_failures":5,"failure_count":6,"session_id":"s"})",
       R"({"session_id":"s","failure_count":6,"max_failures":5})"},
      {"Event", "TurnRequestLimitReached", R"({"max_requests":50,"request_count":50,"session_id":"s"})",
       R"({"session_id":"s","request_count":50,"max_requests":50})"},
      {"Event", "ProviderCircuitOpen", R"({"retry_after_secs":1,"provider":"Anthropic"})",
       R"({"provider":"Anthropic","retry_after_secs":1})"},
      {"Event", "ProviderRetrying",
       R"j({"backoff_ms":18446744073709551615,"max_attempts":5,"attempt":1,"reason":"Rate limited (429)","session_id":"s"})j",
       R"j({"session_id":"s","reason":"Rate limited (429)","attempt":1,"max_attempts":5,"backoff_ms":18446744073709551615})j"},
      {"Event", "ContextRecoveryStarted", R"({"max_attempts":2,"attempt":1,"session_id":"s"})",
       R"({"session_id":"s","attempt":1,"max_attempts":2})"},
      {"Event", "ContextRecoveryCompacted", R"({"tool_results_stripped":0,"messages_removed":0,"session_id":"s"})",
       R"({"session_id":"s","messages_removed":0,"tool_results_stripped":0})"},
      {"Event", "RecoveryExhausted", R"({"reason":"r","session_id":"s"})", R"({"session_id":"s","reason":"r"})"},
      {"Event", "BudgetCheckBlocked", R"({"reason":"Budget limit reached","session_id":"s"})",
       R"({"session_id":"s","reason":"Budget limit reached"})"},
      {"Event", "BudgetLimitReached", R"({"limit":1000000,"used":12,"limit_type":"token","child_id":"default"})",
       R"({"child_id":"default","limit_type":"token","used":12.0,"limit":1000000.0})"},
      {"Event", "KidsBudgetWarning", R"({"remaining_tokens":0,"pct_used":0})",
       R"({"pct_used":0.0,"remaining_tokens":0})"},
      {"Event", "KidsBudgetExhausted", R"({"anything":[1]})", "{}"},
  };
  expect_goldens(goldens);
  // The type named in the refusal follows the member's width: attempts are `u32`, the backoff is
  // `u64`. KidsBudgetExhausted ignores unknown members but still requires an object, so `[]` is
  // refused. LoopGuardTriggered lacks two members here, and `pattern_type` is named because it
  // comes before `tool_name`.
  const Refusal refusals[] = {
      {"Event", "ContextRecoveryStarted", R"({"session_id":"s","attempt":-1,"max_attempts":2})",
       "invalid value: integer `-1`, expected u32"},
      {"Event", "ContextRecoveryStarted", R"({"session_id":"s","attempt":4294967296,"max_attempts":2})",
       "invalid value: integer `4294967296`, expected u32"},
      {"Event", "ContextRecoveryStarted", R"({"session_id":"s","attempt":1.5,"max_attempts":2})",
       "invalid type: floating point `1.5`, expected u32"},
      {"Event", "ProviderRetrying", R"({"session_id":"s","reason":"r","attempt":1,"max_attempts":5,"backoff_ms":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"Event", "ProviderCircuitOpen", R"({"retry_after_secs":1})", "missing field `provider`"},
      {"Event", "KidsBudgetWarning", R"({"pct_used":"1","remaining_tokens":0})",
       "invalid type: string \"1\", expected f64"},
      {"Event", "KidsBudgetExhausted", "[]",
       "invalid type: sequence, expected struct variant WsEvent::KidsBudgetExhausted"},
      {"Event", "LoopGuardTriggered", R"({"session_id":"s","reason":"r"})", "missing field `pattern_type`"},
  };
  expect_refusals(refusals);
}

// Covers the events sent while an answer is streamed: text chunks, tool calls, completion and
// filtering. They have required text members only, so there are no defaults to test.
TEST(ChatStreamEvents, ReadWrittenAndRefused) {
  const Golden goldens[] = {
      {"Event", "ChatChunk", R"({"message_id":"m","chunk":"\u00e9\n","session_id":"s","seq":9})",
       "{\"session_id\":\"s\",\"chunk\":\"\xc3\xa9\\n\",\"message_id\":\"m\"}"},
      {"Event", "ChatToolCallStarted", R"({"tool_call_id":"c","tool_name":"t","session_id":"s"})",
       R"({"session_id":"s","tool_name":"t","tool_call_id":"c"})"},
      {"Event", "ChatToolCallCompleted", R"({"result":"[REDACTED]","tool_call_id":"c","session_id":"s"})",
       R"({"session_id":"s","tool_call_id":"c","result":"[REDACTED]"})"},
      {"Event", "ChatMessageComplete", R"({"message_id":"m","session_id":"s"})",
       R"({"session_id":"s","message_id":"m"})"},
      {"Event", "ChatResponseFiltered", R"({"reason":"blocked","session_id":"s"})",
       R"({"session_id":"s","reason":"blocked"})"},
  };
  expect_goldens(goldens);
  // With only a `message_id`, both other members are missing and `session_id` is named, as the
  // first in the record's order. A tool result is text, so an object is refused even though it is
  // valid JSON; a sender has to serialise it first.
  const Refusal refusals[] = {
      {"Event", "ChatChunk", R"({"session_id":"s","chunk":"c"})", "missing field `message_id`"},
      {"Event", "ChatChunk", R"({"message_id":"m"})", "missing field `session_id`"},
      {"Event", "ChatChunk", R"(["s","c","m"])", "invalid type: sequence, expected struct variant WsEvent::ChatChunk"},
      {"Event", "ChatToolCallCompleted", R"({"session_id":"s","tool_call_id":"c","result":{"ok":true}})",
       "invalid type: map, expected a string"},
  };
  expect_refusals(refusals);
}

// Covers what is sent around and after a turn: titles, memories, balances, the repo map, and the
// requests for canvas changes and workflow runs.
TEST(AfterTurnEvents, ReadWrittenAndRefused) {
  // The two request events treat absent members differently. CanvasMutationRequest leaves the key
  // out, while RunWorkflowRequest writes `"input":null`. For the canvas, a null `op` counts as
  // absent and disappears, but a null inside `ops` is an element and stays, as in `[1,null]`. The
  // workflow input is JSON carried as a string, so its quotes stay escaped, whereas `op` is real
  // JSON and its keys come back sorted. The file count keeps 2^64-1 exactly.
  const Golden goldens[] = {
      {"Event", "SessionTitleGenerated", R"({"title":"T","session_id":"s"})", R"({"session_id":"s","title":"T"})"},
      {"Event", "MemoryExtracted", R"({"category":"TechStack","content":"c","memory_id":"m","project_id":"s"})",
       R"({"project_id":"s","memory_id":"m","content":"c","category":"TechStack"})"},
      {"Event", "CreditBalanceUpdated", R"({"balance":12})", R"({"balance":12.0})"},
      {"Event", "RepoMapReady", R"({"symbol_count":0,"file_count":18446744073709551615})",
       R"({"file_count":18446744073709551615,"symbol_count":0})"},
      // absent optional members are left out; an op of null is no op
      {"Event", "CanvasMutationRequest", R"({"dry_run":false,"origin":"orchestrator","request_id":"cvm-1-2","op":null})",
       R"({"request_id":"cvm-1-2","origin":"orchestrator","dry_run":false})"},
      {"Event", "CanvasMutationRequest",
       R"({"pacing_ms":4294967295,"session_id":"s","dry_run":true,"ops":[1,null],"origin":"o","op":{"b":[],"a":1},"request_id":"r"})",
       R"({"request_id":"r","op":{"a":1,"b":[]},"ops":[1,null],"origin":"o","session_id":"s","pacing_ms":4294967295,"dry_run":true})"},
      {"Event", "RunWorkflowRequest", R"({"workflow_id":"w","request_id":"wfr-1"})",
       R"({"request_id":"wfr-1","workflow_id":"w","input":null})"},
      {"Event", "RunWorkflowRequest", R"({"input":"{\"a\":1}","workflow_id":"w","request_id":"wfr-1"})",
       R"({"request_id":"wfr-1","workflow_id":"w","input":"{\"a\":1}"})"},
  };
  expect_goldens(goldens);
  // `dry_run` has no default: both null and an absent key are refused, unlike the
  // `skip_injection_scan` flag of SendChatMessage, which may be absent. The pacing is 32 bits wide
  // and the file count 64, so 4294967296 is too large for the first only.
  const Refusal refusals[] = {
      {"Event", "CreditBalanceUpdated", R"({"balance":null})", "invalid type: unit value, expected f64"},
      {"Event", "RepoMapReady", R"({"file_count":-1,"symbol_count":0})", "invalid value: integer `-1`, expected u64"},
      {"Event", "RepoMapReady", R"({"file_count":1.5,"symbol_count":0})",
       "invalid type: floating point `1.5`, expected u64"},
      {"Event", "RunWorkflowRequest", R"({"request_id":"r","workflow_id":"w","input":{"a":1}})",
       "invalid type: map, expected a string"},
      {"Event", "MemoryExtracted", R"({"project_id":"p","memory_id":"m","content":"c"})", "missing field `category`"},
      {"Event", "CanvasMutationRequest", R"({"request_id":"r","origin":"o","dry_run":null})",
       "invalid type: unit value, expected a boolean"},
      {"Event", "CanvasMutationRequest", R"({"request_id":"r","origin":"o"})", "missing field `dry_run`"},
      {"Event", "CanvasMutationRequest", R"({"request_id":"r","origin":"o","dry_run":false,"pacing_ms":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
  };
  expect_refusals(refusals);
  // an infinite balance is written as null, which the reader then refuses
  const auto text = written(
      WsEvent{{EventKind::CreditBalanceUpdated, CreditBalanceUpdatedData{std::numeric_limits<double>::infinity()}}});
  // As with the agent progress, the writer reports no error and puts null in place of the number.
  EXPECT_EQ(text, frame("Event", "CreditBalanceUpdated", R"({"balance":null})"));
  // The balance is required and must be a number, so this message cannot be read back by the same
  // protocol code.
  EXPECT_FALSE(read_ws_message(text).ok());
}

// Covers the stored debug details of one message and the matching log event. Request and response
// bodies are held as strings and never parsed here, so they come back exactly as given.
TEST(MessageDebugRecords, ReadWrittenAndRefused) {
  // The first row shows which members may be absent: both bodies, the latency and the two token
  // counts, all written as null. The second shows that zero is not the same as absent, since
  // `output_tokens` 0 stays 0. It also shows the widths: the latency takes 4294967296, which is
  // 2^32, while the token counts end one below that.
  const Golden goldens[] = {
      {"Response", "MessageDebugInfo", R"({"model":"unknown","provider":"unknown","message_id":"m"})",
       R"({"message_id":"m","request_json":null,"response_json":null,"provider":"unknown","model":"unknown",)"
       R"("latency_ms":null,"input_tokens":null,"output_tokens":null})"},
      {"Response", "MessageDebugInfo",
       R"({"output_tokens":0,"input_tokens":4294967295,"latency_ms":4294967296,"model":"m","provider":"p",)"
       R"("response_json":"{}","request_json":"[]","message_id":"m"})",
       R"({"message_id":"m","request_json":"[]","response_json":"{}","provider":"p","model":"m",)"
       R"("latency_ms":4294967296,"input_tokens":4294967295,"output_tokens":0})"},
      {"Event", "ApiRequestLog",
       R"({"latency_ms":7,"response_json":"{}","request_json":"{}","model":"m","provider":"p","message_id":"a","session_id":"s"})",
       R"({"session_id":"s","message_id":"a","provider":"p","model":"m","request_json":"{}","response_json":"{}","latency_ms":7})"},
  };
  expect_goldens(goldens);
  // A number written with an exponent counts as floating point even if it is whole, so `1e3` is
  // refused as a latency, and the refusal shows it as `1000.0` and not as it was typed. A body
  // given as an object instead of a string is refused by type.
  const Refusal refusals[] = {
      {"Response", "MessageDebugInfo", R"({"message_id":"m","model":"m"})", "missing field `provider`"},
      {"Response", "MessageDebugInfo", R"({"message_id":"m","provider":"p","model":"m","input_tokens":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"Response", "MessageDebugInfo", R"({"message_id":"m","provider":"p","model":"m","latency_ms":1e3})",
       "invalid type: floating point `1000.0`, expected u64"},
      {"Event", "ApiRequestLog",
       R"({"session_id":"s","message_id":"a","provider":"p","model":"m","request_json":{},"response_json":"{}","latency_ms":7})",
       "invalid type: map, expected a string"},
      {"Request", "GetMessageDebugInfo", R"({"message_id":"m"})", "missing field `session_id`"},
  };
  expect_refusals(refusals);
}

}  // namespace
}  // namespace corvanta::protocol
