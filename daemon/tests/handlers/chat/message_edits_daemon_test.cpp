// Editing, deleting and cutting back stored chat messages through the real
// daemon, against rows seeded into its state.db, and a cut made while a
// turn of a stand-in `claude` is still running.

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <filesystem>
#include <string>
#include <vector>

#include "corvanta/database/state_database.h"
#include "corvanta/protocol/chat.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/protocol/message_edits.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/http_server.h"

namespace {

namespace fs = std::filesystem;
namespace protocol = corvanta::protocol;
namespace testkit = corvanta::testkit;
namespace database = corvanta::database;
using protocol::EventKind;
using protocol::ResponseKind;
using testkit::Daemon;

// Prints one piece of an answer and then waits, as a tool waiting for its
// model does, until the turn is stopped.
const char* kHoldingClaude = R"SH(#!/bin/bash
if [ "$1" = "--version" ]; then echo "2.1.349 (Claude Code)"; exit 0; fi
echo '{"type":"system","subtype":"init","session_id":"cli-1","model":"claude-sonnet-4-5"}'
echo '{"type":"assistant","message":{"content":[{"type":"text","text":"Working"}]}}'
sleep 300 &
wait
)SH";

std::string answer(const protocol::WsResponse& r) {
  if (const auto* e = r.get_if<protocol::ErrorData>())
    return std::to_string(e->code) + " " + e->message + (e->recoverable ? "" : " (fatal)");
  if (const auto* d = r.get_if<protocol::SessionIdMessageIdData>())
    return std::string(protocol::response_variant_name(r.kind)) + " " + d->session_id + " " + d->message_id;
  if (const auto* d = r.get_if<protocol::SessionIdFromMessageIdData>())
    return std::string(protocol::response_variant_name(r.kind)) + " " + d->session_id + " " + d->from_message_id;
  return std::string(protocol::response_variant_name(r.kind));
}

class MessageEditsDaemon : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> env = {}) {
    env.emplace("CORVANTA_GATEWAY_URL", gateway_.url());
    d_ = std::make_unique<Daemon>(Daemon::Options{{}, std::move(env)});
    ws_ = d_->authenticated();
  }
  protocol::WsResponse call(const std::string& kind, const std::string& data) {
    return std::get<protocol::WsResponse>(d_->request(*ws_, "r" + std::to_string(++next_), kind, data).payload);
  }
  std::string edit(const std::string& session, const std::string& id, const std::string& content) {
    return answer(call("EditMessage", R"({"session_id":")" + session + R"(","message_id":")" + id +
                                          R"(","new_content":")" + content + "\"}"));
  }
  std::string remove(const std::string& session, const std::string& id) {
    return answer(call("DeleteMessage", R"({"session_id":")" + session + R"(","message_id":")" + id + "\"}"));
  }
  std::string resend(const std::string& session, const std::string& id) {
    return answer(call("ResendFromMessage", R"({"session_id":")" + session + R"(","message_id":")" + id + "\"}"));
  }

  fs::path state_db_path() const {
    for (const auto& e : fs::recursive_directory_iterator(d_->home().path())) {
      if (e.path().filename() == "state.db") return e.path();
    }
    throw std::runtime_error("no state.db under the daemon's HOME");
  }
  database::StateDatabase& db() {
    if (!db_) db_ = database::StateDatabase::open(state_db_path());
    return *db_;
  }
  void seed(const std::string& session, const std::vector<std::string>& senders) {
    db().ensure_chat_session(session);
    for (std::size_t i = 0; i < senders.size(); ++i) {
      database::ChatMessageRow row;
      row.session_id = session;
      row.message_id = static_cast<std::int64_t>(i + 1);
      row.sender = senders[i];
      row.content = senders[i] + " " + std::to_string(i + 1);
      row.created_at = "2026-01-01T00:00:00Z";
      db().insert_chat_message(row);
    }
  }
  // "id content" of each stored message, by id.
  std::vector<std::string> rows(const std::string& session) {
    std::vector<std::string> out;
    for (const auto& m : db().list_chat_messages(session))
      out.push_back(std::to_string(m.message_id) + " " + m.content);
    return out;
  }
  int total_messages(const std::string& session) {
    SQLite::Database raw(state_db_path().string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(raw, "SELECT total_messages FROM chat_sessions WHERE id = ?1");
    q.bind(1, session);
    return q.executeStep() ? q.getColumn(0).getInt() : -1;
  }

  testkit::HttpServer gateway_;
  std::unique_ptr<Daemon> d_;
  std::unique_ptr<testkit::WsClient> ws_;
  std::shared_ptr<database::StateDatabase> db_;
  int next_ = 0;
};

