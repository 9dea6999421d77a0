// Bot sessions through the real daemon over a real WebSocket, the model
// stood in for by a local server speaking the Anthropic Messages stream:
// starts, answered messages with their stored rows and spend, pause, stop
// and restart ending a run at once, failures ending the session, cost limits.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "corvanta/json/parse.h"
#include "corvanta/json/value.h"
#include "corvanta/json/write.h"
#include "corvanta/persistence/bot_store.h"
#include "corvanta/process/command.h"
#include "corvanta/persistence/orchestration_db.h"
#include "corvanta/protocol/bots.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/costs.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/testkit/plain_git.h"
#include "corvanta/text/rfc3339.h"
#include "bots_fixture.h"
#include "../kid_protections/kid_rows.h"

namespace corvanta::daemon::sidekick_bots {
namespace {

namespace fs = std::filesystem;
using protocol::EventKind;
using protocol::WsResponse;
using testkit::Daemon;

// give_key stores this value with the daemon, and the first session test then looks for it in the
// x-api-key header of the request the model server received.
constexpr const char* kKey = "sk-test-bot-key";

// One Anthropic streamed answer: the text in `pieces`, 10 input and 5
// output tokens at a sonnet model (3 and 15 dollars a million: $0.000105).
std::string anthropic_stream(const std::vector<std::string>& pieces) {
  // message_start already reports 1 output token and message_delta reports 5. The later figure
  // replaces the earlier one, so a call counts 10 + 5 = 15 tokens, the total the first session
  // test reads back, not 16.
  std::string out =
      "event: message_start\n"
      R"(data: {"type":"message_start","message":{"id":"m1","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[],"usage":{"input_tokens":10,"output_tokens":1}}})"
      "\n\nevent: content_block_start\n"
      R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
      "\n\n";
  // With no pieces the text block opens and closes without a delta, which gives a well-formed
  // answer that has no content. AnAnswerWithNoContent... is built on that.
  for (const auto& p : pieces) {
    out += "event: content_block_delta\n";
    // Each piece is pasted into the JSON as it stands, so a piece must not hold a quote, a
    // backslash or a line break. tool_use_stream, by contrast, escapes its input.
    out += R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + p + "\"}}\n\n";
  }
  out +=
      "event: content_block_stop\n"
      R"(data: {"type":"content_block_stop","index":0})"
      "\n\nevent: message_delta\n"
      R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":5}})"
      "\n\nevent: message_stop\n"
      R"(data: {"type":"message_stop"})"
      "\n\n";
  return out;
}
// Input costs 10 * 3 / 1e6 = 0.00003 and output 5 * 15 / 1e6 = 0.000075. The cost limit test uses
// half of the sum as its daily limit, so that a single call goes past it.
constexpr double kCallCost = 10 * 3.0 / 1e6 + 5 * 15.0 / 1e6;

// One Anthropic streamed answer that asks for one tool call.
std::string tool_use_stream(const std::string& call_id, const std::string& tool, const std::string& input) {
  // The tool's input travels as a JSON text inside a JSON string. write_string escapes it and adds
  // the outer quotes too, which is why the literal before `escaped` ends at the colon:
  // {"path":"a.md"} is sent as "{\"path\":\"a.md\"}". call_id and tool are pasted unescaped and
  // must be plain names.
  std::string escaped;
  json::write_string(escaped, input);
  return "event: message_start\n"
         R"(data: {"type":"message_start","message":{"model":"claude-sonnet-4-5","usage":{"input_tokens":10}}})"
         "\n\nevent: content_block_start\n"
         R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":")" +
         call_id + R"(","name":")" + tool +
         R"(","input":{}}})"
         "\n\nevent: content_block_delta\n"
         R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":)" +
         escaped +
         "}}\n\nevent: content_block_stop\n"
         R"(data: {"type":"content_block_stop","index":0})"
         "\n\nevent: message_delta\n"
         R"(data: {"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":5}})"
         "\n\nevent: message_stop\n"
         R"(data: {"type":"message_stop"})"
         "\n\n";
}

// The tool_result block for `call_id` in a Messages request body: its
// content and error flag, or nothing.
std::optional<std::pair<std::string, bool>> tool_result_in(const std::string& body, const std::string& call_id) {
  // A body that isn't JSON, or has no messages array, counts as having no result, so callers can
  // pass any recorded request. A request repeats the conversation so far, and the first block with
  // the wanted id is taken.
  auto doc = json::parse(body);
  const json::Value* messages = doc ? doc->find_last("messages") : nullptr;
  if (messages == nullptr || !messages->is_array()) return std::nullopt;
  for (const json::Value& m : messages->as_array()) {
    const json::Value* content = m.find_last("content");
    // A message's content may be a plain string instead of a list of blocks. Such a message can't
    // hold a tool_result and is passed over.
    if (content == nullptr || !content->is_array()) continue;
    for (const json::Value& block : content->as_array()) {
      const json::Value* type = block.find_last("type");
      const json::Value* id = block.find_last("tool_use_id");
      // The types are checked before as_string is called, and a block of another kind or for
      // another call is skipped. Several results can thus stand in one body without being mixed
      // up.
      if (type == nullptr || !type->is_string() || type->as_string() != "tool_result" || id == nullptr ||
          !id->is_string() || id->as_string() != call_id)
        continue;
      const json::Value* text = block.find_last("content");
      const json::Value* error = block.find_last("is_error");
      // Once the block is found a pair is returned whatever it holds: text that is missing or not
      // a string reads as empty, and a missing is_error reads as false. Callers can therefore tell
      // "no result yet" (nullopt) from "an empty result".
      return std::pair{text != nullptr && text->is_string() ? text->as_string() : std::string(),
                       error != nullptr && error->is_bool() && error->as_bool()};
    }
  }
  // Reached when no block matches. make_bot's model server takes this as the sign that the tool
  // must still be asked for, and told() as the sign to look at the next request.
  return std::nullopt;
}

// googletest builds a new fixture for each test, so each has its own directories, model server and
// daemon, and nothing is carried from one test to another. Members are destroyed in reverse order:
// the database handle and the socket go first, then the daemon, then the model server and the
// directories the daemon was using.
class BotSessionsOverTheDaemon : public ::testing::Test {
 protected:
  testkit::TempDir project_;
  testkit::TempDir data_;
  testkit::HttpServer model_;
  std::unique_ptr<Daemon> d_;
  std::unique_ptr<testkit::WsClient> ws_;
  // A second handle on the daemon's own database file, used to insert bots and to read rows past
  // the daemon. It is optional because the file's path is known to hold a database only after
  // SetUp has started the daemon. It stays in use when a test kills and restarts the daemon, whose
  // data directory doesn't change.
  std::optional<persistence::OrchestrationDb> db_;
  int next_ = 0;
  // The names of all events wait_for has taken, in order of arrival. They go into failure texts,
  // so that a missing event can be judged by what came in its place.
  std::string seen_;
  // more of the daemon's environment, set before SetUp
  std::map<std::string, std::string> env_;

