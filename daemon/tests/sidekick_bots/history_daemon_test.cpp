// A bot's stored messages and log files over the real daemon: rows seeded
// with raw SQL in the daemon's orchestration database, log files written
// into the registered project with their modification times set.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bots_fixture.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/text/rfc3339.h"

namespace corvanta::daemon::sidekick_bots::testing {
namespace {

using protocol::ResponseKind;

// Adds to the shared fixture a stored bot "b" in project "p", and helpers that turn the two
// history requests into plain lists. The tests place rows and files behind the daemon's back and
// then look only at what it answers.
class BotHistory : public BotsDaemonTest {
 protected:
  void SetUp() override {
    // gtest calls only the most derived SetUp, so the base version has to be called by name, and
    // before the first request.
    BotsDaemonTest::SetUp();
    const auto made = call(
        "CreateBot",
        R"({"config":{"id":"b","project_id":"p","name":"Scribe","engine":{"kind":"sidekick"},"role":"Storyteller"}})");
    // A fatal failure here makes gtest skip the test body, so no test runs without its bot.
    ASSERT_EQ(answer(made), "BotCreated");
  }
  std::vector<protocol::BotChatMessage> messages(const std::string& data) {
    const auto r = call("GetBotMessages", data);
    const auto* m = protocol::record_of<ResponseKind::BotMessages>(r);
    // ASSERT macros return without a value and so cannot be used in a function that returns one.
    // The exception fails the test and carries the daemon's answer as its text.
    if (m == nullptr) throw std::runtime_error(answer(r));
    return m->messages;
  }
  // Log lines as "bot_id level timestamp message".
  std::vector<std::string> logs(const std::string& data) {
    const auto r = call("GetBotLogs", data);
    const auto* l = protocol::record_of<ResponseKind::BotLogs>(r);
    if (l == nullptr) throw std::runtime_error(answer(r));
    std::vector<std::string> out;
    // The timestamp is copied as the daemon sent it, so expected lines pin its exact spelling,
    // offset and fraction included.
    for (const auto& e : l->entries)
      out.push_back(fmt::format("{} {} {} {}", e.bot_id, e.level, e.timestamp, e.message));
    return out;
  }
  fs::path log_dir() const { return project_.path() / ".corvanta" / "agents" / "logs"; }
  // Writes a log file whose modification time is `seconds` after the epoch.
  void log_file(const std::string& name, const std::string& content, long seconds) {
    fs::create_directories(log_dir());
    testkit::write_file(log_dir() / name, content);
    // The first entry is the access time and the second the modification time. Fixed whole seconds
    // give the files a known order, however quickly they are written.
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    // A failure returns from this helper only; the calling test goes on with its next statement.
    ASSERT_EQ(::utimensat(AT_FDCWD, (log_dir() / name).c_str(), times, 0), 0);
  }
};

// Builds one complete log record without a line ending, so that each test chooses its own
// separators.
std::string line(const std::string& ts, const std::string& level, const std::string& message,
                 const std::string& agent = "b") {
  return R"({"timestamp":)" + q(ts) + R"(,"level":)" + q(level) + R"(,"agent_id":)" + q(agent) +
         R"(,"agent_type":"bot","message":)" + q(message) + "}";
}

TEST_F(BotHistory, StoredRowsReadBackNewestFirstWithTheBotsNameAndRole) {
  struct Row {
    const char* sql_values;  // message_type, content, metadata_json, timestamp
  };
  // The first type is stored with its JSON quotes and is recognised; the second lacks them and
  // reads back as TextResponse. The third has a timestamp with a space and no zone, and metadata
  // that is not JSON. The fourth holds a blob where text belongs.
  const Row rows[] = {
      {R"('"content_generated"', 'quoted', NULL, '2025-01-02T03:04:05+02:00')"},
      {R"('content_generated', 'bare', '{"tokens_used":5}', '2025-01-02T02:00:00Z')"},
      {R"('"digest"', 'default time', 'not json', '2025-01-01 12:00:00')"},
      {R"('"error"', x'00ff', NULL, '2025-01-03T00:00:00Z')"},
  };
  for (const auto& r : rows)
    exec(std::string(
             "INSERT INTO sidekick_messages (bot_id, message_type, content, metadata_json, timestamp) VALUES ('b', ") +
         r.sql_values + ")");
  const auto got = messages(R"({"bot_id":"b"})");
  ASSERT_EQ(got.size(), 3u);  // the blob's row is left out
  // The expected order is that of the stored timestamp text: "2025-01-02T03:04:05+02:00" sorts
  // above "2025-01-02T02:00:00Z", although as an instant it is 01:04:05Z and so the earlier one.
  EXPECT_EQ(got[0].content, "quoted");
  EXPECT_EQ(got[0].message_type, protocol::BotMessageType::ContentGenerated);
  EXPECT_EQ(text::format_rfc3339(got[0].timestamp), "2025-01-02T01:04:05Z");
  EXPECT_FALSE(got[0].metadata.has_value());
  EXPECT_EQ(got[1].content, "bare");
  EXPECT_EQ(got[1].message_type, protocol::BotMessageType::TextResponse);
  ASSERT_TRUE(got[1].metadata.has_value());
  EXPECT_EQ(got[1].metadata->tokens_used, 5u);
  // A member missing from the stored metadata stays unset and does not become zero.
  EXPECT_FALSE(got[1].metadata->cost_usd.has_value());
  EXPECT_EQ(got[2].content, "default time");
  // A stored time without a zone is taken as UTC.
  EXPECT_EQ(text::format_rfc3339(got[2].timestamp), "2025-01-01T12:00:00Z");
  // Metadata that cannot be read is dropped, but its message is kept.
  EXPECT_FALSE(got[2].metadata.has_value());
  // The inserted rows hold neither name nor role, so both must come from the bot created in SetUp.
  for (const auto& m : got) {
    EXPECT_EQ(m.bot_name, "Scribe");
    EXPECT_EQ(m.bot_role.kind, bots::BotRole::Kind::Storyteller);
  }
  // An unknown bot gives an empty list, not an error.
  EXPECT_TRUE(messages(R"({"bot_id":"ghost"})").empty());
  // A limit of 0 means no messages; it does not fall back to the default.
  EXPECT_TRUE(messages(R"({"bot_id":"b","limit":0})").empty());
}

TEST_F(BotHistory, LimitsDefaultToFiftyAndStopAtAThousand) {
  // Makes 1100 rows one second apart, more than the upper limit. Row i gets i / 60 minutes and i %
  // 60 seconds, so m1100 is stamped 00:18:20 and is the newest.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1100) "
      "INSERT INTO sidekick_messages (bot_id, message_type, content, timestamp) "
      "SELECT 'b', '\"text_response\"', 'm' || i, printf('2025-01-01T00:%02d:%02dZ', i / 60, i % 60) FROM n");
  const auto fifty = messages(R"({"bot_id":"b"})");
  ASSERT_EQ(fifty.size(), 50u);
  EXPECT_EQ(fifty.front().content, "m1100");
  EXPECT_EQ(messages(R"({"bot_id":"b","limit":3})").size(), 3u);
  // The largest unsigned 64-bit number is still read as a limit and then cut to 1000, which 1100
  // rows can fill.
  EXPECT_EQ(messages(R"({"bot_id":"b","limit":18446744073709551615})").size(), 1000u);
}

TEST_F(BotHistory, LogFilesAreReadNewestFileFirstAndFiltered) {
  // Mixes CRLF, empty and blank lines, and a last line without an ending. Four records count: one,
  // two, three and four. The one with level "INFO" in capitals and the one without agent_type are
  // left out, while a record by another agent stays because the file name decides whose log it is.
  const std::string b1 =
      line("2025-03-01T10:30:00+01:00", "info", "one") + "\r\n" + line("2025-03-01T10:30:00.250+01:00", "warn", "two") +
      "\r\n\r\n   \n" + line("2025-03-01T11:00:00Z", "INFO", "upper") + "\n" +
      line("2025-03-01T11:00:01Z", "error", "three", "helper") +
      "\n{\"timestamp\":\"2025-03-01T11:00:02Z\",\"level\":\"info\",\"agent_id\":\"b\",\"message\":\"no type\"}\n" +
      line("2025-03-01T11:00:03Z", "debug", "four");
  log_file("b_1.log", b1, 2000);
  log_file("b_0.log",
           line("2025-02-01T00:00:00Z", "info", "old1") + "\n" + line("2025-02-01T00:00:01Z", "warn", "old2"), 1000);
  // The bytes 0xff 0xfe are not valid UTF-8, and nothing from this file may appear. It and the
  // next three have the latest time, so if one were read its line would come first.
  log_file("b_bad.log", std::string("\xff\xfe") + line("2025-02-01T00:00:00Z", "info", "never"), 3000);
  log_file("b_x.txt", line("2025-02-01T00:00:00Z", "info", "never"), 3000);
  log_file("bx.log", line("2025-02-01T00:00:00Z", "info", "never"), 3000);
  log_file("other_b_1.log", line("2025-02-01T00:00:00Z", "info", "never"), 3000);
  // Nothing stands between the underscore and the suffix, yet the file still belongs to the bot.
  log_file("b_.log", line("2025-01-01T00:00:00Z", "error", "oldest"), 500);

  struct Case {
    std::string data;
    std::vector<std::string> expected;
  };
  // Files go newest first, but lines within a file keep their written order, so a limit of 5 takes
  // four lines from b_1.log and one from b_0.log. A level matches exactly, in any case, with
  // "WARNING" meaning warn. A since equal to a line's time includes it. The level "trace" and the
  // since "yesterday" filter nothing out.
  const Case cases[] = {
      {R"({"bot_id":"b","limit":5})",
       {"b info 2025-03-01T09:30:00+00:00 one", "b warn 2025-03-01T09:30:00.250+00:00 two",
        "helper error 2025-03-01T11:00:01+00:00 three", "b debug 2025-03-01T11:00:03+00:00 four",
        "b info 2025-02-01T00:00:00+00:00 old1"}},
      {R"({"bot_id":"b","level":"WARNING"})",
       {"b warn 2025-03-01T09:30:00.250+00:00 two", "b warn 2025-02-01T00:00:01+00:00 old2"}},
      {R"({"bot_id":"b","level":"Warn","since":"2025-03-01T09:30:00.250Z"})",
       {"b warn 2025-03-01T09:30:00.250+00:00 two"}},
      {R"({"bot_id":"b","level":"error","since":"yesterday"})",
       {"helper error 2025-03-01T11:00:01+00:00 three", "b error 2025-01-01T00:00:00+00:00 oldest"}},
      {R"({"bot_id":"b","level":"trace","since":"2025-03-01T11:00:01Z"})",
       {"helper error 2025-03-01T11:00:01+00:00 three", "b debug 2025-03-01T11:00:03+00:00 four"}},
      {R"({"bot_id":"b","limit":0})", {}},
      {R"({"bot_id":"ghost"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(logs(c.data), c.expected);
  }
  // Four lines from b_1.log, two from b_0.log and one from b_.log.
  EXPECT_EQ(logs(R"({"bot_id":"b"})").size(), 7u);

  // at most 10,000 lines whatever is asked; a file over 64 MiB is skipped
  std::string many;
  // Five lines more than the most that is answered, so this file alone can fill the answer.
  for (int i = 0; i < 10005; ++i) many += line("2025-04-01T00:00:00Z", "debug", "n") + "\n";
  log_file("b_many.log", many, 4000);
  fs::create_directories(log_dir());
  {
    const int fd = ::open((log_dir() / "b_huge.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Sets the size to one byte over the limit without writing that much data.
    ASSERT_EQ(::ftruncate(fd, 64ll * 1024 * 1024 + 1), 0);
    ::close(fd);
    const struct timespec times[2] = {{5000, 0}, {5000, 0}};
    // The latest time of all puts this file first in the reading order, so the daemon has to pass
    // over it to reach b_many.log.
    ASSERT_EQ(::utimensat(AT_FDCWD, (log_dir() / "b_huge.log").c_str(), times, 0), 0);
  }
  EXPECT_EQ(logs(R"({"bot_id":"b","limit":18446744073709551615})").size(), 10000u);
  // Skipping a file is not silent: the log names the file and the bot.
  EXPECT_TRUE(d_->program().wait_for_line("b_huge.log of bot b", testkit::Daemon::kWait));

  // a bot whose project is not registered has no logs
  ASSERT_EQ(answer(call("UpdateBot", R"({"bot_id":"b","patch":{"project_id":"gone"}})")), "Ok Bot b updated");
  // The log files are still on disk; only the bot's project no longer leads to them.
  EXPECT_TRUE(logs(R"({"bot_id":"b"})").empty());
}

// A cloned repository can ship .corvanta, or a folder below it, as a link to
// a place elsewhere: no log is read from there, and a bot's config and its
// archived folder are never written there.
TEST_F(BotHistory, ALogsFolderThatCannotBeOpenedIsAnErrorNotABotThatLoggedNothing) {
  // Creates only the parent, because the name "logs" is to be taken by an ordinary file.
  fs::create_directories(log_dir().parent_path());
  testkit::write_file(log_dir(), "a file where the folder should be");
  const auto r = call("GetBotLogs", R"({"bot_id":"b"})");
  const std::string got = answer(r);
  // Only the start is compared, since the rest depends on the failure's own text.
  EXPECT_TRUE(got.starts_with("500 Failed to get bot logs: ")) << got;
}

TEST_F(BotHistory, FoldersThatAreLinksAreNeitherReadNorWritten) {
  // The empty entry is the control round with real folders. It shows that the seeded paths are the
  // ones the daemon uses, without which the other rounds could pass for the wrong reason.
  const char* links[] = {"", ".corvanta", ".corvanta/agents/logs", ".corvanta/bots"};
  for (std::size_t i = 0; i < std::size(links); ++i) {
    const std::string link = links[i];
    SCOPED_TRACE(link);
    // Each round needs a new id, as its bot is created afresh: l0, l1 and so on.
    const std::string id = fmt::format("l{}", i);
    // Clears what the round before left. A link is removed itself and not followed, so its target
    // is not touched.
    fs::remove_all(project_.path() / ".corvanta");
    testkit::TempDir outside;
    const fs::path tree = link.empty() ? project_.path() : outside.path();
    testkit::write_file(tree / ".corvanta/agents/logs" / (id + "_1.log"),
                        line("2025-02-01T00:00:00Z", "info", "outside"));
    testkit::write_file(tree / ".corvanta/bots" / id / "config.json", "outside");
    if (!link.empty()) testkit::plant_link(project_.path() / link, outside / link);
    // Taken after seeding and before the first request, so a later difference can only come from
    // the requests.
    const auto before = testkit::tree_snapshot(outside.path());

    ASSERT_EQ(
        answer(call("CreateBot", R"({"config":{"id":")" + id +
                                     R"(","project_id":"p","name":"N","engine":{"kind":"sidekick"},"role":"R"}})")),
        "BotCreated");
    // The seeded log line is found in the control round and in none of the others.
    EXPECT_EQ(logs(R"({"bot_id":")" + id + R"("})").size(), link.empty() ? 1u : 0u);
    ASSERT_EQ(answer(call("UpdateBot", R"({"bot_id":")" + id + R"(","patch":{"name":"M"}})")),
              "Ok Bot " + id + " updated");
    if (link.empty()) {
      // In the control round the daemon does replace the seeded config.
      EXPECT_NE(testkit::read_file(tree / ".corvanta/bots" / id / "config.json"), "outside");
    }
    ASSERT_EQ(answer(call("DeleteBot", R"({"bot_id":")" + id + R"("})")), "Ok Bot " + id + " deleted");
    if (!link.empty()) {
      // Compared last, after create, update and delete have all reported success, so it covers the
      // writes of all three.
      EXPECT_EQ(testkit::tree_snapshot(outside.path()), before);
    }
  }
}

}  // namespace
}  // namespace corvanta::daemon::sidekick_bots::testing
