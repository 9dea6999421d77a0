// Generated content, metrics, the project summary and tool-call decisions
// over the real daemon, on rows seeded with raw SQL the way the bot
// sessions write them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include <date/date.h>

#include "bots_fixture.h"
#include "corvanta/text/rfc3339.h"

namespace corvanta::daemon::sidekick_bots::testing {
namespace {

using protocol::ResponseKind;

class BotContent : public BotsDaemonTest {
 protected:
  // The base set-up must come first, since call() needs its daemon and client. Bots "b" and "c"
  // belong to the registered project "p".
  void SetUp() override {
    BotsDaemonTest::SetUp();
    for (const char* id : {"b", "c"}) {
      ASSERT_EQ(
          answer(call(
              "CreateBot",
              fmt::format(
                  R"({{"config":{{"id":"{}","project_id":"p","name":"Bot {}","engine":{{"kind":"sidekick"}},"role":"builder"}}}})",
                  id, id))),
          "BotCreated");
    }
    // A bot of another project, "q", whose rows must stay out of whatever is asked for "p".
    ASSERT_EQ(
        answer(call(
            "CreateBot",
            R"({"config":{"id":"elsewhere","project_id":"q","name":"E","engine":{"kind":"sidekick"},"role":"builder"}})")),
        "BotCreated");
  }
  // Items as "id status created_at media scheduled_at".
  std::vector<std::string> content(const std::string& data) {
    // The record pointer looks into the answer, so the answer is kept in a local while the list is
    // read. Any other answer is thrown as text, which gtest reports as the test's failure.
    const auto r = call("ListBotContent", data);
    const auto* l = protocol::record_of<ResponseKind::BotContentList>(r);
    if (l == nullptr) throw std::runtime_error(answer(r));
    std::vector<std::string> out;
    for (const auto& c : l->content) {
      std::string media;
      for (const auto& m : c.media) media += m + ";";
      out.push_back(fmt::format("{} {} {} [{}] {}", c.id, c.status, c.created_at, media, c.scheduled_at.value_or("-")));
      // No seeded row sets these two, so they must be absent from each item.
      EXPECT_FALSE(c.published_at.has_value());
      EXPECT_FALSE(c.external_url.has_value());
    }
    return out;
  }
};

TEST_F(BotContent, ListingReviewsAndStatusFilters) {
  // Statuses are seeded both as JSON strings and as bare words, and times in several forms. Row 1
  // is scheduled for midnight at +01:00, which is 23:00 UTC on the day before; the "soon" of row 2
  // is no time and is listed as "-"; its media [1] holds no text and is listed as empty. Row 2's
  // created_at has no offset and is read as UTC.
  exec(R"(INSERT INTO sidekick_content (id, bot_id, project_id, platform, body, media_json, status, scheduled_at, created_at) VALUES
       (1, 'b', 'p', 'x', 'one', '["a.png","b.png"]', '"approved"', '2026-01-05T00:00:00+01:00', '2026-01-02T03:04:05Z'),
       (2, 'b', 'p', 'x', 'two', '[1]', 'draft', 'soon', '2026-01-03 00:00:00'),
       (3, 'c', 'p', 'x', 'three', NULL, '"awaiting_approval"', NULL, '2026-01-01T00:00:00+00:00'),
       (4, 'elsewhere', 'q', 'x', 'four', NULL, '"approved"', NULL, '2026-01-04T00:00:00Z'))");
  // The body is a blob instead of text; the row appears in none of the lists expected below.
  exec("INSERT INTO sidekick_content (id, bot_id, project_id, platform, body) VALUES (5, 'b', 'p', 'x', x'00')");
  struct Case {
    std::string data;
    std::vector<std::string> expected;
  };
  // Items come newest first by created_at: 3, 2, then 1 January. A status filter may be a bare
  // word or a JSON string, and finds rows stored in either form: plain "approved" matches the
  // quoted value of row 1, and "draft" the bare one of row 2.
  const Case cases[] = {
      {R"({"project_id":"p"})",
       {"2 Draft 2026-01-03T00:00:00+00:00 [] -",
        "1 Approved 2026-01-02T03:04:05+00:00 [a.png;b.png;] 2026-01-04T23:00:00+00:00",
        "3 AwaitingApproval 2026-01-01T00:00:00+00:00 [] -"}},
      {R"({"project_id":"p","status":"approved"})",
       {"1 Approved 2026-01-02T03:04:05+00:00 [a.png;b.png;] 2026-01-04T23:00:00+00:00"}},
      {R"({"project_id":"p","status":"\"approved\""})",
       {"1 Approved 2026-01-02T03:04:05+00:00 [a.png;b.png;] 2026-01-04T23:00:00+00:00"}},
      {R"({"project_id":"p","status":"draft"})", {"2 Draft 2026-01-03T00:00:00+00:00 [] -"}},
      {R"({"project_id":"p","status":"published"})", {}},
      {R"({"project_id":"none"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(content(c.data), c.expected);
  }

