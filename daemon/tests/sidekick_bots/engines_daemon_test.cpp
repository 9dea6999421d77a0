// The bot family through the real daemon program over a real WebSocket:
// the engine requests, requests that do not read, and requests that read
// with their optional members left out or null.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "corvanta/protocol/bots.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/daemon.h"

namespace {

namespace protocol = corvanta::protocol;
using corvanta::testkit::Daemon;
using corvanta::testkit::WsClient;
using protocol::ResponseKind;
using ::testing::HasSubstr;
using ::testing::Not;

// "<code> <message> <recoverable>" of an Error, "Ok <message>", else the
// answer's name.
std::string answer(const protocol::WsResponse& r) {
  // The three forms are told apart by the response's own type, so one string comparison covers the
  // code, the message and the flag together. A 404 with recoverable unset reads "404 <message>
  // final".
  if (const auto* e = r.get_if<protocol::ErrorData>())
    return fmt::format("{} {} {}", e->code, e->message, e->recoverable ? "recoverable" : "final");
  if (const auto* m = r.get_if<protocol::MessageData>()) return "Ok " + m->message;
  return std::string(protocol::response_variant_name(r.kind));
}

// gtest builds a new fixture for each test, so the tests here share neither a daemon nor a
// connection, and a request in one cannot change the answers in another.
class BotsDaemon : public ::testing::Test {
 protected:
  // Must stay above ws_: members are built in the order they are declared and ws_ is made from d_.
  // They are destroyed in reverse, so the client goes before its daemon.
  Daemon d_;
  std::unique_ptr<WsClient> ws_ = d_.authenticated();
  // Counts requests for call() and raw() together. It is raised before use, so the first id in a
  // test ends in 1 and no number comes twice on the connection.
  int next_ = 0;

  // std::get throws when the payload is something other than a WsResponse, which gtest reports as
  // a failed test.
  protocol::WsResponse call(const std::string& kind, const std::string& data = "") {
    return std::get<protocol::WsResponse>(d_.request(*ws_, "r" + std::to_string(++next_), kind, data).payload);
  }
  // The answer's frame as the daemon wrote it.
  std::string raw(const std::string& kind, const std::string& data) {
    // Sent by hand rather than through d_.request, because the parsed answer no longer shows the
    // member order or whether a member was left out. The next frame is taken whatever its id, so
    // nothing else may be pending on the socket.
    ws_->send_text(corvanta::testkit::ws_request("raw" + std::to_string(++next_), kind, data));
    auto frame = ws_->receive(Daemon::kWait);
    // When nothing arrives in time the text is empty, so the caller's substring check fails with a
    // readable message instead of reading an empty optional.
    return frame.value_or("");
  }
};

TEST_F(BotsDaemon, TheBuiltInEngineIsListedReportedAndNeverInstalled) {
  // Asked twice, to show that listing the engines leaves the listing as it was.
  for (int i = 0; i < 2; ++i) {
    auto listed = call("ListAvailableEngines");
    const auto* engines = protocol::record_of<ResponseKind::AvailableEngines>(listed);
    // Stops the test before the pointer is used and prints the answer that came instead.
    ASSERT_NE(engines, nullptr) << answer(listed);
    ASSERT_EQ(engines->engines.size(), 1u);
    const auto& e = engines->engines[0];
    // Compares the whole record, so a change to one member is enough to fail here.
    EXPECT_EQ(e, (protocol::EngineInfoWire{"sidekick",
                                           "Sidekick",
                                           "C++",
                                           "Corvanta's embedded AI agent engine. Zero-overhead, ReAct loop.",
                                           4,
                                           95,
                                           true,
                                           std::string("0.3.4"),
                                           {"0.3.4"}}));
  }

  struct StatusCase {
    const char* engine;
    const char* frame_data;  // the data object as written on the wire
  };
  // Names are matched by exact case, so "Sidekick" is not installed. "corvanta-core" counts as
  // installed although the listing shows only "sidekick". For a name that is not installed the
  // version member is absent rather than null, while available_versions stays as an empty array.
  const StatusCase statuses[] = {
      {"sidekick", R"({"engine":"sidekick","installed":true,"version":"0.3.4","available_versions":["0.3.4"]})"},
      {"corvanta-core",
       R"({"engine":"corvanta-core","installed":true,"version":"0.3.4","available_versions":["0.3.4"]})"},
      {"Sidekick", R"({"engine":"Sidekick","installed":false,"available_versions":[]})"},
      {"", R"({"engine":"","installed":false,"available_versions":[]})"},
  };
  for (const auto& c : statuses) {
    SCOPED_TRACE(c.engine);
    // The doubled braces are fmt's escape for single ones. The "}" added at the end closes the
    // frame's outer object, so this also pins data as its last member.
    EXPECT_THAT(raw("GetEngineStatus", fmt::format(R"({{"engine":"{}"}})", c.engine)),
                HasSubstr(std::string(R"("kind":"EngineStatus","data":)") + c.frame_data + "}"));
  }

  struct InstallCase {
    const char* data;
    const char* answer;
  };
  // The version asked for has no effect: 9.9.9 is answered with 0.3.4. A null version reads like
  // an absent one, so the last case fails on its name alone.
  const InstallCase installs[] = {
      {R"({"engine":"sidekick","version":"9.9.9"})", "Ok Engine 'sidekick' is built-in at version 0.3.4"},
      {R"({"engine":"corvanta-core"})", "Ok Engine 'corvanta-core' is built-in at version 0.3.4"},
      {R"({"engine":"Sidekick","version":null})", "404 Unknown engine: 'Sidekick'. Only 'sidekick' is available. final"},
  };
  for (const auto& c : installs) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(answer(call("InstallEngine", c.data)), c.answer);
  }
  // an install sends no progress: the next frame is the next answer
  EXPECT_EQ(answer(call("ListAvailableEngines")), "AvailableEngines");
  // No waiting is needed: an event sent before the answer just received would already be here.
  EXPECT_FALSE(d_.next_event(*ws_, std::chrono::milliseconds(0)).has_value());
}