TEST_F(MessageEditsDaemon, EditDeleteAndResendAgainstStoredRows) {
  start();
  seed("s1", {"user", "assistant", "user", "assistant", "user"});
  seed("s2", {"user", "assistant", "user"});

  struct Case {
    std::string id;
    std::string edited;  // the EditMessage answer for s1
  };
  const std::string not_found = "400 Only user messages can be edited, or message not found";
  const Case cases[] = {
      {"+3", "MessageEdited s1 +3"},  // the same row as "3", the id echoed as sent
      {"-0", not_found},
      {" 3", "400 Invalid message ID:  3"},
      {"3a", "400 Invalid message ID: 3a"},
      {"", "400 Invalid message ID: "},
      {"+", "400 Invalid message ID: +"},
      {"+-3", "400 Invalid message ID: +-3"},
      {"9223372036854775807", not_found},
      {"9223372036854775808", "400 Invalid message ID: 9223372036854775808"},
      {"-9223372036854775809", "400 Invalid message ID: -9223372036854775809"},
      {"2", not_found},  // an assistant's message
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(edit("s1", c.id, "changed " + c.id), c.edited);
    if (c.edited.starts_with("400 Invalid")) {
      EXPECT_EQ(remove("s1", c.id), c.edited);
      EXPECT_EQ(resend("s1", c.id), c.edited);
    }
  }
  EXPECT_EQ(rows("s1"),
            (std::vector<std::string>{"1 user 1", "2 assistant 2", "3 changed +3", "4 assistant 4", "5 user 5"}));
  EXPECT_EQ(rows("s2"), (std::vector<std::string>{"1 user 1", "2 assistant 2", "3 user 3"}));
  EXPECT_EQ(total_messages("s1"), 5);

  // a delete goes whatever the sender, once
  EXPECT_EQ(remove("s2", "+2"), "MessageDeleted s2 +2");
  EXPECT_EQ(remove("s2", "2"), "404 Message not found");
  EXPECT_EQ(rows("s2"), (std::vector<std::string>{"1 user 1", "3 user 3"}));
  EXPECT_EQ(total_messages("s2"), 2);

  // a cut above every message removes nothing and is still started
  EXPECT_EQ(resend("s1", "99"), "ResendStarted s1 99");
  EXPECT_TRUE(d_->program().wait_for_line("Truncated 0 messages from session s1 at message 99", Daemon::kWait));
  EXPECT_EQ(total_messages("s1"), 5);
  // the cut at 2 takes it and every later message of the session, no other session's
  EXPECT_EQ(resend("s1", "+2"), "ResendStarted s1 +2");
  EXPECT_TRUE(d_->program().wait_for_line("Truncated 4 messages from session s1 at message 2", Daemon::kWait));
  EXPECT_EQ(rows("s1"), std::vector<std::string>{"1 user 1"});
  EXPECT_EQ(total_messages("s1"), 1);
  EXPECT_EQ(rows("s2"), (std::vector<std::string>{"1 user 1", "3 user 3"}));
}

// A turn running when the session is cut back is stopped first: nothing it
// stores lands at or above the cut.
TEST_F(MessageEditsDaemon, AResendDuringARunningTurnLeavesNoRowAboveTheCut) {
  testkit::TempDir bin;
  testkit::write_file(bin / "claude", kHoldingClaude);
  fs::permissions(bin / "claude", fs::perms::owner_all);
  start({{"PATH", bin.path().string() + ":/usr/bin:/bin"}});
  ASSERT_EQ(answer(call("Subscribe", R"({"channels":[{"channel":"Session","id":"s1"}]})")), "Ok");
  seed("s1", {"user", "assistant"});
  ASSERT_EQ(answer(call("SendChatMessage", R"({"session_id":"s1","content":"go on","role":"user"})")), "Ok");
  // the turn stored the message (3) and its reply's row (4), and streams
  for (;;) {
    auto m = d_->next_event(*ws_);
    ASSERT_TRUE(m.has_value()) << d_->program().output();
    if (std::get<protocol::WsEvent>(m->payload).kind == EventKind::ChatChunk) break;
  }
  EXPECT_EQ(resend("s1", "3"), "ResendStarted s1 3");
  // whatever the stopped turn stores, it stored before the cut
  for (;;) {
    auto m = d_->next_event(*ws_);
    ASSERT_TRUE(m.has_value()) << d_->program().output();
    if (std::get<protocol::WsEvent>(m->payload).kind == EventKind::ChatMessageComplete) break;
  }
  EXPECT_EQ(rows("s1"), (std::vector<std::string>{"1 user 1", "2 assistant 2"}));
  EXPECT_EQ(total_messages("s1"), 2);
}

}  // namespace