  // The three rejections differ in the reason only: an empty one still leaves the ": " in the
  // answer, a missing one drops it. Content already rejected can be rejected again.
  EXPECT_EQ(answer(call("RejectBotContent", R"({"content_id":1,"reason":"off brand"})")),
            "Ok Content 1 rejected: off brand");
  EXPECT_EQ(column("SELECT status || reviewed_by FROM sidekick_content WHERE id = 1"), R"("rejected"user)");
  EXPECT_EQ(answer(call("RejectBotContent", R"({"content_id":1,"reason":""})")), "Ok Content 1 rejected: ");
  EXPECT_EQ(answer(call("RejectBotContent", R"({"content_id":1})")), "Ok Content 1 rejected");
  EXPECT_EQ(answer(call("ApproveBotContent", R"({"content_id":2})")), "Ok Content 2 approved");
  // Only item 2 is left here: item 1 was approved when seeded but has since been rejected.
  EXPECT_EQ(content(R"({"project_id":"p","status":"approved"})").size(), 1u);
  // A negative id is looked up like another and answered as not found.
  EXPECT_EQ(answer(call("ApproveBotContent", R"({"content_id":-7})")), "404 Content -7 not found final");
  EXPECT_EQ(answer(call("RejectBotContent", R"({"content_id":99})")), "404 Content 99 not found final");
}

TEST_F(BotContent, MetricsAndTheDaysSummary) {
  // The date in UTC, as flooring the system clock to days gives it; a local date could name
  // another day than the daemon's.
  const std::string today = date::format("%Y-%m-%d", std::chrono::floor<date::days>(std::chrono::system_clock::now()));
  // Today is seeded once as a bare date and once as a full timestamp, and both must count as
  // today. The row of 3 January has a fractional token count, and one row has an empty period.
  exec(fmt::format(R"(INSERT INTO sidekick_metrics (bot_id, period, period_start, tokens_used, cost_usd, tool_calls) VALUES
       ('b', 'daily', '2026-01-02', 10, 0.5, 1),
       ('b', 'daily', '2026-01-01', 20, 1, 2),
       ('b', 'daily', '2026-01-03', 1.5, 0.1, 0),
       ('b', 'weekly', '2026-01-01', 70, 7.0, 7),
       ('b', '', 'x', 1, 1.0, 1),
       ('b', 'daily', '{0}', 100, 0.25, 0),
       ('c', 'daily', '{0}T00:00:00+00:00', 50, 0.5, 0),
       ('elsewhere', 'daily', '{0}', 1000, 9.0, 0))",
                   today));
  auto metrics = [&](const std::string& data) {
    const auto r = call("GetBotMetrics", data);
    const auto* m = protocol::record_of<ResponseKind::BotMetrics>(r);
    if (m == nullptr) throw std::runtime_error(answer(r));
    std::vector<std::string> out;
    for (const auto& e : m->metrics)
      out.push_back(fmt::format("{} {} {} {}", e.period, e.period_start, e.tokens_used, e.cost_usd));
    return out;
  };
  // Without a period the daily rows are given, ordered by period_start although 2 January was
  // inserted before 1 January. The row with 1.5 tokens is left out.
  EXPECT_EQ(metrics(R"({"bot_id":"b"})"), (std::vector<std::string>{"daily 2026-01-01 20 1", "daily 2026-01-02 10 0.5",
                                                                    "daily " + today + " 100 0.25"}));
  EXPECT_EQ(metrics(R"({"bot_id":"b","period":"weekly"})"), std::vector<std::string>{"weekly 2026-01-01 70 7"});
  // An empty period is matched as it stands and does not fall back to daily.
  EXPECT_EQ(metrics(R"({"bot_id":"b","period":""})"), std::vector<std::string>{" x 1 1"});
  EXPECT_TRUE(metrics(R"({"bot_id":"ghost"})").empty());

