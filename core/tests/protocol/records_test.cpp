// The data records: reading rules with their texts, and the exact bytes that
// the writers produce.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "corvanta/json/parse.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/records.h"
#include "corvanta/protocol/variants.h"

namespace corvanta::protocol {
namespace {

using ::testing::StartsWith;

// The data text is pasted in as it stands, so it may be any JSON value, also null, a number or an
// array, which the refusal rows depend on. For Ok and {} the result is
// {"id":"r","payload":{"type":"Response","kind":"Ok","data":{}}}. The type and the kind are not
// escaped, so they must not hold quotes or backslashes.
std::string payload_frame(std::string_view type, std::string_view kind, std::string_view data) {
  return R"({"id":"r","payload":{"type":")" + std::string(type) + R"(","kind":")" + std::string(kind) + R"(","data":)" +
         std::string(data) + "}}";
}

// The error message of reading `data` as the variant's data (position cut).
std::string data_error(std::string_view type, std::string_view kind, std::string_view data) {
  // The whole envelope reader runs, so the type and the kind have to be valid as well, or the
  // error would be about them and not about the data.
  auto r = read_ws_message(payload_frame(type, kind, data));
  // This word stands for success. No refusal row expects it, so input that reads by mistake shows
  // up as a mismatch.
  if (r.ok()) return "read";
  return r.error().message;
}

// `Rec` has to be the record type that the kind holds, and it needs a default value, which is
// returned when something fails. That value can equal what a caller expects, for example an empty
// list, so it is the checks in here that expose a failed read, not the caller's comparison.
template <class Rec>
Rec read_data(std::string_view type, std::string_view kind, std::string_view data) {
  // The result has to stay alive to the end of the function, because `rec` points into its
  // payload.
  auto r = read_ws_message(payload_frame(type, kind, data));
  // The condition in the message keeps error() from being called on a result that holds a value.
  EXPECT_TRUE(r.ok()) << kind << " " << data << ": " << (r.ok() ? "" : r.error().to_string());
  if (!r.ok()) return Rec{};
  const Rec* rec = nullptr;
  // The payload is a request, a response or an event, and the generic lambda asks whichever it is
  // for a `Rec`. The `template` keyword is needed because the type of `p` depends on the lambda's
  // parameter.
  std::visit([&](const auto& p) { rec = p.template get_if<Rec>(); }, r.value().payload);
  // A null pointer means that the kind holds a different record. A fatal assertion cannot be used
  // here, since GoogleTest allows those only in functions that return void, so the next line has
  // to handle the null itself.
  EXPECT_NE(rec, nullptr) << kind;
  // Returns a copy, as the record that `rec` points to goes away with the result.
  return rec ? *rec : Rec{};
}

// A refusal to check. The strings are plain pointers because the rows are literals.
struct Case {
  const char* type;
  const char* kind;
  const char* data;
  // The complete message, since it is compared for equality and not as a prefix.
  const char* error;
};

// When several things are wrong, one is reported, and the rows fix which:
// {"code":1,"code":2,"message":7} is about the second `code`, as the wrong type of `message` comes
// later in the input.
TEST(DataRecords, RefusalsNameTheFieldOrTheExpectation) {
  // The number rows test the spelling as well as the range: 404.0 is refused for a u32 although it
  // is whole, and 9223372036854775808 is 2^63, one above the largest i64. A channel may be given
  // by position, and with 17 names the positions end at 16, so 17 is the first one refused.
  // ChatError differs from the other messages: its own data may be an array of four values, and
  // its errors name the struct instead of a variant of WsEvent.
  const Case cases[] = {
      {"Response", "Error", R"({"recoverable":true})", "missing field `code`"},
      {"Request", "UpdateTaskScope", R"({})", "missing field `task_id`"},
      {"Request", "UpdateTaskScope", R"(null)", "invalid type: null, expected struct variant WsRequest::UpdateTaskScope"},
      {"Request", "UpdateTaskScope", R"({"task_id":5})", "invalid type: integer `5`, expected a string"},
      {"Request", "UpdateTaskScope", R"({"task_id":"t","model_override":42})",
       "invalid type: integer `42`, expected a string"},
      {"Request", "UpdateTaskScope", R"({"task_id":"t","focus_paths":"src"})",
       R"(invalid type: string "src", expected a sequence)"},
      {"Response", "Error", R"({"code":1,"message":"m"})", "missing field `recoverable`"},
      {"Response", "Error", "{}", "missing field `code`"},
      {"Response", "Error", R"({"Code":1,"message":"m","recoverable":true})", "missing field `code`"},
      {"Response", "Error", R"({"code":1,"code":2,"message":7})", "duplicate field `code`"},
      {"Response", "Error", R"({"code":-1})", "invalid value: integer `-1`, expected u32"},
      {"Response", "Error", R"({"code":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"Response", "Error", R"({"code":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {"Response", "Error", R"({"code":404.0})", "invalid type: floating point `404.0`, expected u32"},
      {"Response", "Error", R"({"code":"404"})", "invalid type: string \"404\", expected u32"},
      {"Response", "Error", R"({"code":1,"message":"m","recoverable":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"Response", "Error", R"([404,"m",true])", "invalid type: sequence, expected struct variant WsResponse::Error"},
      {"Response", "Error", "null", "invalid type: null, expected struct variant WsResponse::Error"},
      {"Response", "Data", "{}", "missing field `data`"},
      {"Response", "Ok", R"("done")", "invalid type: string \"done\", expected struct variant WsResponse::Ok"},
      {"Response", "Ok", R"({"message":"a","message":"a"})", "duplicate field `message`"},
      {"Response", "Authenticated", R"({"scopes":[]})", "missing field `node_id`"},
      {"Response", "Authenticated", R"({"node_id":"n","scopes":"x"})", "invalid type: string \"x\", expected a sequence"},
      {"Response", "HandshakeResult", R"({"server_version":"1","compatible":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {"Response", "Pong", R"({"timestamp":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"Request", "Authenticate", R"(["tok"])",
       "invalid type: sequence, expected struct variant WsRequest::Authenticate"},
      {"Request", "Subscribe", "{}", "missing field `channels`"},
      {"Request", "Subscribe", R"({"channels":[{"channel":"Session"}]})", "missing field `id`"},
      {"Request", "Subscribe", R"({"channels":[{"channel":"System","id":"x"}]})",
       "invalid type: string \"x\", expected unit variant SubscriptionChannel::System"},
      {"Request", "Subscribe", R"({"channels":[{"channel":"system"}]})",
       "unknown variant `system`, expected one of `Session`, `Project`, `System`, `Agents`, `Tasks`, `Builds`, "
       "`Changelog`, `AgentActivity`, `Checkpoints`, `Debug`, `Pty`, `Bots`, `SidekickActivity`, `BotApprovals`, "
       "`TestFlows`, `Comms`, `CommsChannel`"},
      {"Request", "Subscribe", R"({"channels":[{"channel":17}]})",
       "invalid value: integer `17`, expected variant index 0 <= i < 17"},
      {"Request", "ResumeEvents", R"({"session_id":"s","last_seq":-1})", "invalid value: integer `-1`, expected u64"},
      {"Request", "QuickChat", R"({"prompt":null})", "invalid type: unit value, expected a string"},
      {"Request", "QuickChat", R"({"prompt":"a","prompt":"a"})", "duplicate field `prompt`"},
      {"Request", "QuickChat", R"(["a"])", "invalid type: sequence, expected struct variant WsRequest::QuickChat"},
      {"Request", "CompareModels", "{}", "missing field `session_id`"},
      {"Request", "CompareModels", R"({"session_id":"s","prompt":"p","models":"m"})",
       "invalid type: string \"m\", expected a sequence"},
      {"Request", "CompareModels", R"({"session_id":"s","prompt":"p","models":[["p"]]})",
       "invalid length 1, expected struct CompareModelConfig with 2 elements"},
      {"Request", "CompareModels", R"({"session_id":"s","prompt":"p","models":[["p","m","x"]]})",
       "invalid length 3, expected 2 elements in sequence"},
      {"Request", "CompareModels", R"({"session_id":"s","prompt":"p","models":[7]})",
       "invalid type: integer `7`, expected struct CompareModelConfig"},
      {"Event", "CompareStreamChunk", R"({"comparison_id":"c","model_index":"1","content":""})",
       "invalid type: string \"1\", expected usize"},
      {"Event", "QuickChatStream", R"({"content":"c","done":1})", "invalid type: integer `1`, expected a boolean"},
      {"Event", "CreditDepleted", "null", "invalid type: null, expected struct variant WsEvent::CreditDepleted"},
      {"Event", "CreditDepleted", "[]", "invalid type: sequence, expected struct variant WsEvent::CreditDepleted"},
      {"Event", "ChatChunk", "7", "invalid type: integer `7`, expected struct variant WsEvent::ChatChunk"},
      {"Event", "ChatError", R"({"session_id":"s","category":"auth","message":"m","recoveryActions":[]})",
       "missing field `sessionId`"},
      {"Event", "ChatError", R"({"sessionId":"s","category":"RateLimit","message":"m","recoveryActions":[]})",
       "unknown variant `RateLimit`, expected one of `auth`, `rateLimit`, `contextOverflow`, `toolFailure`, "
       "`network`, `providerDown`, `cancelled`, `noActiveTask`, `cliMissing`"},
      // an enumeration field takes its names only, never a position
      {"Event", "ChatError", R"({"sessionId":"s","category":8,"message":"m","recoveryActions":[]})",
       "invalid type: integer `8`, expected variant identifier"},
      {"Event", "ChatError", R"({"sessionId":"s","category":0,"message":"m","recoveryActions":[]})",
       "invalid type: integer `0`, expected variant identifier"},
      {"Event", "ChatError", R"(["s","auth","m"])", "invalid length 3, expected struct ChatError with 4 elements"},
      {"Event", "ChatError", R"(["s","auth","m",[],1])", "invalid length 5, expected 4 elements in sequence"},
      {"Event", "ChatError", R"({"sessionId":"s","category":"auth","message":"m","recoveryActions":[{"kind":"retry"}]})",
       "missing field `delay_secs`"},
      {"Event", "ChatError", R"({"sessionId":"s","category":"auth","message":"m","recoveryActions":[{"delay_secs":1}]})",
       "missing field `kind`"},
      {"Event", "ChatError", R"({"sessionId":"s","category":"auth","message":"m","recoveryActions":["retry"]})",
       "invalid type: string \"retry\", expected internally tagged enum RecoveryAction"},
      {"Event", "ChatError", R"({"sessionId":"s","category":"auth","message":"m","recoveryActions":[{"kind":4}]})",
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"Event", "ChatError", "7", "invalid type: integer `7`, expected struct ChatError"},
  };
  // The kind and the data are printed on a mismatch, because the table has many rows for one kind.
  for (const auto& c : cases) EXPECT_EQ(data_error(c.type, c.kind, c.data), c.error) << c.kind << " " << c.data;
}

// These are the limits of what reads: empty strings and lists, zero, members in another order, and
// unknown members with values of any shape, which are skipped.
TEST(DataRecords, AcceptedShapes) {
  EXPECT_EQ(read_data<ErrorData>("Response", "Error", R"({"recoverable":false,"x":[1,{}],"message":"","code":0})"),
            (ErrorData{0, "", false}));
  // A null counts as a value for this field, while leaving it out is refused as a missing field in
  // the table above.
  EXPECT_EQ(read_data<DataData>("Response", "Data", R"({"data":null})").data, json::Value());
  EXPECT_EQ(read_data<MessageData>("Response", "Ok", R"({"message":"Subscribed","extra":1})").message, "Subscribed");
  EXPECT_TRUE(read_data<AuthenticatedData>("Response", "Authenticated", R"({"node_id":"n","scopes":[]})").scopes.empty());
  EXPECT_EQ(read_data<TokenData>("Request", "Authenticate", R"({"token":"","other":{"a":[]}})").token, "");
  EXPECT_EQ(read_data<TokenData>("Request", "Authenticate", R"({"token":"t"})").token, "t");
  EXPECT_TRUE(read_data<ChannelsData>("Request", "Subscribe", R"({"channels":[]})").channels.empty());
  // One list mixes the accepted forms of a channel: an object without `id`, an object with `id`
  // ahead of `channel`, an array, and a position with a null `id`. Position 1 is Project and 2 is
  // System. System takes no id, so absent and null both leave the string empty.
  EXPECT_EQ(read_data<ChannelsData>(
                "Request", "Subscribe",
                R"({"channels":[{"channel":"System"},{"id":"s1","channel":"Session"},[1,"p"],{"channel":2,"id":null}]})")
                .channels,
            (std::vector<SubscriptionChannel>{{SubscriptionChannel::Kind::System, ""},
                                              {SubscriptionChannel::Kind::Session, "s1"},
                                              {SubscriptionChannel::Kind::Project, "p"},
                                              {SubscriptionChannel::Kind::System, ""}}));
  // Zero is the lowest number that `last_seq` takes; -1 is refused above.
  EXPECT_EQ(read_data<ResumeEventsData>("Request", "ResumeEvents", R"({"session_id":"s","last_seq":0})").last_seq, 0u);
  // An absent and a null project both read as no value, so a receiver cannot tell them apart.
  for (const char* d : {"{}", R"({"project_id":null})"})
    EXPECT_FALSE(read_data<ProjectIdData>("Request", "ListSessions", d).project_id) << d;
  EXPECT_EQ(read_data<ProjectIdData>("Request", "ListSessions", R"({"project_id":"p"})").project_id, "p");
  // `model` is null and the third field is absent, yet both end without a value, and the unknown
  // `x` leaves no trace.
  const auto qc = read_data<QuickChatData>("Request", "QuickChat", R"({"prompt":"p","model":null,"x":[{}]})");
  EXPECT_EQ(qc, (QuickChatData{"p", std::nullopt, std::nullopt}));
  // The first model is an array, where position decides, so provider comes before model. The
  // second names its members in the opposite order and still lands the right way round.
  const auto cm = read_data<CompareModelsData>(
      "Request", "CompareModels",
      R"({"session_id":"s","prompt":"p","models":[["a","b"],{"model":"d","provider":"c"}]})");
  EXPECT_EQ(cm.models, (std::vector<CompareModelConfig>{{"a", "b"}, {"c", "d"}}));
  // The first result is an array whose fourth value, null, is the cost. The second is an object
  // with the cost given as a whole number.
  const auto cr = read_data<CompareResultData>(
      "Response", "CompareResult",
      R"({"comparison_id":"c","results":[["p","m","x",null,5,7],{"provider":"p","model":"m","content":"x","cost_usd":2,"latency_ms":1,"token_count":3}]})");
  // Fatal, because the next lines index the list, which is empty if the read failed.
  ASSERT_EQ(cr.results.size(), 2u);
  EXPECT_FALSE(cr.results[0].cost_usd);
  // The integer 2 is accepted for a floating field and becomes 2.0.
  EXPECT_EQ(cr.results[1].cost_usd, 2.0);
}

// Two spellings of one error, an object and an array, have to give equal records.
TEST(DataRecords, ChatErrorForms) {
  // The category may be its bare name or an object with the name as its single key and null as the
  // value. In an action, `kind` is found wherever it stands, so `delay_secs` may come first.
  const auto obj = read_data<ChatError>(
      "Event", "ChatError",
      R"({"category":{"rateLimit":null},"recoveryActions":[{"delay_secs":0,"kind":"retry"},{"kind":"resend","delay_secs":9}],"message":"m","sessionId":"s"})");
  // The resend action expects 0 although the input gives 9: a delay has a meaning for a retry, and
  // for a resend it is dropped like an unknown member.
  const ChatError want{
      "s", ChatErrorCategory::RateLimit, "m", {{RecoveryAction::Kind::Retry, 0}, {RecoveryAction::Kind::Resend, 0}}};
  EXPECT_EQ(obj, want);
  // The same error by position. Within the first action, `kind` is the number 1, which is the
  // position of Retry.
  EXPECT_EQ(read_data<ChatError>("Event", "ChatError",
                                 R"(["s","rateLimit","m",[{"kind":1,"delay_secs":0},{"kind":"resend"}]])"),
            want);
}

// Taking the message by type lets the callers pass plain braces with the id, the payload and the
// optional sequence number. A failure returns an empty string, which no expected text equals.
std::string write(WsMessage m) {
  auto r = write_ws_message(m);
  EXPECT_TRUE(r.ok());
  return r.ok() ? r.value() : "";
}

// The texts are compared byte for byte, so member order and the absence of spaces are part of what
// is checked, not just the JSON meaning.
TEST(Writers, GoldenBytes) {
  EXPECT_EQ(
      write({"r1", error_response(404, "Task t not found in any mission-control session", true), std::nullopt}),
      R"({"id":"r1","payload":{"type":"Response","kind":"Error","data":{"code":404,"message":"Task t not found in any mission-control session","recoverable":true}}})");
  EXPECT_EQ(write({"a", error_response(0, "q\"b\\n\nt\t\x01/\xc3\xa9", false), std::nullopt}),
            "{\"id\":\"a\",\"payload\":{\"type\":\"Response\",\"kind\":\"Error\",\"data\":{\"code\":0,\"message\":"
            "\"q\\\"b\\\\n\\nt\\t\\u0001/\xc3\xa9\",\"recoverable\":false}}}");
  EXPECT_EQ(write({"a", ok_response("Subscribed"), std::nullopt}),
            R"({"id":"a","payload":{"type":"Response","kind":"Ok","data":{"message":"Subscribed"}}})");
  EXPECT_EQ(
      write({"a", authenticated_response("local", {"*"}), std::nullopt}),
      R"({"id":"a","payload":{"type":"Response","kind":"Authenticated","data":{"node_id":"local","scopes":["*"]}}})");
  // The members of free JSON are sorted at each level, so `a` comes before `b` and `c` before `d`,
  // while array elements keep their places. The name `data` appears twice: the outer one belongs
  // to the payload, the inner one is the record's field.
  EXPECT_EQ(
      write({"a", data_response(json::parse(R"({"b":1,"a":[2.5,{"d":null,"c":-1}]})").value()), std::nullopt}),
      R"({"id":"a","payload":{"type":"Response","kind":"Data","data":{"data":{"a":[2.5,{"c":-1,"d":null}],"b":1}}}})");
  // A kind without data is written with no `data` key at all, neither null nor an empty object.
  EXPECT_EQ(write({"p", WsRequest{{RequestKind::Ping, {}}}, std::nullopt}),
            R"({"id":"p","payload":{"type":"Request","kind":"Ping"}})");
  EXPECT_EQ(write({"p", WsResponse{{ResponseKind::SyncTriggered, {}}}, std::nullopt}),
            R"({"id":"p","payload":{"type":"Response","kind":"SyncTriggered"}})");
  // This kind has a record without fields, so unlike Ping it does get an empty object; null is
  // refused when it is read. The sequence number follows the payload when there is one.
  EXPECT_EQ(write({"e", WsEvent{{EventKind::CreditDepleted, KidsBudgetExhaustedData{}}}, 7}),
            R"({"id":"e","payload":{"type":"Event","kind":"CreditDepleted","data":{}},"seq":7})");
  // The same empty record under another kind, this time with no sequence number, so the key is
  // left out and not written as null.
  EXPECT_EQ(write({"e", WsEvent{{EventKind::KidsBudgetExhausted, KidsBudgetExhaustedData{}}}, std::nullopt}),
            R"({"id":"e","payload":{"type":"Event","kind":"KidsBudgetExhausted","data":{}}})");
  EXPECT_EQ(write({"r", WsRequest{{RequestKind::ResumeEvents, ResumeEventsData{"s", 9}}}, std::nullopt}),
            R"({"id":"r","payload":{"type":"Request","kind":"ResumeEvents","data":{"session_id":"s","last_seq":9}}})");
  EXPECT_EQ(write({"r", WsRequest{{RequestKind::ListSessions, ProjectIdData{}}}, std::nullopt}),
            R"({"id":"r","payload":{"type":"Request","kind":"ListSessions","data":{"project_id":null}}})");
  // Unlike the sequence number of the envelope, an optional field inside a record is written as
  // null when it has no value.
  EXPECT_EQ(write({"r", WsRequest{{RequestKind::GetChangelog, ProjectIdLimitData{"p", std::nullopt}}}, std::nullopt}),
            R"({"id":"r","payload":{"type":"Request","kind":"GetChangelog","data":{"project_id":"p","limit":null}}})");
  EXPECT_EQ(write({"r", WsRequest{{RequestKind::GetChangelog, ProjectIdLimitData{"p", 20}}}, std::nullopt}),
            R"({"id":"r","payload":{"type":"Request","kind":"GetChangelog","data":{"project_id":"p","limit":20}}})");
  // Tasks takes no id, so the key is left out instead of being written with the empty string that
  // the record holds. Reading refuses a string id on a channel of this sort, as the System row
  // among the refusals shows.
  EXPECT_EQ(
      write({"r",
             WsRequest{{RequestKind::Subscribe, ChannelsData{{{SubscriptionChannel::Kind::Session, "s"},
                                                              {SubscriptionChannel::Kind::Tasks, ""}}}}},
             std::nullopt}),
      R"({"id":"r","payload":{"type":"Request","kind":"Subscribe","data":{"channels":[{"channel":"Session","id":"s"},{"channel":"Tasks"}]}}})");
  // A cost that is not a number becomes null, since JSON could not hold it otherwise.
  EXPECT_EQ(
      write({"q", WsResponse{{ResponseKind::QuickChatResult, QuickChatResultData{"r", "m", std::nan(""), 3}}},
             std::nullopt}),
      R"({"id":"q","payload":{"type":"Response","kind":"QuickChatResult","data":{"response":"r","model":"m","cost_usd":null,"latency_ms":3}}})");
  EXPECT_EQ(
      write({"c", WsEvent{{EventKind::ChatError, ChatError{"s", ChatErrorCategory::NoActiveTask, "m", {}}}},
             std::nullopt}),
      R"({"id":"c","payload":{"type":"Event","kind":"ChatError","data":{"sessionId":"s","category":"noActiveTask","message":"m","recoveryActions":[]}}})");
  // A retry writes its delay even when it is 0, because the reader demands `delay_secs` for that
  // kind. ReAuthenticate has no delay, so the 0 stored in its record is not written.
  EXPECT_EQ(
      write({"c",
             WsEvent{{EventKind::ChatError,
                      ChatError{"s",
                                ChatErrorCategory::Auth,
                                "m",
                                {{RecoveryAction::Kind::Retry, 0}, {RecoveryAction::Kind::ReAuthenticate, 0}}}}},
             std::nullopt}),
      R"({"id":"c","payload":{"type":"Event","kind":"ChatError","data":{"sessionId":"s","category":"auth","message":"m","recoveryActions":[{"kind":"retry","delay_secs":0},{"kind":"reAuthenticate"}]}}})");
}

// Builds a payload by the single steps, in the order in which the text is laid out: type, kind,
// data, close. Each step adds to the same string, so their order is the order of the output.
TEST(Writers, PayloadObjectSteps) {
  std::string out;
  auto obj = open_payload_object(out, "type", "Event");
  write_kind_entry(obj, "kind", "DaemonShuttingDown");
  write_reason_data(obj, ReasonData{"bye"});
  close_payload_object(obj);
  // Compared after the close, when the object is complete.
  EXPECT_EQ(out, R"({"type":"Event","kind":"DaemonShuttingDown","data":{"reason":"bye"}})");
}

// The kind and its record are separate values, so a wrong pair compiles and is caught when the
// message is written.
TEST(Writers, DataThatIsNotTheVariantsRecordFails) {
  // GetSession needs a record and gets none. The same empty braces are right for Ping, which has
  // no data, so the outcome depends on the kind.
  auto r = write_ws_message({"x", WsRequest{{RequestKind::GetSession, {}}}, std::nullopt});
  // Fatal, because the next line reads the error, which a successful result does not have.
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message, StartsWith("the data of `GetSession`"));
  // Here a record is present but belongs to another kind: Ok holds a message record, not an error
  // record.
  EXPECT_FALSE(write_ws_message({"x", WsResponse{{ResponseKind::Ok, ErrorData{}}}, std::nullopt}).ok());
}

}  // namespace
}  // namespace corvanta::protocol
