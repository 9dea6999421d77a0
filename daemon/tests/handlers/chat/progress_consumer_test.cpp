// The turn progress consumer over scripted progress lists, with a real
// state database and the daemon's event channel: stream events, partial
// saves, text held back for the content filter, redaction, changed files,
// and the guards that stop the run.

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <string>
#include <vector>

#include "corvanta/database/state_database.h"
#include "corvanta/json/parse.h"
#include "corvanta/protocol/chat.h"
#include "corvanta/protocol/costs.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/runtime/rw_lock.h"
#include "corvanta/testkit/temp.h"
#include "content_filter/content_filter.h"
#include "events/event_bus.h"
#include "handlers/chat/chat.h"
#include "handlers/chat/redaction.h"
#include "loop_guard/loop_guard.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::handlers::chat {
namespace {

namespace progress = agent::harness::progress;
using protocol::EventKind;
using Clock = std::chrono::steady_clock;

class Consumer : public ::testing::Test {
 protected:
  void SetUp() override {
    state_->state_db = database::StateDatabase::open(dir_ / "state.db");
    state_->state_db->ensure_chat_session("s");
    database::ChatMessageRow placeholder;
    placeholder.session_id = "s";
    placeholder.sender = "assistant";
    placeholder.is_partial = true;
    placeholder.created_at = "2026-01-01T00:00:00+00:00";
    message_id_ = state_->state_db->append_chat_message(placeholder);
    shared_->stop_run = [this](const std::string& why) { stops_.push_back(why); };
  }

  // A filter of the whole reply so far, given to the consumer as a streamed one.
  TurnProgressConsumer make(std::function<std::optional<std::string>(const std::string&)> filter = {}) {
    StreamedCheck streamed;
    if (filter) {
      streamed = [filter = std::move(filter), text = std::make_shared<std::string>()](std::string_view piece) {
        *text += piece;
        return filter(*text);
      };
    }
    return make_streamed(std::move(streamed));
  }

  TurnProgressConsumer make_streamed(StreamedCheck filter) {
    ConsumerInputs in;
    in.session_id = "s";
    in.reply_id = "reply-1";
    in.message_id = message_id_;
    in.shared = shared_;
    in.state = state_.get();
    in.check_content = std::move(filter);
    in.now = [this] { return now_; };
    return TurnProgressConsumer(std::move(in));
  }

  // "Kind" or "Kind:text" for each event sent so far.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (auto r = rx_.try_recv(); r.status == runtime::RecvStatus::value; r = rx_.try_recv()) {
      const auto& e = *r.value;
      std::string line(protocol::event_variant_name(e.kind));
      if (const auto* c = e.data.get_if<protocol::ChatChunkData>()) line += ":" + c->chunk;
      if (const auto* c = e.data.get_if<protocol::ChatToolCallCompletedData>()) line += ":" + c->result;
      if (const auto* c = e.data.get_if<protocol::AgentToolResultData>()) line += ":" + c->result_summary;
      if (const auto* c = e.data.get_if<protocol::AgentToolCallData>()) line += ":" + c->tool_args;
      if (const auto* c = e.data.get_if<protocol::SessionIdReasonData>()) line += ":" + c->reason;
      if (const auto* c = e.data.get_if<protocol::TurnToolFailureData>()) {
        line += ":" + std::to_string(c->failure_count) + "/" + std::to_string(c->max_failures);
      }
      if (const auto* c = e.data.get_if<protocol::LoopGuardTriggeredData>()) line += ":" + c->pattern_type;
      out.push_back(std::move(line));
    }
    return out;
  }

  std::string stored() {
    for (const auto& m : state_->state_db->list_chat_messages("s")) {
      if (m.message_id == message_id_) return m.content;
    }
    return "<missing>";
  }

  testkit::TempDir dir_;
  std::shared_ptr<DaemonState> state_ = std::make_shared<DaemonState>();
  events::EventReceiver rx_ = state_->event_bus->subscribe();
  std::shared_ptr<TurnShared> shared_ = std::make_shared<TurnShared>();
  std::vector<std::string> stops_;
  std::int64_t message_id_ = 0;
  Clock::time_point now_ = Clock::time_point(std::chrono::hours(1));
};