  // Sets the lifetime totals of every bot to 99, in the column and in the definition alike, so a
  // summary built from them instead of from today's metrics would show.
  exec(R"(UPDATE sidekick_bots SET total_cost_usd = 99, config_json = json_set(config_json, '$.total_cost_usd', 99.0))");
  ASSERT_EQ(answer(call("UpdateBot", R"({"bot_id":"b","patch":{"status":"running"}})")), "Ok Bot b updated");
  ASSERT_EQ(answer(call("UpdateBot", R"({"bot_id":"c","patch":{"status":"paused"}})")), "Ok Bot c updated");
  // With "b" running and "c" paused, these three add a starting, a failed and a stopped bot.
  for (const auto& [id, status] :
       std::vector<std::pair<std::string, std::string>>{{"s1", "starting"}, {"f1", "failed"}, {"x1", "stopped"}}) {
    ASSERT_EQ(answer(call("CreateBot",
                          R"({"config":{"id":")" + id +
                              R"(","project_id":"p","name":"n","engine":{"kind":"sidekick"},"role":"builder"}})")),
              "BotCreated");
    ASSERT_EQ(answer(call("UpdateBot", R"({"bot_id":")" + id + R"(","patch":{"status":")" + status + R"("}})")),
              "Ok Bot " + id + " updated");
  }
  const auto r = call("GetProjectBotSummary", R"({"project_id":"p"})");
  const auto* s = protocol::record_of<ResponseKind::ProjectBotSummary>(r);
  ASSERT_NE(s, nullptr) << answer(r);
  // Running "b" and starting "s1" count as active; the stopped "x1" is in none of the three
  // counts.
  EXPECT_EQ(s->active_count, 2u);
  EXPECT_EQ(s->paused_count, 1u);
  EXPECT_EQ(s->failed_count, 1u);
  // Today's rows of "b" and "c" make 0.25 + 0.5 = 0.75 and 100 + 50 = 150 tokens; the 9.0 of the
  // other project stays out.
  EXPECT_DOUBLE_EQ(s->total_cost_today_usd, 0.75);
  EXPECT_EQ(s->total_tokens_today, 150u);
  const auto none_answer = call("GetProjectBotSummary", R"({"project_id":"none"})");
  const auto* none = protocol::record_of<ResponseKind::ProjectBotSummary>(none_answer);
  ASSERT_NE(none, nullptr);
  // A project without bots gets a summary of zeros, not an error.
  EXPECT_EQ(*none, (protocol::ProjectBotSummaryData{0, 0, 0, 0.0, 0}));
}

