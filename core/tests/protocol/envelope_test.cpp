// Reading frames into WsMessage: the envelope, the payload tag, variant
// identification and content dispatch, with the exact error texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/variants.h"

namespace corvanta::protocol {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string read_error(std::string_view frame) {
  auto r = read_ws_message(frame);
  if (r.ok()) return "read: " + std::string(frame);
  return r.error().to_string();
}

WsMessage read_ok(std::string_view frame) {
  auto r = read_ws_message(frame);
  EXPECT_TRUE(r.ok()) << frame << " -> " << r.error().to_string();
  return r.ok() ? r.value() : WsMessage{};
}

// A frame around a payload object's members.
std::string frame(std::string_view payload) { return R"({"id":"r","payload":)" + std::string(payload) + "}"; }

struct ErrorCase {
  std::string text;
  std::string error;  // the whole text, position included
};

TEST(ReadWsMessage, RefusesBadEnvelopesWithTheirTextAndPosition) {
  const ErrorCase cases[] = {
      {R"("x")", "invalid type: string \"x\", expected struct WsMessage at line 1 column 3"},
      {"5", "invalid type: integer `5`, expected struct WsMessage at line 1 column 1"},
      {"null", "invalid type: null, expected struct WsMessage at line 1 column 4"},
      {R"({"id":"a","id":"a","payload":{"type":"Request","kind":"Ping"}})", "duplicate field `id` at line 1 column 14"},
      {"{}", "missing field `id` at line 1 column 2"},
      {R"({"id":"a"})", "missing field `payload` at line 1 column 10"},
      {R"({"id":5,"payload":{"type":"Request","kind":"Ping"}})",
       "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":"a","payload":{"type":"Request","kind":"Ping"},"seq":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 61"},
      {R"({"id":"a","payload":{"type":"Request","kind":"Ping"},"seq":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 62"},
      {R"({"id":"a","payload":{"type":"Request","kind":"Ping"},"seq":"7"})",
       "invalid type: string \"7\", expected u64 at line 1 column 62"},
      {R"({"id":"a","payload":null})",
       "invalid type: null, expected internally tagged enum WsPayload at line 1 column 24"},
      {R"(["a",{"type":"Request","kind":"Ping"}])",
       "invalid length 2, expected struct WsMessage with 3 elements at line 1 column 38"},
      {"\n{}", "missing field `id` at line 2 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(ReadWsMessage, SyntaxEndOfInputAndTrailingTextAreJsonErrors) {
  EXPECT_THAT(read_error(""), HasSubstr("EOF"));
  EXPECT_THAT(read_error("  \n "), HasSubstr("EOF"));
  EXPECT_THAT(read_error(R"({"id":"a","payload":{"type":"Request","kind":"Ping"}} x)"),
              HasSubstr("trailing characters"));
  EXPECT_THAT(read_error(R"(["a",{"type":"Request","kind":"Ping"},null,1])"), HasSubstr("trailing characters"));
  EXPECT_THAT(read_error(R"({"id":"a",})"), HasSubstr(" at line 1 column "));
}

TEST(ReadWsMessage, ReadsKeysInAnyOrderAndSkipsUnknownOnes) {
  const auto a = read_ok(R"({"id":"7","payload":{"type":"Event","kind":"CreditDepleted","data":{}},"seq":3})");
  const auto b = read_ok(
      R"({"seq":3,"extra":[{"x":[1,{"y":null}]}],"payload":{"kind":"CreditDepleted","data":{},"type":"Event"},"id":"7"})");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.seq, std::optional<std::uint64_t>(3));
  const auto& ev = std::get<WsEvent>(a.payload);
  EXPECT_EQ(ev.kind, EventKind::CreditDepleted);

  const auto c = read_ok(R"({"id":"","payload":{"type":"Request","kind":"Ping"},"seq":null})");
  EXPECT_EQ(c.id, "");
  EXPECT_FALSE(c.seq);
  const auto d = read_ok(R"(["x",{"type":"Request","kind":"Ping"},null])");
  EXPECT_EQ(d.id, "x");
  EXPECT_EQ(std::get<WsRequest>(d.payload).kind, RequestKind::Ping);
}

TEST(ReadWsMessage, NestingStopsAt127LevelsOutsideSkippedKeys) {
  // envelope (1), payload (2), data (3), then the Data record's free value
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  auto with_data_depth = [&](int total) {
    return R"({"id":"a","payload":{"type":"Response","kind":"Data","data":{"data":)" + nested(total - 3) + "}}}";
  };
  EXPECT_TRUE(read_ws_message(with_data_depth(127)).ok()) << read_error(with_data_depth(127));
  EXPECT_THAT(read_error(with_data_depth(128)), StartsWith("recursion limit exceeded at line 1 column "));
  // the value of an unknown envelope key is checked for syntax only, at any depth
  for (int levels : {300, 3000, 4000})
    EXPECT_TRUE(
        read_ws_message(R"({"id":"a","x":)" + nested(levels) + R"(,"payload":{"type":"Request","kind":"Ping"}})").ok())
        << levels;
  EXPECT_EQ(read_error(R"({"id":"a","x":)" + std::string(3000, '[') + "1,}" + std::string(2999, ']') +
                       R"(,"payload":{"type":"Request","kind":"Ping"}})"),
            "expected value at line 1 column 3017");
}

TEST(ReadWsPayload, TagRules) {
  const ErrorCase cases[] = {
      {frame(R"({"type":"request","kind":"Ping"})"),
       "unknown variant `request`, expected one of `Request`, `Response`, `Event` at line 1 column 37"},
      {frame(R"({"type":0,"kind":"Ping"})"),
       "invalid type: integer `0`, expected variant identifier at line 1 column 29"},
      {frame(R"({"Type":"Request","kind":"Ping"})"), "missing field `type` at line 1 column 52"},
      {frame(R"({"type":"Request","kind":"Ping","type":"Request"})"), "duplicate field `type` at line 1 column 58"},
      {frame("{}"), "missing field `type` at line 1 column 22"},
      {frame("[]"), "missing field `type` at line 1 column 22"},
      {frame(R"("Ping")"),
       "invalid type: string \"Ping\", expected internally tagged enum WsPayload at line 1 column 26"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;

  for (const char* p :
       {R"({"kind":"Ping","type":"Request"})", R"({"typ\u0065":"Request","kind":"Ping"})", R"(["Request","Ping",null])",
        R"(["Request",2,null])", R"({"type":"Request","kind":{"Ping":null}})",
        R"({"type":"Request","kind":{"Ping":{}}})", R"({"type":"Request","kind":"Ping","data":null})",
        R"({"n":1,"type":"Request","a":[1],"kind":"Ping","Kind":"x","data":null,"z":{}})",
        R"({"type":"Request","kind":"P\u0069ng"})"}) {
    const auto m = read_ok(frame(p));
    ASSERT_TRUE(std::holds_alternative<WsRequest>(m.payload)) << p;
    EXPECT_EQ(std::get<WsRequest>(m.payload).kind, RequestKind::Ping) << p;
  }
}

TEST(ReadWsPayload, VariantIdentificationAndContentErrors) {
  // errors of the held members stand just after the payload value
  auto at_end = [](std::string payload, std::string message) {
    const auto f = frame(payload);
    return ErrorCase{f, message + " at line 1 column " + std::to_string(f.size() - 1)};
  };
  const ErrorCase cases[] = {
      at_end(R"({"type":"Request","kind":{"Ping":1}})", "invalid type: integer `1`, expected unit"),
      at_end(R"({"type":"Request","kind":{}})", "invalid value: map, expected map with a single key"),
      at_end(R"({"type":"Request","kind":{"Ping":null,"Pong":null}})",
             "invalid value: map, expected map with a single key"),
      at_end(R"({"type":"Request","kind":2})", "invalid type: integer `2`, expected string or map"),
      at_end(R"({"type":"Request","kind":true})", "invalid type: boolean `true`, expected string or map"),
      at_end(R"(["Request","Ping"])", "invalid length 1, expected adjacently tagged enum WsRequest"),
      at_end(R"(["Request"])", "invalid length 0, expected adjacently tagged enum WsRequest"),
      at_end(R"(["Request","Ping",null,0])", "invalid length 3, expected 2 elements in sequence"),
      at_end(R"(["Request",418,null])", "invalid value: integer `418`, expected variant index 0 <= i < 418"),
      at_end(R"(["Response",311,null])", "invalid value: integer `311`, expected variant index 0 <= i < 311"),
      at_end(R"(["Event",204,{}])", "invalid value: integer `204`, expected variant index 0 <= i < 204"),
      at_end(R"(["Event",-1,{}])", "invalid type: integer `-1`, expected variant identifier"),
      at_end(R"(["Event",2.5,{}])", "invalid type: floating point `2.5`, expected variant identifier"),
      at_end(R"(["Event",null,{}])", "invalid type: null, expected variant identifier"),
      at_end(R"({"type":"Request","data":{}})", "missing field `kind`"),
      at_end(R"({"type":"Request"})", "missing field `kind`"),
      at_end(R"({"type":"Request","kind":"Authenticate"})", "missing field `data`"),
      at_end(R"({"type":"Request","kind":"GetProject"})", "missing field `data`"),
      at_end(R"({"type":"Event","kind":"ChatChunk"})", "missing field `data`"),
      at_end(R"({"type":"Event","kind":"CreditDepleted"})", "missing field `data`"),
      at_end(R"({"type":"Request","kind":"Ping","kind":"Ping"})", "duplicate field `kind`"),
      at_end(R"({"type":"Request","kind":"Ping","data":null,"data":null})", "duplicate field `data`"),
      at_end(R"({"type":"Request","data":null,"data":null})", "duplicate field `data`"),
      at_end(R"({"type":"Request","kind":"Nope","kind":"Ping"})",
             "unknown variant `Nope`, expected one of `Authenticate`"),
      at_end(R"({"type":"Request","kind":"Ping","data":{}})", "invalid type: map, expected unit variant WsRequest::Ping"),
      at_end(R"({"type":"Request","kind":"Ping","data":[]})",
             "invalid type: sequence, expected unit variant WsRequest::Ping"),
      at_end(R"({"type":"Request","kind":"ListAgents","data":false})",
             "invalid type: boolean `false`, expected unit variant WsRequest::ListAgents"),
      at_end(R"({"type":"Response","kind":"SyncTriggered","data":0})",
             "invalid type: integer `0`, expected unit variant WsResponse::SyncTriggered"),
  };
  for (const auto& c : cases) {
    const auto got = read_error(c.text);
    if (c.error.find("unknown variant") == 0) {
      EXPECT_THAT(got, StartsWith(c.error.substr(0, c.error.find(" at line")))) << c.text;
    } else {
      EXPECT_EQ(got, c.error) << c.text;
    }
  }
}

TEST(VariantNames, UnknownNamesListEveryNameInOrder) {
  for (const char* name : {"ping", "PING", "Ping ", "Pin", "", "2"}) {
    const auto got = read_error(frame(R"({"type":"Request","kind":")" + std::string(name) + "\"}"));
    EXPECT_THAT(got, StartsWith("unknown variant `" + std::string(name) +
                                "`, expected one of `Authenticate`, `Handshake`, `Ping`, `ListProjects`, "))
        << name;
    EXPECT_THAT(got, HasSubstr("`GetProjectTrust`, `SetProjectTrust`, `AckPtyOutput`, `ListAgentRuns` at line"));
  }
  const auto ev = read_error(frame(R"({"type":"Event","kind":"Chat","data":{}})"));
  EXPECT_THAT(
      ev, StartsWith(
              "unknown variant `Chat`, expected one of `ChatChunk`, `ChatToolCallStarted`, `ChatToolCallCompleted`, "));
  EXPECT_THAT(ev, HasSubstr("`CronRunCompleted`, `SessionCreated`, `CommsMessageLost`, `ProjectListChanged` at line"));
  EXPECT_THAT(read_error(frame(R"({"type":"Response","kind":"ok","data":{}})")),
              StartsWith("unknown variant `ok`, expected one of `Ok`, `Error`, `Data`, `Authenticated`, "));
}

TEST(VariantNames, ListsHaveTheirCountsUnitsAndEnds) {
  EXPECT_EQ(request_variant_names().size(), 418u);
  EXPECT_EQ(response_variant_names().size(), 311u);
  EXPECT_EQ(event_variant_names().size(), 204u);
  std::size_t units = 0;
  for (std::size_t i = 0; i < 418; ++i) units += is_unit_request(static_cast<RequestKind>(i));
  EXPECT_EQ(units, 46u);
  units = 0;
  for (std::size_t i = 0; i < 311; ++i) units += is_unit_response(static_cast<ResponseKind>(i));
  EXPECT_EQ(units, 4u);
  for (std::size_t i = 0; i < 204; ++i) EXPECT_FALSE(is_unit_event(static_cast<EventKind>(i)));
  EXPECT_EQ(request_variant_name(RequestKind::ListNotificationBridges), "ListNotificationBridges");
  EXPECT_EQ(static_cast<int>(RequestKind::ListNotificationBridges), 412);
  EXPECT_EQ(static_cast<int>(ResponseKind::CronRunCompleted), 307);
  EXPECT_EQ(static_cast<int>(RequestKind::ReadProjectFile), 413);
  EXPECT_EQ(static_cast<int>(ResponseKind::ProjectFile), 308);
  EXPECT_EQ(static_cast<int>(ResponseKind::CostSyncResult2), 263);
  EXPECT_EQ(static_cast<int>(EventKind::CronRunCompleted), 200);
  EXPECT_EQ(static_cast<int>(EventKind::ChatError), 114);
}

// Every name reads by name and by position to its own variant, in both
// payload forms; the position past the end fails.
template <class Kind>
void check_every_name(std::string_view type, std::span<const std::string_view> names, bool (*is_unit)(Kind)) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string data = is_unit(static_cast<Kind>(i)) ? "null" : "{}";
    const std::string by_name = frame(R"({"type":")" + std::string(type) + R"(","kind":")" + std::string(names[i]) +
                                      R"(","data":)" + data + "}");
    const std::string by_index = frame(R"([")" + std::string(type) + R"(",)" + std::to_string(i) + "," + data + "]");
    for (const auto& f : {by_name, by_index}) {
      auto r = read_ws_message(f);
      // a declared record may refuse {}: then the error still names this variant's own fields
      if (!r.ok()) {
        EXPECT_THAT(r.error().message, HasSubstr("missing field")) << f;
        continue;
      }
      std::visit([&](const auto& p) { EXPECT_EQ(static_cast<std::size_t>(p.kind), i) << f; }, r.value().payload);
    }
    EXPECT_EQ(visit_ws_request_kind(names[i]).ok(), type == "Request");
  }
  const auto past = frame(R"([")" + std::string(type) + R"(",)" + std::to_string(names.size()) + ",{}]");
  EXPECT_THAT(read_error(past), StartsWith("invalid value: integer `" + std::to_string(names.size()) +
                                           "`, expected variant index 0 <= i < " + std::to_string(names.size())));
}

TEST(VariantNames, EveryNameReadsToItsOwnPosition) {
  check_every_name<RequestKind>("Request", request_variant_names(), is_unit_request);
  check_every_name<ResponseKind>("Response", response_variant_names(), is_unit_response);
  check_every_name<EventKind>("Event", event_variant_names(), is_unit_event);
  for (std::size_t i = 0; i < 418; ++i) {
    const auto k = find_request_kind(request_variant_names()[i]);
    ASSERT_TRUE(k);
    EXPECT_EQ(static_cast<std::size_t>(*k), i);
  }
}

}  // namespace
}  // namespace corvanta::protocol