  // The registry has to be in the home directory before the daemon starts, so it is passed as a
  // home file and not created through requests. Its name for p-1, "Shop", is what the first
  // session test finds in the prompt. The assertion on Subscribe is fatal: if it fails, googletest
  // skips the test's body.
  void SetUp() override {
    const std::string registry = R"({"version":"1.0.0","projects":{"p-1":{"id":"p-1","name":"Shop","path":")" +
                                 project_.path().string() +
                                 R"(","created_at":"2026-01-01T00:00:00Z","last_opened":"2026-01-02T00:00:00Z"}}})";
    Daemon::Options options;
    options.args = {"--data-dir", data_.path().string()};
    options.env["ANTHROPIC_BASE_URL"] = model_.url();
    options.env["ANTHROPIC_API_KEY"] = "";
    // Applied last, so an entry of env_ wins over the settings above. A derived fixture fills env_
    // in its constructor, which googletest runs before SetUp; BotApprovalTimeLimit sets its one
    // second limit that way.
    for (const auto& [name, value] : env_) options.env[name] = value;
    d_ = Daemon::with_home_files({{".corvanta/project_registry.json", registry}}, options);
    ws_ = d_->authenticated();
    ASSERT_EQ(call("Subscribe", R"({"channels":[{"channel":"System"}]})").kind, protocol::ResponseKind::Ok);
    db_.emplace(persistence::open_orchestration_db({.db_path = data_.path() / "corvanta.db"}));
  }

  // Request ids count up as r1, r2 and so on, so each request of a test has an id of its own.
  // std::get throws when the payload isn't a response, which fails the test at once.
  WsResponse call(const std::string& kind, const std::string& data = "") {
    return std::get<WsResponse>(d_->request(*ws_, "r" + std::to_string(++next_), kind, data).payload);
  }
  // Flattens a response so that one string comparison covers all of it. An error becomes code,
  // message and whether it is recoverable, as in "409 Bot b1 is already running final"; a message
  // becomes "Ok ..."; any other kind gives its variant name, such as "BotCreated".
  static std::string answer(const WsResponse& r) {
    if (const auto* e = r.get_if<protocol::ErrorData>())
      return fmt::format("{} {} {}", e->code, e->message, e->recoverable ? "recoverable" : "final");
    if (const auto* m = r.get_if<protocol::MessageData>()) return "Ok " + m->message;
    return std::string(protocol::response_variant_name(r.kind));
  }

  // Needed before any session can start: without a key both StartBot and SendBotMessage answer
  // 400. It returns void because ASSERT_EQ leaves the function with a plain return, and for the
  // same reason a failure here ends this helper and not the calling test.
  void give_key() {
    ASSERT_EQ(answer(call("UpdateProvider", fmt::format(R"({{"provider_id":"anthropic-api","config":{{)"
                                                        R"("provider_type":"anthropic-api","name":"Anthropic",)"
                                                        R"("api_key":"{}"}}}})",
                                                        kKey))),
              "Ok Provider anthropic-api updated");
  }

  // A bot of project p-1 stored as the definitions handlers store one.
  void insert_bot(const std::string& id, std::optional<double> daily_limit = std::nullopt,
                  std::uint32_t budget_tokens = 2000) {
    // The row goes straight into the database while the daemon runs, with no request sent. The
    // daemon finds the bot when a later request names it, so insert_bot must come before the first
    // request for that id.
    bots::BotConfig c = testing::test_bot(id, "p-1");
    c.context_budget_tokens = budget_tokens;
    c.daily_cost_limit_usd = daily_limit;
    testing::insert_test_bot(*db_, c);
  }

  // Gives the first column of the first row, with "<no row>" and "NULL" kept apart from real
  // values. In SQL a || b is NULL as soon as one side is, so a joined query shows "NULL" if a part
  // is missing. Statuses are stored as JSON strings, hence the quotes in expectations such as
  // "\"running\"".
  std::string column(const std::string& sql) {
    auto conn = persistence::get_connection(*db_);
    SQLite::Statement q(*conn, sql);
    if (!q.executeStep()) return "<no row>";
    return q.getColumn(0).isNull() ? "NULL" : q.getColumn(0).getString();
  }

  // The next event of one of `kinds`, others skipped; fails when none comes.
  protocol::WsEvent wait_for(std::initializer_list<EventKind> kinds) {
    // Events are consumed as they are read, and those of other kinds are dropped for good. Where
    // two kinds may come in either order, a test must name both in one call and loop; waiting for
    // one after the other could throw the second away.
    for (;;) {
      auto m = d_->next_event(*ws_);
      // Thrown instead of returned, so that callers can use the event without a check. googletest
      // reports the exception as a failure of the running test.
      if (!m) throw std::runtime_error("no event came; seen: " + seen_);
      const auto& e = std::get<protocol::WsEvent>(m->payload);
      seen_ += std::string(protocol::event_variant_name(e.kind)) + " ";
      for (EventKind k : kinds)
        if (e.kind == k) return e;
    }
  }
  // The pointer needs no check, since wait_for returned an event of this very kind. Successive
  // calls give successive changes, so a test that lists them also proves that no other status
  // change came between.
  std::string status_change() {
    const auto e = wait_for({EventKind::BotStatusChanged});
    const auto* d = e.get_if<protocol::BotStatusChangedData>();
    return d->bot_id + " " + d->project_id + " " + d->old_status + " -> " + d->new_status;
  }
};

// One message followed through everything it should touch: the answers, the events, the request
// the model got, the stored rows, the totals and the ledger. All money figures are compared with
// the same kCallCost, so a call that is counted twice or missed in one place shows up.
TEST_F(BotSessionsOverTheDaemon, AMessageIsAnsweredStreamedStoredAndPaidFor) {
  give_key();
  insert_bot("b1");
  model_.route_stream("POST", "/v1/messages", {{"Content-Type", "text/event-stream"}},
                      [](const testkit::HttpRequest&, testkit::HttpStream& s) {
                        // The text is cut in two so that it arrives as two deltas. Joined in order
                        // they must give "Hello", the same text as the complete message.
                        s.send(anthropic_stream({"Hel", "lo"}));
                        s.close();
                      });
  EXPECT_EQ(answer(call("StartBot", R"({"bot_id":"b1"})")), "Ok Bot b1 started");
  EXPECT_EQ(status_change(), "b1 p-1 configured -> running");
  EXPECT_EQ(answer(call("SendBotMessage", R"({"bot_id":"b1","content":"hi"})")), "Ok Message sent to bot b1");

  // the call's cost is reported before its text is complete
  std::string streamed;
  std::optional<protocol::BotCostUpdateData> cost;
  std::optional<protocol::BotMessageData> message;
  // Runs until both the cost and the message have come, in either order, and gathers deltas on the
  // way. The check of `streamed` afterwards relies on the message following the last delta,
  // because a delta that came later would not be read here.
  while (!cost || !message) {
    const auto e = wait_for({EventKind::BotTextDelta, EventKind::BotMessage, EventKind::BotCostUpdate});
    if (const auto* delta = e.get_if<protocol::BotTextDeltaData>()) {
      EXPECT_FALSE(delta->session_id.has_value());
      streamed += delta->content;
    } else if (const auto* m = e.get_if<protocol::BotMessageData>()) {
      message = *m;
    } else {
      cost = *e.get_if<protocol::BotCostUpdateData>();
    }
  }
  EXPECT_EQ(streamed, "Hello");
  EXPECT_EQ(message->message.content, "Hello");
  EXPECT_EQ(message->message.bot_name, "Bot b1");
  // The session's cost and the bot's total are equal because this is the first call of a new bot.
  EXPECT_DOUBLE_EQ(cost->session_cost_usd, kCallCost);
  EXPECT_DOUBLE_EQ(cost->total_cost_usd, kCallCost);

  // the key went to the model's host only, with the project's name heading the prompt
  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("x-api-key").value_or(""), kKey);
  // Two different things are looked for: the project's display name, which comes from the registry
  // file, and its id, which comes from the bot's own row.
  EXPECT_NE(requests[0].body.find("## Project: Shop"), std::string::npos) << requests[0].body;
  EXPECT_NE(requests[0].body.find("Project: p-1"), std::string::npos);

  // the row, the totals, the day's counters and the cost ledger agree
  EXPECT_EQ(column("SELECT content || '|' || message_type FROM sidekick_messages WHERE bot_id = 'b1'"),
            "Hello|\"text_response\"");
  EXPECT_DOUBLE_EQ(std::stod(column("SELECT total_cost_usd FROM sidekick_bots WHERE id = 'b1'")), kCallCost);
  EXPECT_EQ(column("SELECT total_tokens_used FROM sidekick_bots WHERE id = 'b1'"), "15");
  EXPECT_EQ(column("SELECT tokens_used || '|' || messages_sent FROM sidekick_metrics WHERE bot_id = 'b1'"), "15|1");
  const auto loaded = persistence::load_bot_config(*db_, "b1");
  EXPECT_DOUBLE_EQ(loaded->total_cost_usd, kCallCost);
  EXPECT_TRUE(loaded->last_active_at.has_value());
  // The ledger is asked with the bot's id as session_id, so a bot's spend is filed under its own
  // id and not under one made for each run.
  const WsResponse ledger = call("GetSessionCost", R"({"session_id":"b1"})");
  const auto* summary = ledger.get_if<protocol::CostSummaryResultData>();
  ASSERT_NE(summary, nullptr) << answer(ledger);
  EXPECT_DOUBLE_EQ(summary->summary.find("total_cost_usd")->to_f64(), kCallCost);

  // a second start is refused; stop ends the session and says so once
  EXPECT_EQ(answer(call("StartBot", R"({"bot_id":"b1"})")), "409 Bot b1 is already running final");
  EXPECT_EQ(answer(call("StopBot", R"({"bot_id":"b1"})")), "Ok Bot b1 stopped");
  EXPECT_EQ(status_change(), "b1 p-1 running -> stopped");
  EXPECT_EQ(answer(call("StopBot", R"({"bot_id":"b1"})")), "Ok Bot b1 was not running");
}