progress::AssistantText text(std::string t) { return {std::move(t), 1}; }

TEST_F(Consumer, PartialSavesFollowTheByteAndTimeThresholds) {
  auto c = make();
  c.handle(text(std::string(600, 'a')));
  EXPECT_EQ(stored(), std::string(600, 'a'));  // 500 bytes or more: at once
  for (int i = 0; i < 10; ++i) c.handle(text(std::string(40, 'b')));
  EXPECT_EQ(stored(), std::string(600, 'a'));  // 400 bytes within the interval: none
  now_ += std::chrono::seconds(2);
  c.handle(text("c"));
  EXPECT_EQ(stored(), std::string(600, 'a') + std::string(400, 'b') + "c");
  // a clock that reads earlier counts as no time passed
  now_ -= std::chrono::seconds(10);
  c.handle(text("d"));
  EXPECT_EQ(stored().back(), 'c');
  c.finish();
  EXPECT_EQ(events().size(), 13u);  // one chunk per piece with the filter off
  EXPECT_EQ(shared_->released_text, c.accumulated_text());
}

// Each save rewrites the whole reply: a long reply streamed in small pieces
// must write bytes in proportion to its length, not to its square.
TEST_F(Consumer, PartialSavesOfALongReplyWriteBytesInProportionToIt) {
  state_->state_db->transaction([](SQLite::Database& db) {
    db.exec("CREATE TABLE saved_lengths (n INTEGER)");
    db.exec(
        "CREATE TRIGGER note_saves AFTER UPDATE OF content ON chat_messages "
        "BEGIN INSERT INTO saved_lengths VALUES (length(NEW.content)); END");
  });
  auto c = make();
  constexpr std::int64_t kPieces = 2000;
  constexpr std::int64_t kReply = kPieces * 100;
  for (std::int64_t i = 0; i < kPieces; ++i) c.handle(text(std::string(100, 'p')));  // all within one interval
  std::int64_t saves = 0;
  std::int64_t written = 0;
  state_->state_db->transaction([&](SQLite::Database& db) {
    SQLite::Statement q(db, "SELECT count(*), CAST(total(n) AS INTEGER) FROM saved_lengths");
    q.executeStep();
    saves = q.getColumn(0).getInt64();
    written = q.getColumn(1).getInt64();
  });
  EXPECT_GT(saves, 4);
  EXPECT_LE(written, 6 * kReply) << saves << " saves";
  // what a crash would lose stays a part of the reply
  EXPECT_GE(static_cast<std::int64_t>(stored().size()), kReply * 3 / 4);
}

TEST_F(Consumer, HeldBackTextIsReleasedInPiecesAndAtTheEnd) {
  auto c = make([](const std::string&) { return std::nullopt; });
  c.handle(text("0123456789"));  // 10 bytes: held
  EXPECT_EQ(events(), std::vector<std::string>{});
  c.handle(text(std::string(40, 'x')));  // 50: all but the last 20 go out
  EXPECT_EQ(events(), std::vector<std::string>{"ChatChunk:0123456789" + std::string(20, 'x')});
  now_ += std::chrono::seconds(3);
  c.handle(text("yz"));
  // a partial save while text is held writes only what clients saw
  EXPECT_EQ(stored(), "0123456789" + std::string(20, 'x'));
  c.finish();
  EXPECT_EQ(events(), std::vector<std::string>{"ChatChunk:" + std::string(20, 'x') + "yz"});
  EXPECT_EQ(shared_->released_text, c.accumulated_text());
}