TEST_F(BotContent, PendingToolCallsAreListedAndDecided) {
  // Two calls can be listed for "p": "late", whose 10:00 at +02:00 is 08:00 UTC, and "early" at
  // 07:00. "noargs" has NULL arguments, "free" needs no approval, "done" is decided, and "other"
  // belongs to "q".
  exec(R"(INSERT INTO sidekick_tool_calls (bot_id, call_id, tool_name, args_json, status, requires_approval, requested_at) VALUES
       ('b', 'late', 'shell', '{"cmd":"ls"}', 'pending', 1, '2025-03-01T10:00:00+02:00'),
       ('c', 'early', 'write', 'not json', 'pending', 1, '2025-03-01 07:00:00'),
       ('b', 'noargs', 'x', NULL, 'pending', 1, '2025-03-01T00:00:00Z'),
       ('b', 'free', 'x', '{}', 'pending', 0, '2025-03-01T00:00:00Z'),
       ('b', 'done', 'x', '{}', 'approved', 1, '2025-03-01T00:00:00Z'),
       ('elsewhere', 'other', 'x', '[1]', 'pending', 1, '2025-03-01T09:00:00Z'))");
  auto pending = [&](const std::string& data) {
    const auto r = call("ListPendingApprovals", data);
    const auto* p = protocol::record_of<ResponseKind::PendingApprovals>(r);
    if (p == nullptr) throw std::runtime_error(answer(r));
    std::vector<std::string> out;
    for (const auto& a : p->approvals)
      out.push_back(fmt::format("{} {} {} {} {}", a.call_id, a.bot_name, a.tool_name, json::to_string(a.args),
                                text::format_rfc3339(a.requested_at)));
    return out;
  };
  // Oldest request first, with times given in UTC. Arguments that are not JSON are listed as null,
  // whereas the call whose arguments are SQL NULL is left out.
  EXPECT_EQ(pending(R"({"project_id":"p"})"),
            (std::vector<std::string>{"early Bot c write null 2025-03-01T07:00:00Z",
                                      R"(late Bot b shell {"cmd":"ls"} 2025-03-01T08:00:00Z)"}));
  // Without a project the calls of all projects are listed: "late", "early" and "other".
  EXPECT_EQ(pending("{}").size(), 3u);

  // The reason is stored as JSON under "error", so its quotes must come back escaped.
  EXPECT_EQ(answer(call("DenyBotToolCall", R"({"call_id":"late","reason":"too \"risky\""})")),
            "Ok Tool call late denied");
  EXPECT_EQ(column("SELECT status || ' ' || result_json || ' ' || approved_by || ' ' || (completed_at IS NOT NULL) "
                   "FROM sidekick_tool_calls WHERE call_id = 'late'"),
            R"(denied {"error":"too \"risky\""} user 1)");
  // a call is decided once: a later decision changes nothing
  EXPECT_EQ(answer(call("ApproveBotToolCall", R"({"call_id":"late"})")),
            "409 Tool call late was decided already: denied final");
  EXPECT_EQ(answer(call("DenyBotToolCall", R"({"call_id":"done"})")),
            "409 Tool call done was decided already: approved final");
  // The refused approval must leave both the status and the stored reason as the denial wrote
  // them.
  EXPECT_EQ(column("SELECT status || ' ' || result_json FROM sidekick_tool_calls WHERE call_id = 'late'"),
            R"(denied {"error":"too \"risky\""})");
  // A denial without a reason stores no result at all: SQL NULL, not an empty error.
  EXPECT_EQ(answer(call("DenyBotToolCall", R"({"call_id":"early"})")), "Ok Tool call early denied");
  EXPECT_EQ(column("SELECT quote(result_json) FROM sidekick_tool_calls WHERE call_id = 'early'"), "NULL");
  // "noargs" is still pending in the table, yet the list is empty because that row is not listed.
  EXPECT_TRUE(pending(R"({"project_id":"p"})").empty());
  EXPECT_EQ(answer(call("ApproveBotToolCall", R"({"call_id":"ghost"})")), "404 Tool call ghost not found final");
  EXPECT_EQ(answer(call("DenyBotToolCall", R"({"call_id":"ghost","reason":"x"})")),
            "404 Tool call ghost not found final");
}

}  // namespace
}  // namespace corvanta::daemon::sidekick_bots::testing