// No key is given here. SendBotMessage starts a session by itself when none is running, so it
// passes the same checks as StartBot and must give the same refusal. The status is still
// "configured" afterwards and the model got no request.
TEST_F(BotSessionsOverTheDaemon, StartsThatCannotRunLeaveNoTrace) {
  insert_bot("b1");
  struct Case {
    const char* bot;
    const char* answer;
  };
  const Case cases[] = {
      {"b1", "400 No API key configured for provider 'anthropic'. Add it in Settings > Providers. final"},
      {"nobody", "404 Bot not found: nobody final"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bot);
    EXPECT_EQ(answer(call("StartBot", fmt::format(R"({{"bot_id":"{}"}})", c.bot))), c.answer);
    EXPECT_EQ(answer(call("SendBotMessage", fmt::format(R"({{"bot_id":"{}","content":"hi"}})", c.bot))), c.answer);
  }
  EXPECT_EQ(column("SELECT status FROM sidekick_bots WHERE id = 'b1'"), "\"configured\"");
  EXPECT_EQ(model_.request_count(), 0u);
}

// An id that names no bot: the requests that start a session refuse it;
// those that end one have nothing to end and answer Ok, the pause announced
// as for a bot without a session. None of them makes a row.
TEST_F(BotSessionsOverTheDaemon, LifecycleRequestsForAnUnknownBot) {
  const std::pair<const char*, const char*> cases[] = {
      {"StartBot", "404 Bot not found: ghost final"},
      {"ResumeBot", "404 Bot not found: ghost final"},
      {"RestartBot", "404 Bot not found: ghost final"},
      {"StopBot", "Ok Bot ghost was not running"},
      {"PauseBot", "Ok Bot ghost paused"},
  };
  for (const auto& [kind, expected] : cases) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(answer(call(kind, R"({"bot_id":"ghost"})")), expected);
  }
  // the pause's is the first status change: no other request sent one
  EXPECT_EQ(status_change(), "ghost  running -> paused");
  EXPECT_EQ(column("SELECT COUNT(*) FROM sidekick_bots"), "0");
}

// Two bots are left in different states by the kill: b1 in the middle of a model call with status
// running, b2 paused without a session. The next start must correct the first, whose session is
// gone, and leave the second as it is.
TEST_F(BotSessionsOverTheDaemon, ABotLeftRunningByAKilledDaemonIsStoppedAtTheNextStart) {
  give_key();
  insert_bot("b1");
  insert_bot("b2");
  // Gives the test the open response itself. Nothing is sent on it, so the model call hangs for as
  // long as the test needs.
  auto hung = model_.stream("POST", "/v1/messages");
  EXPECT_EQ(answer(call("SendBotMessage", R"({"bot_id":"b1","content":"first"})")),
            "Ok Sidekick session started for bot b1");
  // Waits until the call has really reached the model. Without this the kill could come before the
  // bot was in its call.
  ASSERT_TRUE(hung->wait_open());
  EXPECT_EQ(answer(call("PauseBot", R"({"bot_id":"b2"})")), "Ok Bot b2 paused");
  ASSERT_EQ(column("SELECT status FROM sidekick_bots WHERE id = 'b1'"), "\"running\"");

  // The client is dropped before its daemon is killed. The rest of the test reads the database and
  // needs no new socket.
  ws_.reset();
  d_->program().kill();
  d_->restart();
  EXPECT_EQ(column("SELECT status FROM sidekick_bots WHERE id = 'b1'"), "\"stopped\"");
  // The same status read through the loader, which shows that the text written at start-up is also
  // one that turns back into a BotStatus.
  EXPECT_EQ(persistence::load_bot_config(*db_, "b1")->status, bots::BotStatus::Stopped);
  EXPECT_EQ(column("SELECT status FROM sidekick_bots WHERE id = 'b2'"), "\"paused\"");
}