TEST_F(Consumer, BlockedTextNeverReachesClients) {
  auto c = make([](const std::string& t) -> std::optional<std::string> {
    if (t.find("forbidden") != std::string::npos)
      return std::string("Content blocked by strict filter: matched 'forbidden'");
    return std::nullopt;
  });
  c.handle(text(std::string(30, 'a')));
  c.handle(text("forbidden" + std::string(20, 'b')));
  c.handle(text(std::string(600, 'c')));
  c.finish();
  EXPECT_EQ(events(),
            std::vector<std::string>{"ChatResponseFiltered:Content blocked by strict filter: matched 'forbidden'"});
  EXPECT_TRUE(shared_->response_filtered);
  EXPECT_EQ(stored(), "");
  EXPECT_EQ(shared_->released_text, "");
}

TEST_F(Consumer, TheToolCallsKeepNoTextTheFilterRefused) {
  auto c = make([](const std::string& t) -> std::optional<std::string> {
    if (t.find("forbidden") != std::string::npos) return std::string("blocked");
    return std::nullopt;
  });
  c.handle(text("forbidden" + std::string(600, 'b')));
  c.handle(progress::ToolCallStarted{"read_file", "t1", R"({"path":"a"})", "Claude", 1});
  c.handle(progress::ToolCallCompleted{"read_file", "t1", "ok", R"({"path":"a"})", "Claude", 5, 1, true});
  c.handle(text("more forbidden text"));
  c.finish();
  ASSERT_TRUE(shared_->response_filtered);
  ASSERT_EQ(shared_->tool_calls.size(), 1u);
  EXPECT_EQ(shared_->tool_calls[0].text_before, std::nullopt);
  EXPECT_EQ(shared_->text_after_calls, "");
  EXPECT_EQ(tool_calls_json(*shared_).find("forbidden"), std::string::npos);
}

TEST_F(Consumer, StreamedChecksReadEachPieceOnceAndTheLastCheckReadsTheRest) {
  std::vector<std::string> seen;
  auto c = make_streamed([&](std::string_view t) -> std::optional<std::string> {
    seen.emplace_back(t);
    return std::nullopt;
  });
  std::string reply;
  for (int i = 0; i < 4000; ++i) {
    const std::string piece = "word" + std::to_string(i) + (i % 7 == 0 ? "\n" : " ");
    reply += piece;
    c.handle(text(piece));
  }
  c.finish();
  ASSERT_GT(seen.size(), 100U);
  // what the checks read is the reply once, in order, in bounded pieces:
  // it grows with the reply, not with its square
  std::string read;
  for (const std::string& piece : seen) {
    EXPECT_LE(piece.size(), 100U);
    read += piece;
  }
  EXPECT_EQ(read, reply);
  EXPECT_EQ(shared_->released_text, reply);
}

// With the real filter: a term split across pieces is found, and what the
// stream released before it never holds it.
TEST_F(Consumer, TheRealFilterFindsATermSplitAcrossPieces) {
  auto check = std::make_shared<content_filter::StreamedContentCheck>(content_filter::ContentFilterLevel::Strict);
  auto c = make_streamed([check](std::string_view piece) -> std::optional<std::string> {
    check->add(piece);
    return check->check().reason;
  });
  for (int i = 0; i < 40; ++i) c.handle(text("The parser reads each line. "));
  for (const char* piece : {"and then b ", "\u0435 e", " r", "!"}) c.handle(text(piece));
  c.finish();
  const std::vector<std::string> got = events();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "ChatResponseFiltered:Content blocked by strict filter: matched 'beer'");
  EXPECT_EQ(shared_->released_text.find("b "), std::string::npos) << shared_->released_text;
}

