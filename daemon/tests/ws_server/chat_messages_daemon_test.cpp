// The chat requests through the real daemon and a real WebSocket client: a
// data object that breaks its record's rules is answered by the connection
// (501, recoverable) and never reaches the router; a well-formed one reaches
// its family's arm.

#include <gtest/gtest.h>

#include "corvanta/testkit/daemon.h"

using corvanta::testkit::Daemon;
using corvanta::testkit::WsClient;

namespace {

// `data` is spliced in as raw JSON, so a case can send shapes that a JSON builder might refuse or
// tidy away, such as a duplicate key, a bare null or an array. `id` and `kind` are put between
// quotes without escaping, so they must hold no quotes or backslashes.
std::string request_frame(const std::string& id, const std::string& kind, const std::string& data) {
  return R"({"id":")" + id + R"(","payload":{"type":"Request","kind":")" + kind + R"(","data":)" + data + "}}";
}

// The text of the answer to request `id`, skipping events that come first.
std::string answer_text(WsClient& ws, const std::string& id) {
  // The closing quote and comma belong to the match, so waiting for `bad-1` does not accept an
  // answer to `bad-10`. It also relies on the daemon writing `id` as the first key.
  const std::string prefix = R"({"id":")" + id + R"(",)";
  // Frames that don't match are dropped, not kept for later, so answers have to be read in the
  // order they arrive. The wait applies to each frame, so a run of events can stretch the total
  // beyond one `kWait`.
  for (;;) {
    auto frame = ws.receive(Daemon::kWait);
    // This text equals no expected frame, so a silent daemon shows up as a failed comparison
    // instead of a null dereference.
    if (!frame) return "<no answer>";
    if (frame->rfind(prefix, 0) == 0) return *frame;
  }
}

// Builds the whole expected frame for an exact comparison, so key order and spacing count too. The
// message is not escaped; the backticks used by the cases need no escaping in JSON.
std::string error_text(const std::string& id, int code, const std::string& message, bool recoverable) {
  return R"({"id":")" + id + R"(","payload":{"type":"Response","kind":"Error","data":{"code":)" + std::to_string(code) +
         R"(,"message":")" + message + R"(","recoverable":)" + (recoverable ? "true" : "false") + "}}}";
}

TEST(ChatMessagesDaemon, MalformedDataIsTheConnectionsAnswerWellFormedReachesTheArm) {
  Daemon d;
  auto ws = d.authenticated();
  struct Case {
    const char* kind;
    const char* malformed;
    const char* reader_text;  // what the connection logs
    const char* well_formed;
    const char* subsystem;         // of the arm's "not available" answer
    const char* served = nullptr;  // once the arm is built: the kind of its own answer
  };
  // Both sides of a limit are tried where it matters: 4294967296 is one past the largest u32, and
  // 4294967295 is accepted. That malformed search also lacks the `query` its well-formed twin
  // carries, yet the range error is the one expected. A null `limit` passes in `GetChatHistory`,
  // while a null `skip_injection_scan` is refused, though leaving it out is fine.
  const Case cases[] = {
      {"GetChatHistory", R"({"session_id":"s","limit":-1})", "invalid value: integer `-1`, expected u32",
       R"({"session_id":"s","limit":null})", "chat message handling", "ChatHistory"},
      {"ClearChatHistory", R"({"session_id":"a","session_id":"b"})", "duplicate field `session_id`",
       R"({"session_id":"s"})", "chat message handling", "Ok"},
      {"CancelChatMessage", R"(["s"])", "expected struct variant WsRequest::CancelChatMessage", R"({"session_id":"s"})",
       "chat message handling", "Ok"},
      {"RegenerateChatTitle", R"({})", "missing field `session_id`", R"({"session_id":"s"})", "chat message handling",
       "Error"},
      {"SearchChatHistory", R"({"query":"q","limit":2.5})", "invalid type: floating point `2.5`, expected u32",
       R"({"query":"q","project_id":"p"})", "chat message handling", "ChatSearchResults"},
      {"SearchAllSessions", R"({"limit":4294967296})", "invalid value: integer `4294967296`, expected u32",
       R"({"query":"q","limit":4294967295})", "chat message handling", "ChatSearchResults"},
      {"EditMessage", R"({"session_id":"s","message_id":"7"})", "missing field `new_content`",
       R"({"session_id":"s","message_id":"7","new_content":"n"})", "chat message edits", "Error"},
      {"DeleteMessage", R"({"session_id":"s","message_id":7})", "invalid type: integer `7`, expected a string",
       R"({"session_id":"s","message_id":"7"})", "chat message edits", "Error"},
      {"ResendFromMessage", R"(null)", "expected struct variant WsRequest::ResendFromMessage",
       R"({"session_id":"s","message_id":"5"})", "chat message edits", "ResendStarted"},
      {"SendChatMessage", R"({"session_id":"s","content":"c","role":"user","skip_injection_scan":null})",
       "invalid type: unit value, expected a boolean", R"({"session_id":"s","content":"c","role":"assistant"})",
       "chat message handling", "Ok"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string bad = "bad-" + std::to_string(n), good = "good-" + std::to_string(n);
    ++n;
    // The malformed request goes first on the shared connection, so the good answer after it also
    // shows that the connection survived the refusal.
    ws->send_text(request_frame(bad, c.kind, c.malformed));
    // a number out of its field's range is a bad request that says why
    if (std::string_view(c.reader_text).starts_with("invalid value")) {
      EXPECT_EQ(answer_text(*ws, bad),
                error_text(bad, 400, std::string("Invalid ") + c.kind + ": " + c.reader_text, true));
      EXPECT_TRUE(d.program().wait_for_line(std::string("Invalid ") + c.kind + " request", Daemon::kWait));
    } else {
      // This answer gives only the kind; the reader's reason goes to the log alone, which is why
      // the log is searched for it below.
      EXPECT_EQ(answer_text(*ws, bad), error_text(bad, 501, std::string("Unknown request kind: ") + c.kind, true));
      EXPECT_TRUE(d.program().wait_for_line(std::string("Unknown request kind '") + c.kind + "'", Daemon::kWait));
    }
    EXPECT_TRUE(d.program().wait_for_line(c.reader_text, Daemon::kWait)) << d.program().output();
    ws->send_text(request_frame(good, c.kind, c.well_formed));
    if (c.served != nullptr) {
      const std::string answer = answer_text(*ws, good);
      // Only the kind is compared, since the data differs by request. The closing quote keeps `Ok`
      // from matching a longer kind that starts the same way.
      EXPECT_NE(answer.find(std::string(R"("type":"Response","kind":")") + c.served + "\""), std::string::npos)
          << answer;
      continue;
    }
    // Unlike the refusals above, this error is marked as not recoverable.
    EXPECT_EQ(answer_text(*ws, good), error_text(good, 500,
                                                 std::string(c.kind) + " is not available: the " + c.subsystem +
                                                     " subsystem is not built in this daemon",
                                                 false));
  }
}

TEST(ChatMessagesDaemon, MessageDebugInfoIsThePlaceholderForAnyMessage) {
  Daemon d;
  auto ws = d.authenticated();
  // stored or not, any id: nothing is looked up and the session is not used
  for (const char* message_id : {"s-1-7", "no such message", ""}) {
    // Reusing the id `dbg` works because each answer is read before the next request is sent.
    ws->send_text(request_frame("dbg", "GetMessageDebugInfo",
                                std::string(R"({"message_id":")") + message_id + R"(","session_id":"nowhere"})"));
    EXPECT_EQ(
        answer_text(*ws, "dbg"),
        std::string(R"({"id":"dbg","payload":{"type":"Response","kind":"MessageDebugInfo","data":{"message_id":")") +
            message_id +
            R"(","request_json":null,"response_json":null,"provider":"unknown","model":"unknown",)"
            R"("latency_ms":null,"input_tokens":null,"output_tokens":null}}})");
  }
  // The session's value is ignored, but the field must still be there: without it the request is
  // refused like any other malformed one.
  ws->send_text(request_frame("dbg2", "GetMessageDebugInfo", R"({"message_id":"m"})"));
  EXPECT_EQ(answer_text(*ws, "dbg2"), error_text("dbg2", 501, "Unknown request kind: GetMessageDebugInfo", true));
}

}  // namespace