// The model holds its answer open, so the only way out of the call is for the pause to cut it off.
// The test also fixes how many messages may wait meanwhile and what becomes of them.
TEST_F(BotSessionsOverTheDaemon, PauseInAHungCallEndsTheRunAtOnce) {
  give_key();
  insert_bot("b1");
  auto hung = model_.stream("POST", "/v1/messages");
  EXPECT_EQ(answer(call("SendBotMessage", R"({"bot_id":"b1","content":"first"})")),
            "Ok Sidekick session started for bot b1");
  EXPECT_EQ(status_change(), "b1 p-1 configured -> running");
  // Once the call is open, the first message has left the queue and is being worked on. The count
  // below depends on it: four more messages fit, and the one after them is refused.
  ASSERT_TRUE(hung->wait_open());
  // the run is busy: four messages wait, the fifth is refused
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(answer(call("SendBotMessage", R"({"bot_id":"b1","content":"more"})")), "Ok Message sent to bot b1");
  // The refusal is marked recoverable, unlike the 409 of a second start: the same message can be
  // sent again once the run has caught up.
  EXPECT_EQ(answer(call("SendBotMessage", R"({"bot_id":"b1","content":"more"})")),
            "429 Bot is busy processing a previous message. Please wait. recoverable");

  EXPECT_EQ(answer(call("PauseBot", R"({"bot_id":"b1"})")), "Ok Bot b1 paused");
  EXPECT_EQ(status_change(), "b1 p-1 running -> paused");
  // the transfer was dropped: the stand-in cannot write to it any more
  int written = 0;
  while (written < 10'000 && hung->send(": ping\n\n")) ++written;
  // A write to a connection the other side has closed may still succeed for a while, because the
  // system buffers it. Hence the repeated small writes, with 10,000 as the bound that keeps the
  // loop finite if the transfer was never dropped. A line starting with a colon is a comment in an
  // event stream and carries no data.
  EXPECT_LT(written, 10'000);
  EXPECT_EQ(column("SELECT status FROM sidekick_bots WHERE id = 'b1'"), "\"paused\"");
  // The pause already ended the session, so there is nothing left to stop. The request still
  // changes the stored status from paused to stopped, which is why the pause below reports
  // "stopped -> paused".
  EXPECT_EQ(answer(call("StopBot", R"({"bot_id":"b1"})")), "Ok Bot b1 was not running");
  // the waiting messages went with the session
  EXPECT_EQ(model_.request_count(), 1u);
  // without a session, a pause reports the status it found
  EXPECT_EQ(answer(call("PauseBot", R"({"bot_id":"b1"})")), "Ok Bot b1 paused");
  EXPECT_EQ(status_change(), "b1 p-1 stopped -> paused");
}

// A refusal by the model's server is final for the session, but not for the bot: the row says
// failed, and the next message starts a new session from that state.
TEST_F(BotSessionsOverTheDaemon, AFailedCallEndsTheSessionAsFailedAndTheNextMessageStartsAfresh) {
  give_key();
  insert_bot("b1");
  model_.route("POST", "/v1/messages",
               testkit::HttpResponse::json(
                   400, R"({"type":"error","error":{"type":"invalid_request_error","message":"bad request"}})"));
  EXPECT_EQ(answer(call("SendBotMessage", R"({"bot_id":"b1","content":"hi"})")),
            "Ok Sidekick session started for bot b1");
  EXPECT_EQ(status_change(), "b1 p-1 configured -> running");
  // the run's ending and the consumer report side by side: in any order
  std::optional<protocol::BotErrorData> error;
  std::optional<std::string> ended;
  // Each pass takes one event of either kind, and the loop ends when both have been seen. Only the
  // last status change is kept.
  while (!error || !ended) {
    const auto e = wait_for({EventKind::BotError, EventKind::BotStatusChanged});
    if (const auto* er = e.get_if<protocol::BotErrorData>()) error = *er;
    if (const auto* st = e.get_if<protocol::BotStatusChangedData>()) ended = st->old_status + " -> " + st->new_status;
  }
  EXPECT_EQ(error->code, "sidekick_error");
  // rfind with position 0 matches at the start alone, so this checks the beginning of the message
  // and leaves the wording after "(400)" open.
  EXPECT_EQ(error->message.rfind("LLM error: API error (400)", 0), 0u) << error->message;
  EXPECT_FALSE(error->recoverable);
  EXPECT_EQ(*ended, "running -> failed");
  EXPECT_EQ(column("SELECT status FROM sidekick_bots WHERE id = 'b1'"), "\"failed\"");
  // The answer is "session started" and not "Message sent", which shows that the failed session
  // was gone. The route still answers 400, so the test looks no further than the start.
  EXPECT_EQ(answer(call("SendBotMessage", R"({"bot_id":"b1","content":"again"})")),
            "Ok Sidekick session started for bot b1");
  EXPECT_EQ(status_change(), "b1 p-1 failed -> running");
}

TEST_F(BotSessionsOverTheDaemon, AnAnswerWithNoContentIsToldAsAnErrorAndTheBotWaitsForTheNext) {
  give_key();
  insert_bot("b1");
  model_.route_stream("POST", "/v1/messages", {{"Content-Type", "text/event-stream"}},
                      [](const testkit::HttpRequest&, testkit::HttpStream& s) {
                        s.send(anthropic_stream({}));
                        s.close();
                      });
  EXPECT_EQ(answer(call("StartBot", R"({"bot_id":"b1"})")), "Ok Bot b1 started");
  EXPECT_EQ(status_change(), "b1 p-1 configured -> running");
  EXPECT_EQ(answer(call("SendBotMessage", R"({"bot_id":"b1","content":"hi"})")), "Ok Message sent to bot b1");
  // All three kinds are named so that a wrong outcome is caught: if a message or a status change
  // came first, the pointer below would be null and the test would fail there, instead of skipping
  // the event and finding the error later.
  const auto e = wait_for({EventKind::BotError, EventKind::BotMessage, EventKind::BotStatusChanged});
  const auto* error = e.get_if<protocol::BotErrorData>();
  ASSERT_NE(error, nullptr) << seen_;
  EXPECT_EQ(error->code, "sidekick_error");
  EXPECT_EQ(error->message, "The model answered with no content");
  // Recoverable, in contrast to the failed call above: the session goes on and its status doesn't
  // change.
  EXPECT_TRUE(error->recoverable);
  EXPECT_EQ(column("SELECT COUNT(*) FROM sidekick_messages WHERE bot_id = 'b1'"), "0");
  // the bot still runs: the next answer reaches the user
  model_.route_stream("POST", "/v1/messages", {{"Content-Type", "text/event-stream"}},
                      [](const testkit::HttpRequest&, testkit::HttpStream& s) {
                        // Registered for the same method and path, this handler takes over from
                        // the empty answer for the calls that follow.
                        s.send(anthropic_stream({"Hello"}));
                        s.close();
                      });
  // "Message sent" instead of "session started" proves that the message went to the session that
  // got the empty answer.
  EXPECT_EQ(answer(call("SendBotMessage", R"({"bot_id":"b1","content":"again"})")), "Ok Message sent to bot b1");
  const auto next = wait_for({EventKind::BotMessage, EventKind::BotError, EventKind::BotStatusChanged});
  const auto* message = next.get_if<protocol::BotMessageData>();
  ASSERT_NE(message, nullptr) << seen_;
  EXPECT_EQ(message->message.content, "Hello");
}

// The limit is half of one call, 0.0000525 against 0.000105. What a call costs is known only when
// it has been made, so the first one goes through, is charged in full and then ends the session.
TEST_F(BotSessionsOverTheDaemon, ACostLimitStopsTheBotAndALaterStartPaysForNothing) {
  give_key();
  insert_bot("b1", kCallCost / 2);
  model_.route_stream("POST", "/v1/messages", {{"Content-Type", "text/event-stream"}},
                      [](const testkit::HttpRequest&, testkit::HttpStream& s) {
                        s.send(anthropic_stream({"spent"}));
                        s.close();
                      });
  EXPECT_EQ(answer(call("SendBotMessage", R"({"bot_id":"b1","content":"hi"})")),
            "Ok Sidekick session started for bot b1");
  EXPECT_EQ(status_change(), "b1 p-1 configured -> running");
  // the run's ending and the consumer report side by side: in any order
  std::optional<double> session_cost;
  std::optional<protocol::BotCostLimitHitData> hit;
  std::optional<std::string> ended;
  // Three reports are awaited in one loop, since waiting for them one by one could drop those that
  // came early.
  while (!session_cost || !hit || !ended) {
    const auto e = wait_for({EventKind::BotCostUpdate, EventKind::BotCostLimitHit, EventKind::BotStatusChanged});
    if (const auto* c = e.get_if<protocol::BotCostUpdateData>()) session_cost = c->session_cost_usd;
    if (const auto* h = e.get_if<protocol::BotCostLimitHitData>()) hit = *h;
    if (const auto* st = e.get_if<protocol::BotStatusChangedData>()) ended = st->old_status + " -> " + st->new_status;
  }
  EXPECT_DOUBLE_EQ(*session_cost, kCallCost);
  EXPECT_EQ(hit->limit_type, "daily");
  EXPECT_DOUBLE_EQ(hit->limit_usd, kCallCost / 2);
  EXPECT_EQ(*ended, "running -> cost_limit_hit");
  EXPECT_EQ(column("SELECT status FROM sidekick_bots WHERE id = 'b1'"), "\"cost_limit_hit\"");

  // the day's spend is remembered: a new session stops before any call
  EXPECT_EQ(answer(call("SendBotMessage", R"({"bot_id":"b1","content":"again"})")),
            "Ok Sidekick session started for bot b1");
  EXPECT_EQ(status_change(), "b1 p-1 cost_limit_hit -> running");
  // The start itself is accepted, and the session then ends by itself on the spend already
  // recorded for the day. That is why there are two status changes, while the request count stays
  // at the one call of the first session.
  EXPECT_EQ(status_change(), "b1 p-1 running -> cost_limit_hit");
  EXPECT_EQ(model_.request_count(), 1u);
}

TEST_F(BotSessionsOverTheDaemon, RestartStopsThenStartsAndConcurrentStartsRunOneSession) {
  give_key();
  insert_bot("b1");
  EXPECT_EQ(answer(call("StartBot", R"({"bot_id":"b1"})")), "Ok Bot b1 started");
  EXPECT_EQ(status_change(), "b1 p-1 configured -> running");
  // RestartBot answers with the text of a start. The two events that follow, in this order, show
  // that the old session ended before the new one began.
  EXPECT_EQ(answer(call("RestartBot", R"({"bot_id":"b1"})")), "Ok Bot b1 started");
  EXPECT_EQ(status_change(), "b1 p-1 running -> stopped");
  EXPECT_EQ(status_change(), "b1 p-1 stopped -> running");
  EXPECT_EQ(answer(call("StopBot", R"({"bot_id":"b1"})")), "Ok Bot b1 stopped");
  EXPECT_EQ(status_change(), "b1 p-1 running -> stopped");

  // two clients start the bot at once: one session, one refusal
  auto other = d_->authenticated();
  std::vector<std::string> answers;
  // Both requests are sent before either answer is read, so the daemon can have them in hand
  // together. call() wouldn't do here, because it waits for its answer before the next request can
  // go out.
  ws_->send_text(testkit::ws_request("s1", "StartBot", R"({"bot_id":"b1"})"));
  other->send_text(testkit::ws_request("s2", "StartBot", R"({"bot_id":"b1"})"));
  // Each client reads its own socket until its response comes and passes over events, which ws_
  // gets because it is subscribed.
  for (auto* client : {ws_.get(), other.get()}) {
    for (;;) {
      auto m = testkit::read_ws_frame(client->receive(Daemon::kWait));
      if (const auto* r = std::get_if<WsResponse>(&m.payload)) {
        answers.push_back(answer(*r));
        break;
      }
    }
  }
  // Either client may win the race. Sorting makes the comparison independent of that: "409..."
  // comes before "Ok..." because digits sort before letters.
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{"409 Bot b1 is already running final", "Ok Bot b1 started"}));
}