// However many calls a turn makes, its record stays one readable answer:
// the calls past the bound are left out, the first ones kept whole.
TEST_F(Consumer, TheToolCallsRecordStaysWithinItsBound) {
  auto c = make();
  const std::string big = std::string(40 * 1024, 'x');
  for (int i = 0; i < 400; ++i) {
    const std::string id = "t" + std::to_string(i);
    const std::string input = R"({"path":")" + big + R"("})";
    c.handle(progress::ToolCallStarted{"read_file", id, input, "Claude", 1});
    c.handle(progress::ToolCallCompleted{"read_file", id, big, input, "Claude", 5, 1, true});
  }
  c.finish();
  const std::string record = tool_calls_json(*shared_);
  EXPECT_LE(record.size(), kKeptCallsBytes + 64 * 1024);
  const auto parsed = json::parse(record);
  ASSERT_TRUE(parsed);
  ASSERT_GT(parsed->as_array().size(), 10u);
  EXPECT_LT(parsed->as_array().size(), 400u);
  EXPECT_EQ(parsed->as_array()[0].find("id")->as_string(), "t0");
}

TEST_F(Consumer, ToolResultsAndArgumentsAreRedactedAndChangedFilesRecorded) {
  state_->redaction_values->write()->push_back("sk-secret-123456");
  auto c = make();
  c.handle(progress::ToolCallStarted{"write_file", "t1", R"({"path":"/p/a.rs","key":"sk-secret-123456"})", "Claude", 1});
  // whole secrets go; a text that only ends like one's start is kept as
  // written (the harness redacts a cut of its own where it makes it)
  const std::string cut = std::string(10, 'r') + "sk-secret-123456 and sk-sec...";
  c.handle(progress::ToolCallCompleted{"write_file", "t1", cut, R"({"path":"/p/a.rs"})", "Claude", 5, 1, true});
  c.handle(progress::ToolCallCompleted{"write_file", "t2", "{\"path\":\"/p/a.rs\"}\nok", "{}", "Claude", 5, 1, true});
  // a result that names no path: the call's own file_path
  c.handle(progress::ToolCallCompleted{"edit_file", "t3", "done", R"({"file_path":"/p/b.rs"})", "Claude", 5, 1, true});
  // the CLI's own file tools by their rows, as the loop's are; a read is none
  c.handle(progress::ToolCallCompleted{"Write", "t4", "done", R"({"file_path":"/p/c.rs"})", "Claude", 5, 1, true});
  c.handle(progress::ToolCallCompleted{"Read", "t5", "done", R"({"file_path":"/p/d.rs"})", "Claude", 5, 1, true});
  const std::string redacted = std::string(10, 'r') + "[REDACTED] and sk-sec...";
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "ChatToolCallStarted",
                          R"(AgentToolCall:{"path":"/p/a.rs","key":"[REDACTED]"})",
                          "ChatToolCallCompleted:" + redacted,
                          "AgentToolResult:" + redacted,
                          "ChatToolCallCompleted:{\"path\":\"/p/a.rs\"}\nok",
                          "AgentToolResult:{\"path\":\"/p/a.rs\"}\nok",
                          "ChatToolCallCompleted:done",
                          "AgentToolResult:done",
                          "ChatToolCallCompleted:done",
                          "AgentToolResult:done",
                          "ChatToolCallCompleted:done",
                          "AgentToolResult:done",
                      }));
  std::lock_guard lock(shared_->files_mutex);
  EXPECT_EQ(shared_->modified_files, (std::vector<std::string>{"/p/a.rs", "/p/b.rs", "/p/c.rs"}));
}