TEST_F(BotsDaemon, RequestsThatDoNotReadAreAnsweredAndLogged) {
  struct Case {
    const char* kind;
    const char* data;
    const char* logged;  // the reader's text in the log line
  };
  const Case cases[] = {
      {"GetEngineStatus", R"({})", "missing field `engine`"},
      {"InstallEngine", R"({"engine":7})", "invalid type: integer `7`, expected a string"},
      {"UpdateBot", R"({"bot_id":"b"})", "missing field `patch`"},
      {"StoreBotSecret", R"({"project_id":"p","key":"K","value":"v"})", "missing field `scope`"},
      {"GetBotMessages", R"({"bot_id":"b","limit":10.5})", "invalid type: floating point `10.5`"},
      {"ApproveBotContent", R"({"content_id":"1"})", "invalid type: string \"1\", expected i64"},
      {"StopBot", R"(["b"])", "invalid type: sequence, expected struct variant WsRequest::StopBot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // The client learns only the kind, in the same 501 as for a kind that does not exist. The
    // reason goes to the log, which is why the log is checked as well.
    EXPECT_EQ(answer(call(c.kind, c.data)), fmt::format("501 Unknown request kind: {} recoverable", c.kind));
    // Waits, since the program's output and its answer reach the test by separate ways and in no
    // fixed order.
    EXPECT_TRUE(
        d_.program().wait_for_line(fmt::format("Unknown request kind '{}': {}", c.kind, c.logged), Daemon::kWait));
  }
  // a value out of its field's range is a bad request that says why
  EXPECT_EQ(answer(call("CreateBot", R"({"config":{"id":"b","project_id":"p","name":"n","engine":{},"role":"r",)"
                                     R"("context_budget_tokens":-1}})")),
            "400 Invalid CreateBot: invalid value: integer `-1`, expected u32 recoverable");
  // Here both the client and the log get the reason, and the log line has its own wording, without
  // quotes round the kind.
  EXPECT_TRUE(d_.program().wait_for_line("Invalid CreateBot request: invalid value: integer `-1`, expected u32",
                                         Daemon::kWait));
}

TEST_F(BotsDaemon, OptionalMembersLeftOutOrNullStillRead) {
  // none of these is refused by its reader: the engines answer, the kinds
  // whose handlers are not built yet say so
  struct Case {
    const char* kind;
    const char* data;
  };
  // The content_id of -1 is accepted because the field is signed, and an empty secret value still
  // counts as a value that is present.
  const Case cases[] = {
      {"InstallEngine", R"({"engine":"sidekick","version":null})"},
      {"CreateBot",
       R"({"config":{"id":"b","project_id":"p","name":"n","engine":null,"role":"builder","cage_level":null,"network_policy":null,"auto_start":null,"context_budget_tokens":null}})"},
      {"SendBotMessage", R"({"bot_id":"b","content":"hi"})"},
      {"GetBotMessages", R"({"bot_id":"b","since":null})"},
      {"GetBotLogs", R"({"bot_id":"b","level":null})"},
      {"ListPendingApprovals", R"({})"},
      {"DenyBotToolCall", R"({"call_id":"c","reason":null})"},
      {"StoreBotSecret", R"({"project_id":"p","key":"K","value":"","scope":"global","bot_id":null})"},
      {"GetBotSecretAudit", R"({"project_id":"p"})"},
      {"ListBotContent", R"({"project_id":"p"})"},
      {"RejectBotContent", R"({"content_id":-1})"},
      {"GetBotMetrics", R"({"bot_id":"b","period":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // Only the reader's refusal is ruled out. Bot b need not exist, so an error from a handler
    // passes too.
    EXPECT_THAT(answer(call(c.kind, c.data)), Not(HasSubstr("Unknown request kind")));
  }
}

}  // namespace