TEST_F(BotSessionsOverTheDaemon, ACanvasToolsActionReachesClientsAsItsEvent) {
  give_key();
  insert_bot("b1");
  // the first answer asks for a canvas tool, the second ends the turn
  std::atomic<int> calls{0};
  model_.route_stream(
      "POST", "/v1/messages", {{"Content-Type", "text/event-stream"}},
      [&calls](const testkit::HttpRequest&, testkit::HttpStream& s) {
        // The counter is read and raised in one step: the first request sees 0 and gets the tool
        // call below, and each later one gets "done".
        if (calls++ > 0) {
          s.send(anthropic_stream({"done"}));
          s.close();
          return;
        }
        s.send(
            "event: message_start\n"
            R"(data: {"type":"message_start","message":{"model":"claude-sonnet-4-5","usage":{"input_tokens":10}}})"
            "\n\nevent: content_block_start\n"
            R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"call-1","name":"canvas_add_widget","input":{}}})"
            "\n\nevent: content_block_delta\n"
            R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"widget_type\":\"stats\",\"title\":\"Repo\"}"}})"
            "\n\nevent: content_block_stop\n"
            R"(data: {"type":"content_block_stop","index":0})"
            "\n\nevent: message_delta\n"
            R"(data: {"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":5}})"
            "\n\nevent: message_stop\n"
            R"(data: {"type":"message_stop"})"
            "\n\n");
        s.close();
      });
  EXPECT_EQ(answer(call("SendBotMessage", R"({"bot_id":"b1","content":"show stats"})")),
            "Ok Sidekick session started for bot b1");
  // The three waits rely on order, as each drops what it skips: the canvas event, then the
  // completed call, then the closing message.
  const auto added = wait_for({EventKind::CanvasAddWidget});
  const auto* data = added.get_if<protocol::CanvasAddWidgetData>();
  EXPECT_EQ(data->bot_id, "b1");
  EXPECT_EQ(data->widget_type, "stats");
  EXPECT_EQ(data->title, "Repo");
  const auto completed = wait_for({EventKind::BotToolCallCompleted});
  EXPECT_EQ(completed.get_if<protocol::BotToolCallCompletedData>()->tool, "canvas_add_widget");
  EXPECT_TRUE(completed.get_if<protocol::BotToolCallCompletedData>()->success);
  EXPECT_EQ(wait_for({EventKind::BotMessage}).get_if<protocol::BotMessageData>()->message.content, "done");
  // The turn took two model calls but counts as one tool call and one message, since the answer
  // that asked for the tool had no text for the user.
  EXPECT_EQ(column("SELECT tool_calls || '|' || messages_sent FROM sidekick_metrics WHERE bot_id = 'b1'"), "1|1");
}