TEST_F(Consumer, ASecretSplitAcrossStreamedPiecesIsRedactedWhole) {
  state_->redaction_values->write()->push_back("sk-secret-123456");
  state_->event_bus->set_redactor(event_redactor(state_->redaction_values));
  for (const bool filtered : {false, true}) {
    SCOPED_TRACE(filtered ? "held back for the filter" : "sent as it comes");
    auto c = filtered ? make([](const std::string&) { return std::optional<std::string>(); }) : make();
    const std::string before = filtered ? std::string(500, 'x') : "key: ";
    // the secret comes in three pieces; the text around it goes out unchanged
    for (const std::string& piece :
         std::vector<std::string>{before + "sk-sec", "ret-12", "3456 and sk-", "nothing else"})
      c.handle(text(piece));
    c.finish();
    std::string sent;
    for (const std::string& e : events()) {
      ASSERT_TRUE(e.starts_with("ChatChunk:")) << e;
      const std::string chunk = e.substr(10);
      EXPECT_EQ(chunk.find("sk-sec"), std::string::npos) << chunk;
      sent += chunk;
    }
    EXPECT_EQ(sent, before + "[REDACTED] and sk-nothing else");
    EXPECT_EQ(shared_->released_text, before + "sk-secret-123456 and sk-nothing else");
  }
}

TEST_F(Consumer, GuardsReportOnceAndStopTheRun) {
  auto c = make();
  for (int i = 0; i < 4; ++i) c.handle(progress::ToolCallStarted{"read_file", "t", R"({"path":"x"})", "", 1});
  auto e = events();
  EXPECT_EQ(std::count(e.begin(), e.end(), "LoopGuardTriggered:ConsecutiveDuplicate"), 2);  // the third and fourth
  EXPECT_EQ(stops_.size(), 2u);

  // ping-pong in another session's history would not count: same session here
  for (int i = 0; i < 6; ++i) c.handle(progress::ToolCallStarted{i % 2 ? "B" : "A", "t", std::to_string(i), "", 1});
  e = events();
  EXPECT_EQ(std::count(e.begin(), e.end(), "LoopGuardTriggered:PingPong"), 1);

  stops_.clear();
  for (int i = 0; i < 4; ++i)
    c.handle(progress::ToolCallCompleted{"bash", "t", std::string(150, 'e'), "{}", "", 1, 1, false});
  e = events();
  std::vector<std::string> guard;
  for (const auto& l : e) {
    if (l.rfind("Turn", 0) == 0 || l.rfind("ChatChunk", 0) == 0) guard.push_back(l);
  }
  EXPECT_EQ(guard,
            (std::vector<std::string>{
                "TurnToolFailure:1/3", "TurnToolFailure:2/3", "TurnToolFailure:3/3", "TurnToolFailureLimitReached",
                "ChatChunk:\n\n**Turn Guard**: 3 tool failures in this turn (limit: 3). Stopping to prevent "
                "further errors."}));
  EXPECT_EQ(std::count(e.begin(), e.end(), "AgentToolResult:FAILED: " + std::string(100, 'e')), 4);
  EXPECT_EQ(stops_, std::vector<std::string>{"turn tool failure limit"});
  // the guards have tripped: requests still count, nothing more is reported
  for (int i = 0; i < 60; ++i) c.handle(progress::ModelRequestStarted{1, 1});
  e = events();
  EXPECT_EQ(std::count(e.begin(), e.end(), "AgentThinking"), 60);
  EXPECT_EQ(std::count(e.begin(), e.end(), "TurnRequestLimitReached"), 0);
}

TEST_F(Consumer, TheFiftiethRequestTripsTheRequestLimit) {
  auto c = make();
  for (int i = 0; i < 51; ++i) c.handle(progress::ModelRequestStarted{1, 1});
  auto e = events();
  EXPECT_EQ(std::count(e.begin(), e.end(), "TurnRequestLimitReached"), 1);
  EXPECT_EQ(std::count(e.begin(), e.end(),
                       "ChatChunk:\n\n**Turn Guard**: 50 LLM requests in this turn (limit: 50). The agent has been "
                       "stopped to prevent runaway costs."),
            1);
  EXPECT_EQ(stops_, std::vector<std::string>{"turn request limit"});
  // the notices are not part of the reply
  c.finish();
  EXPECT_EQ(shared_->released_text, "");
}