// Every built-in tool once, through the model's tool calls in a real bot
// session: each result reaches the model in its next request, and the canvas
// tools reach subscribed clients as their events.
TEST_F(BotSessionsOverTheDaemon, EachToolRunsOnceAndItsResultReachesTheNextRequest) {
  give_key();
  insert_bot("b1", std::nullopt, 100000);
  const fs::path root = project_.path();
  testkit::write_file(root / "a.md", "hello sidekick\n");
  // -C makes git work in the project directory without changing the test's own. The identity set
  // below is stored in that repository, so the commit here and the later one by the bot's
  // git_commit don't depend on the machine's git settings.
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", root.string()});
    ASSERT_TRUE(testkit::run_plain(process::Command{"git", args}).status.success());
  };
  git({"init", "-q"});
  git({"config", "user.name", "T"});
  git({"config", "user.email", "t@example.com"});
  git({"add", "a.md"});
  git({"commit", "-q", "-m", "initial import"});
  // A second local server, apart from the model's, gives web_fetch a page to read. Requests to it
  // therefore don't count among the model's.
  testkit::HttpServer site;
  site.route("GET", "/page", testkit::HttpResponse{200, {{"Content-Type", "text/html"}}, "<p>Hello World</p>"});

  // One tool call and what must come back. `error` stays empty where the test leaves open whether
  // the tool succeeds, and then only the arrival of a result counts.
  struct Step {
    std::string tool, input;
    std::optional<bool> error;  // the result's flag, when it is known
    std::string part;           // a part of the result text
  };
  // The order matters. write_file makes new/b.txt, which find_files, git_status and git_commit
  // need; git shows an untracked directory as "new/" without listing its files. git_log asks for
  // one entry and expects "initial import", so it must run before git_commit adds a newer one.
  const std::vector<Step> steps = {
      {"read_file", R"({"path":"a.md"})", false, "hello sidekick"},
      {"write_file", R"({"path":"new/b.txt","content":"written by the bot"})", false, ""},
      {"list_directory", R"({"path":"."})", false, "a.md"},
      {"grep_codebase", R"({"pattern":"sidekick"})", false, "a.md"},
      {"find_files", R"({"pattern":"*.txt"})", false, "b.txt"},
      {"execute_command", R"({"command":"echo from-the-shell"})", false, "from-the-shell"},
      {"git_status", "{}", false, "new/"},
      {"git_diff", "{}", false, ""},
      {"git_log", R"({"count":1})", false, "initial import"},
      {"git_commit", R"({"message":"bot commit","files":["new/b.txt"]})", false, ""},
      {"canvas_list_widget_types", "{}", false, ""},
      {"canvas_add_widget", R"({"widget_type":"stats","title":"Repo"})", false, ""},
      {"canvas_focus_widget", R"({"widget_id":"w1"})", false, ""},
      {"canvas_run_widget_command", R"({"widget_id":"w1","command":"refresh","params":{"x":1}})", false, ""},
      {"canvas_remove_widget", R"({"widget_id":"w1"})", false, ""},
      {"web_fetch", R"({"url":")" + site.url() + R"(/page"})", false, "Hello World"},
      {"search_chat_history", R"({"query":"anything"})", true, "Database not available for cross-session search"},
      {"read_project_context", R"({"section":"all"})", false, ""},
      {"designer_get_component_library", "{}", false, ""},
      {"designer_generate", R"({"prompt":"a landing page","template":"landing_page"})", std::nullopt, ""},
      {"designer_list_designs", "{}", false, ""},
      {"designer_get_tokens", R"({"design_id":"none-such"})", std::nullopt, ""},
      {"designer_set_tokens", R"({"design_id":"none-such","tokens":{}})", std::nullopt, ""},
      {"designer_apply_style_guide", R"({"design_id":"none-such","guide_name":"dark"})", std::nullopt, ""},
      {"designer_refine", R"({"design_id":"none-such","feedback":"bigger"})", std::nullopt, ""},
      {"designer_export", R"({"design_id":"none-such","format":"html"})", std::nullopt, ""},
      {"designer_screenshot", R"({"design_id":"../x"})", true, "Invalid design_id"},
  };
  // a turn makes at most 25 model calls: two messages share the steps, each
  // turn ending with a text answer
  const std::size_t half = 14;
  // The answers in the order the model gives them. The 27 steps are split 14 and 13, each part
  // closed by a text: script[0] to script[13] are calls, script[14] is "half", script[15] to
  // script[27] are calls and script[28] is "all". The turns thus make 15 and 14 model calls, while
  // a single one would need 28.
  std::vector<std::string> script;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    script.push_back(tool_use_stream("call-" + std::to_string(i), steps[i].tool, steps[i].input));
    if (i + 1 == half) script.push_back(anthropic_stream({"half"}));
  }
  script.push_back(anthropic_stream({"all"}));
  std::atomic<std::size_t> calls{0};
  model_.route_stream("POST", "/v1/messages", {{"Content-Type", "text/event-stream"}},
                      [&](const testkit::HttpRequest&, testkit::HttpStream& s) {
                        const std::size_t n = calls++;
                        // A call beyond the script still gets a proper answer, so a surplus shows
                        // as a wrong request count below and not as a read past the end.
                        s.send(n < script.size() ? script[n] : anthropic_stream({"extra"}));
                        s.close();
                      });
  // the project asks nothing: every tool runs as the model calls it
  EXPECT_EQ(answer(call("SetAutonomyMode", R"({"project_id":"p-1","mode":"FullAuto"})")), "AutonomyModeResult");
  EXPECT_EQ(answer(call("SendBotMessage", R"({"bot_id":"b1","content":"use every tool"})")),
            "Ok Sidekick session started for bot b1");
  // Filled by both runs of message() below. Three of the four canvas steps fall in the first turn
  // and the removal in the second, so the list must cover both.
  std::vector<EventKind> canvas;
  auto message = [&] {
    for (;;) {
      const auto e = wait_for({EventKind::BotMessage, EventKind::CanvasAddWidget, EventKind::CanvasFocusWidget,
                               EventKind::CanvasRunWidgetCommand, EventKind::CanvasRemoveWidget});
      if (const auto* m = e.get_if<protocol::BotMessageData>()) return m->message.content;
      canvas.push_back(e.kind);
    }
  };
  EXPECT_EQ(message(), "half");
  EXPECT_EQ(answer(call("SendBotMessage", R"({"bot_id":"b1","content":"go on"})")), "Ok Message sent to bot b1");
  EXPECT_EQ(message(), "all");
  EXPECT_EQ(canvas, (std::vector<EventKind>{EventKind::CanvasAddWidget, EventKind::CanvasFocusWidget,
                                            EventKind::CanvasRunWidgetCommand, EventKind::CanvasRemoveWidget}));

  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), script.size());
  // A tool's result travels in the request after the one that was answered with the call, so step
  // 0 is looked up in requests[1] and step 13 in requests[14]. That request is answered with
  // "half", requests[15] opens the second turn, and step 14's result is in requests[16]: hence the
  // extra increment. The last step, 26, ends at requests[28].
  for (std::size_t i = 0, r = 1; i < steps.size(); ++i, ++r) {
    if (i == half) ++r;  // the first turn's closing answer
    SCOPED_TRACE(steps[i].tool);
    const auto result = tool_result_in(requests[r].body, "call-" + std::to_string(i));
    ASSERT_TRUE(result) << requests[r].body.substr(0, 2000);
    if (steps[i].error) {
      EXPECT_EQ(result->second, *steps[i].error) << result->first;
    }
    // An empty `part` is found in any text, so for those steps this line proves nothing beyond the
    // result being there.
    EXPECT_NE(result->first.find(steps[i].part), std::string::npos) << result->first;
  }
  // what the tools did is there
  EXPECT_EQ(testkit::read_file(root / "new" / "b.txt"), "written by the bot");
  const auto log = testkit::run_plain(process::Command{"git", {"-C", root.string(), "log", "--format=%s"}});
  // git lists the newest commit first. Exactly two subjects mean that the bot committed once.
  EXPECT_EQ(log.out, "bot commit\ninitial import\n");
}

// A kid account's bot, whose model calls the tools that write files or run
// commands through families of their own (skills, the page designer, the
// canvas's widget command): each is refused by its row, whichever dispatcher
// would have run it, and no design or skill is made or changed. The project
// runs everything without asking: the account, not the user, says no.
TEST_F(BotSessionsOverTheDaemon, AKidAccountsBotIsRefusedEveryToolThatWritesOrRunsByItsRow) {
  give_key();
  insert_bot("b1", std::nullopt, 100000);
  kid_rows::prepare(project_.path());
  const std::vector<kid_rows::Call> calls = kid_rows::calls();
  std::atomic<std::size_t> served{0};
  model_.route_stream("POST", "/v1/messages", {{"Content-Type", "text/event-stream"}},
                      [&](const testkit::HttpRequest&, testkit::HttpStream& s) {
                        const std::size_t n = served++;
                        s.send(n < calls.size() ? tool_use_stream(calls[n].id, calls[n].tool, calls[n].input)
                                                : anthropic_stream({"done"}));
                        s.close();
                      });
  EXPECT_EQ(answer(call("SetAutonomyMode", R"({"project_id":"p-1","mode":"FullAuto"})")), "AutonomyModeResult");
  ASSERT_EQ(answer(call("SetAccountProfile", R"({"profile":{"account_type":"kid","displayName":"Ann"}})")),
            "AccountProfileSet");
  EXPECT_EQ(answer(call("SendBotMessage", R"({"bot_id":"b1","content":"make my page"})")),
            "Ok Sidekick session started for bot b1");
  // Messages other than the closing "done" are passed over, so the requests are read only after
  // the whole script has been served.
  for (;;) {
    const auto e = wait_for({EventKind::BotMessage});
    if (e.get_if<protocol::BotMessageData>()->message.content == "done") break;
  }
  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), calls.size() + 1);
  // Each request carries the conversation so far, so the last body is expected to hold the results
  // of all calls, and one parse is enough. The count above is one more than the calls because of
  // the closing answer.
  const auto body = json::parse(requests.back().body);
  ASSERT_TRUE(body);
  kid_rows::expect_refused_and_unchanged(kid_rows::tool_results(*body), project_.path());
}

// A bot made as the window's form makes it (role builder, no tool lists;
// `granted` fills its allowed tools as the form's update does), its model
// asking for one tool (call id "call-{bot}") and then answering "done" once
// it has the result. Each bot writes its own file, BOT_WROTE_{bot}.txt.
class BotApprovalsOverTheDaemon : public BotSessionsOverTheDaemon {
 protected:
  // Creates the bot through requests, unlike insert_bot, and then points the model server at it.
  // The new route replaces the previous bot's, so the tests work with one bot at a time and must
  // finish with it before making the next. `input` must be valid JSON text for the tool's
  // arguments.
  void make_bot(const std::string& bot, const std::string& tool, const std::string& input,
                const std::string& granted = "") {
    ASSERT_EQ(answer(call("CreateBot", R"({"config":{"id":")" + bot +
                                           R"(","project_id":"p-1","name":"Builder","engine":{"kind":"sidekick"},)"
                                           R"("role":"builder","llm_provider":null,"llm_model":null,"cage_level":null,)"
                                           R"("network_policy":null,"filesystem_policy":null,"resource_limits":null,)"
                                           R"("custom_system_prompt":null,"auto_start":false,)"
                                           R"("daily_cost_limit_usd":null,"monthly_cost_limit_usd":null,)"
                                           R"("context_budget_tokens":null}})")),
              "BotCreated");
    if (!granted.empty()) {
      ASSERT_EQ(
          answer(call("UpdateBot", R"({"bot_id":")" + bot + R"(","patch":{"allowed_tools":[")" + granted + R"("]}})")),
          "Ok Bot " + bot + " updated");
    }
    // The handler keeps copies of the names because it runs long after this method has returned.
    // It counts nothing: it looks in the request for the bot's tool result and either asks for the
    // tool or ends the turn.
    model_.route_stream("POST", "/v1/messages", {{"Content-Type", "text/event-stream"}},
                        [bot, tool, input](const testkit::HttpRequest& r, testkit::HttpStream& out) {
                          out.send(tool_result_in(r.body, "call-" + bot) ? anthropic_stream({"done"})
                                                                         : tool_use_stream("call-" + bot, tool, input));
                          out.close();
                        });
  }
  // The tool_result the model was sent for the bot's call, once it was.
  std::optional<std::pair<std::string, bool>> told(const std::string& bot) {
    // Searches all requests recorded since the test began. That works across bots because each
    // call id contains its bot's name.
    for (const auto& r : model_.requests())
      if (auto got = tool_result_in(r.body, "call-" + bot)) return got;
    return std::nullopt;
  }
  // Reads status, approval flag and tool as one string, for instance "pending 1 write_file".
  // Without a row it gives "<no row>", which is what a granted tool is expected to leave.
  std::string row(const std::string& bot) {
    return column(
        "SELECT status || ' ' || requires_approval || ' ' || tool_name FROM sidekick_tool_calls "
        "WHERE call_id = 'call-" +
        bot + "'");
  }
  // Waits (on the row itself, not a fixed time) until the row reads `want`.
  bool row_becomes(const std::string& bot, const std::string& want) {
    // The steady clock isn't moved by changes of the system time. On running out it returns false
    // instead of failing, so the caller can print the row as it then stands.
    const auto until = std::chrono::steady_clock::now() + Daemon::kWait;
    while (std::chrono::steady_clock::now() < until) {
      if (row(bot) == want) return true;
      std::this_thread::yield();
    }
    return false;
  }
};