TEST_F(Consumer, OtherRecordsBecomeTheirEvents) {
  auto c = make();
  c.handle(progress::ErrorOccurred{"boom", 1, true});
  c.handle(progress::UsageReported{std::nullopt, 1200, 340});
  c.handle(progress::SubAgentSpawned{"a1", "Coder Agent", "coder", "write it"});
  c.handle(progress::SubAgentCompleted{"a1", "done", true});
  c.handle(progress::IterationStarted{1, 50});
  EXPECT_EQ(events(), (std::vector<std::string>{"AgentError", "CostUpdated", "AgentSpawned", "AgentCompleted"}));
}

TEST(ChatErrors, TextsMapToCategoriesAndActions) {
  struct Case {
    std::string text;
    protocol::ChatErrorCategory category;
    std::vector<protocol::RecoveryAction> actions;
  };
  using K = protocol::RecoveryAction::Kind;
  using C = protocol::ChatErrorCategory;
  const protocol::RecoveryAction resend{K::Resend, 0}, retry1{K::Retry, 1};
  const std::vector<Case> cases = {
      {"Generation cancelled by user", C::Cancelled, {resend}},
      {"GENERATION CANCELLED", C::Network, {retry1, resend}},
      {"Generation timed out after 4 hours", C::Network, {retry1, resend}},
      {"HTTP 401 and rate limit", C::Auth, {{K::ReAuthenticate, 0}}},
      {"Invalid API Key", C::Auth, {{K::ReAuthenticate, 0}}},
      {"listening on port 14290", C::RateLimit, {retry1, resend}},
      {"context length exceeded", C::ContextOverflow, {{K::CompactHistory, 0}}},
      {"the context was fine", C::Network, {retry1, resend}},
      {"tool failed after timeout", C::ToolFailure, {retry1, resend}},
      {"upstream 503", C::ProviderDown, {{K::Retry, 30}}},
      // a provider's server error is its trouble, not the network's
      {R"(Model completion failed: Anthropic API error (500 Internal Server Error): {"type":"error","error":)"
       R"({"type":"api_error","message":"Internal server error"}})",
       C::ProviderDown,
       {{K::Retry, 30}}},
      {"OpenAI API error (504 Gateway Timeout): tool call took too long", C::ProviderDown, {{K::Retry, 30}}},
      {"Gemini API error: Internal server error", C::ProviderDown, {{K::Retry, 30}}},
      {"Anthropic API error (400 Bad Request): 5000 tokens", C::Network, {retry1, resend}},
      {"Provider 'Claude CLI' is temporarily unavailable. Retry after 12s.", C::Network, {retry1, resend}},
      {"", C::Network, {retry1, resend}},
      // a model tool that is not there is neither the network's nor worth a resend
      {"Claude CLI not found. Please install: npm install -g @anthropic-ai/claude-code", C::CliMissing, {}},
      {"Claude CLI not found at /no/such/claude", C::CliMissing, {}},
      {"Gemini CLI not found (install: npm install -g @google/gemini-cli)", C::CliMissing, {}},
      {"sh: 1: claude: command not found", C::CliMissing, {}},
  };
  for (const auto& c : cases) {
    const auto e = classify_chat_error("s", c.text);
    EXPECT_EQ(e.category, c.category) << c.text;
    EXPECT_EQ(e.recovery_actions, c.actions) << c.text;
    EXPECT_EQ(e.message, c.text);
    EXPECT_EQ(e.session_id, "s");
  }
}

TEST(ChatTaskFields, SanitizingDropsMarkupCharactersAndKeepsFiveHundred) {
  EXPECT_EQ(sanitize_task_field(R"(<b>Tom & "Jerry's"</b>)"), "bTom  Jerrys/b");
  std::string long_text;
  for (int i = 0; i < 800; ++i) long_text += "é";
  EXPECT_EQ(sanitize_task_field(long_text).size(), 1000u);
}

}  // namespace
}  // namespace corvanta::daemon::handlers::chat