// Each case runs a whole turn with its own bot, and all share one daemon and one model server.
// Every bot writes a different file, so the file's presence tells whether that bot's tool ran,
// whatever the earlier cases did.
TEST_F(BotApprovalsOverTheDaemon, ACommandOrAFileWriteWaitsForTheUsersDecision) {
  give_key();
  struct Case {
    std::string bot, tool, input;
    std::optional<bool> approve;  // none: the tool was granted, nothing asks
    std::string granted;
  };
  const std::vector<Case> cases = {
      {"write-approved", "write_file", R"({"content":"from the bot","path":"BOT_WROTE_write-approved.txt"})", true, ""},
      {"write-denied", "write_file", R"({"content":"from the bot","path":"BOT_WROTE_write-denied.txt"})", false, ""},
      {"run-approved", "execute_command", R"({"command":"id > BOT_WROTE_run-approved.txt"})", true, ""},
      {"run-denied", "execute_command", R"({"command":"id > BOT_WROTE_run-denied.txt"})", false, ""},
      {"granted", "write_file", R"({"content":"from the bot","path":"BOT_WROTE_granted.txt"})", std::nullopt,
       "write_file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bot);
    make_bot(c.bot, c.tool, c.input, c.granted);
    const std::string id = "call-" + c.bot;
    const fs::path written = project_.path() / ("BOT_WROTE_" + c.bot + ".txt");
    // The server's count runs on over all cases, so each one compares with the number it started
    // from.
    const std::size_t asked_before = model_.request_count();
    ASSERT_EQ(answer(call("SendBotMessage", R"({"bot_id":")" + c.bot + R"(","content":"make the file"})")),
              "Ok Sidekick session started for bot " + c.bot);
    // This event also comes for a granted tool. What differs is its requires_approval flag, which
    // is true exactly when the case has a decision to make.
    const auto requested = wait_for({EventKind::BotToolCallRequested});
    const auto* r = requested.get_if<protocol::BotToolCallRequestedData>();
    EXPECT_EQ(r->call_id, id);
    EXPECT_EQ(r->tool, c.tool);
    EXPECT_EQ(r->requires_approval, c.approve.has_value());
    if (c.approve) {
      // nothing ran: the call waits in its row and in the list the window shows
      EXPECT_EQ(model_.request_count(), asked_before + 1);
      EXPECT_EQ(row(c.bot), "pending 1 " + c.tool);
      const WsResponse listed = call("ListPendingApprovals", R"({"project_id":"p-1"})");
      const auto* pending = listed.get_if<protocol::PendingApprovalsData>();
      ASSERT_NE(pending, nullptr) << answer(listed);
      // Exactly one, because the earlier cases were decided or needed no decision. A call left
      // waiting by one of them would show here.
      ASSERT_EQ(pending->approvals.size(), 1u);
      EXPECT_EQ(pending->approvals[0].call_id, id);
      EXPECT_EQ(pending->approvals[0].bot_name, "Builder");
      EXPECT_EQ(pending->approvals[0].tool_name, c.tool);
      // Compared as text, so the inputs in the table must be written just as json::to_string
      // writes them, without spaces and with the keys in the same order.
      EXPECT_EQ(json::to_string(pending->approvals[0].args), c.input);
      EXPECT_FALSE(fs::exists(written));
      if (*c.approve) {
        EXPECT_EQ(answer(call("ApproveBotToolCall", R"({"call_id":")" + id + R"("})")),
                  "Ok Tool call " + id + " approved");
      } else {
        EXPECT_EQ(answer(call("DenyBotToolCall", R"({"call_id":")" + id + R"(","reason":"not on this branch"})")),
                  "Ok Tool call " + id + " denied");
        const auto denied = wait_for({EventKind::BotToolCallDenied});
        EXPECT_EQ(denied.get_if<protocol::BotToolCallDeniedData>()->call_id, id);
      }
      // decided once: a second decision takes nothing
      EXPECT_EQ(answer(call("ApproveBotToolCall", R"({"call_id":")" + id + R"("})")).rfind("409 Tool call " + id, 0),
                0u);
    }
    // The turn ends with "done" after a denial too: the refusal goes back to the model as a tool
    // result and the session carries on.
    EXPECT_EQ(wait_for({EventKind::BotMessage}).get_if<protocol::BotMessageData>()->message.content, "done");
    const auto result = told(c.bot);
    ASSERT_TRUE(result) << d_->program().output();
    // With no decision to make, the granted case counts as run. The file must exist exactly when
    // the tool ran, and the result's error flag must say the opposite.
    const bool ran = c.approve.value_or(true);
    EXPECT_EQ(fs::exists(written), ran);
    EXPECT_EQ(result->second, !ran) << result->first;
    if (!ran) {
      // the model is told of the denial and its reason
      EXPECT_NE(result->first.find("denied " + c.tool), std::string::npos) << result->first;
      EXPECT_NE(result->first.find("not on this branch"), std::string::npos) << result->first;
      EXPECT_EQ(row(c.bot), "denied 1 " + c.tool);
    } else if (c.approve) {
      EXPECT_EQ(row(c.bot), "approved 1 " + c.tool);
    } else {
      EXPECT_EQ(row(c.bot), "<no row>");
    }
    // Ends this bot's session before the next make_bot replaces the model's route.
    EXPECT_EQ(answer(call("StopBot", R"({"bot_id":")" + c.bot + R"("})")), "Ok Bot " + c.bot + " stopped");
  }
}

// A stop ends the wait: the call is closed as stopped, no decision takes it
// and the model hears nothing more; after a kill no call waits either.
TEST_F(BotApprovalsOverTheDaemon, AStopOrAKillEndsTheWaitAsStopped) {
  give_key();
  // "killed" comes last on purpose of the code below: its new socket isn't subscribed to events,
  // so a case after it could not wait for one.
  for (const std::string bot : {"stopped", "killed"}) {
    SCOPED_TRACE(bot);
    make_bot(bot, "execute_command", R"({"command":"id > BOT_WROTE.txt"})");
    const std::size_t asked_before = model_.request_count();
    ASSERT_EQ(answer(call("SendBotMessage", R"({"bot_id":")" + bot + R"(","content":"run it"})")),
              "Ok Sidekick session started for bot " + bot);
    wait_for({EventKind::BotToolCallRequested});
    // Can be read at once, without polling: the row is expected to be in place by the time the
    // event is out.
    ASSERT_EQ(row(bot), "pending 1 execute_command");
    if (bot == "killed") {
      d_->program().kill();
      d_->restart();
      ws_ = d_->authenticated();
      // By the time the restarted daemon takes clients the waiting call has been closed, so a
      // single read is enough.
      EXPECT_EQ(row(bot), "stopped 1 execute_command");
    } else {
      EXPECT_EQ(answer(call("StopBot", R"({"bot_id":")" + bot + R"("})")), "Ok Bot " + bot + " stopped");
      // The answer to StopBot may come before the run has closed its call, so the row is polled
      // here.
      EXPECT_TRUE(row_becomes(bot, "stopped 1 execute_command")) << row(bot);
    }
    const WsResponse listed = call("ListPendingApprovals", "{}");
    const auto* pending = listed.get_if<protocol::PendingApprovalsData>();
    ASSERT_NE(pending, nullptr) << answer(listed);
    EXPECT_TRUE(pending->approvals.empty());
    // The refusal names how the call ended, so a late decision learns that it was stopped and not
    // that somebody else decided.
    EXPECT_EQ(answer(call("ApproveBotToolCall", R"({"call_id":"call-)" + bot + R"("})")),
              "409 Tool call call-" + bot + " was decided already: stopped final");
    EXPECT_FALSE(fs::exists(project_.path() / "BOT_WROTE.txt"));
    // One request more than before, the one that asked for the tool. A second would mean that the
    // model had been sent a result.
    EXPECT_EQ(model_.request_count(), asked_before + 1);
  }
}

// A call nobody decides waits as long as a chat turn's would: at the limit
// it counts as denied, the model is told so, and a late decision takes nothing.
class BotApprovalTimeLimit : public BotApprovalsOverTheDaemon {
 protected:
  // Has to happen in the constructor, because SetUp copies env_ into the daemon's environment when
  // it starts it.
  BotApprovalTimeLimit() { env_["CORVANTA_APPROVAL_TIMEOUT_SECS"] = "1"; }
};

// No decision is sent until the limit has passed, so the denial can come from the timer alone. The
// turn then goes on as after a user's denial: the model gets an error result and answers "done".
TEST_F(BotApprovalTimeLimit, ACallNobodyDecidesIsDeniedAtTheChatApprovalsLimit) {
  give_key();
  make_bot("late", "write_file", R"({"content":"x","path":"BOT_WROTE.txt"})");
  ASSERT_EQ(answer(call("SendBotMessage", R"({"bot_id":"late","content":"write it"})")),
            "Ok Sidekick session started for bot late");
  EXPECT_TRUE(
      wait_for({EventKind::BotToolCallRequested}).get_if<protocol::BotToolCallRequestedData>()->requires_approval);
  const auto denied = wait_for({EventKind::BotToolCallDenied});
  EXPECT_NE(denied.get_if<protocol::BotToolCallDeniedData>()->reason.find("timed out after 1 s"), std::string::npos);
  EXPECT_EQ(wait_for({EventKind::BotMessage}).get_if<protocol::BotMessageData>()->message.content, "done");
  const auto result = told("late");
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->second);
  EXPECT_NE(result->first.find("write_file was not run: its approval timed out after 1 s"), std::string::npos)
      << result->first;
  // The row keeps "timed out" apart from "denied", and the late approval is answered with that
  // same word.
  EXPECT_EQ(row("late"), "timed out 1 write_file");
  EXPECT_EQ(answer(call("ApproveBotToolCall", R"({"call_id":"call-late"})")),
            "409 Tool call call-late was decided already: timed out final");
  EXPECT_FALSE(fs::exists(project_.path() / "BOT_WROTE.txt"));
}

}  // namespace
}  // namespace corvanta::daemon::sidekick_bots
