// A bot's schedule as its cron job over the real daemon: a schedule given
// by a patch lists the job with its next run, a changed
// expression or name follows, a schedule removed or unreadable takes the job
// away, a restart finds the stored schedules again, and a deleted bot's job
// goes with it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bots_fixture.h"
#include "corvanta/protocol/messaging.h"

namespace corvanta::daemon::sidekick_bots::testing {
namespace {

using ::testing::MatchesRegex;

std::string schedule(const std::string& cron) {
  return R"({"cron":)" + q(cron) +
         R"(,"timezone":"UTC","run_on_commit":false,"run_on_task_change":false,"run_on_push":false})";
}

class BotSchedules : public BotsDaemonTest {
 protected:
  // "bot|name|expression|next run|enabled" per job, in the listing's order
  std::vector<std::string> jobs() {
    const auto r = call("ListCronJobs");
    const auto* d = r.get_if<protocol::CronJobsData>();
    if (d == nullptr) return {answer(r)};
    std::vector<std::string> out;
    for (const auto& j : d->jobs)
      out.push_back(
          fmt::format("{}|{}|{}|{}|{}", j.bot_id, j.bot_name, j.cron_expr, j.next_run.value_or("none"), j.enabled));
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string patch(const std::string& id, const std::string& members) {
    return answer(call("UpdateBot", R"({"bot_id":)" + q(id) + R"(,"patch":{)" + members + "}}"));
  }
};

constexpr const char* kNextThree = R"([0-9]{4}-[0-9]{2}-[0-9]{2}T03:00:00\+00:00)";

TEST_F(BotSchedules, ABotsScheduleIsItsCronJobThroughPatchesRestartsAndDeletion) {
  ASSERT_EQ(
      answer(call(
          "CreateBot",
          R"({"config":{"id":"b","project_id":"p","engine":{"kind":"sidekick"},"name":"Nightly","role":"builder"}})")),
      "BotCreated");
  EXPECT_THAT(jobs(), ::testing::IsEmpty());

  ASSERT_EQ(patch("b", R"("schedule":)" + schedule("0 0 3 * * *")), "Ok Bot b updated");
  auto listed = jobs();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_THAT(listed[0], MatchesRegex(std::string(R"(b\|Nightly\|0 0 3 \* \* \*\|)") + kNextThree + R"(\|true)"));

  // the switch survives a new name; a new expression keeps it too
  EXPECT_EQ(answer(call("ToggleCronJob", R"({"bot_id":"b"})")), "Ok Cron job b toggled to enabled=false");
  ASSERT_EQ(patch("b", R"("name":"Nightly build")"), "Ok Bot b updated");
  ASSERT_EQ(patch("b", R"("schedule":)" + schedule("@hourly")), "Ok Bot b updated");
  listed = jobs();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_THAT(listed[0],
              MatchesRegex(R"(b\|Nightly build\|@hourly\|[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:00:00\+00:00\|false)"));

  // an expression the scheduler cannot read, and no schedule, leave no job
  struct Case {
    std::string members;
  };
  for (const Case& c : {Case{R"("schedule":)" + schedule("0 3 * * *")}, Case{R"("schedule":null)"}}) {
    ASSERT_EQ(patch("b", c.members), "Ok Bot b updated") << c.members;
    EXPECT_THAT(jobs(), ::testing::IsEmpty()) << c.members;
    EXPECT_EQ(answer(call("TriggerCronJob", R"({"bot_id":"b"})")), "404 No cron job found for bot b recoverable");
  }

  // two bots' schedules, both found again after a restart
  ASSERT_EQ(patch("b", R"("schedule":)" + schedule("0 0 3 * * *")), "Ok Bot b updated");
  ASSERT_EQ(
      answer(call(
          "CreateBot",
          R"({"config":{"id":"c","project_id":"p","engine":{"kind":"sidekick"},"name":"Digest","role":"builder"}})")),
      "BotCreated");
  ASSERT_EQ(patch("c", R"("schedule":)" + schedule("0 30 9 * * MON-FRI")), "Ok Bot c updated");
  ASSERT_EQ(jobs().size(), 2u);
  ws_.reset();
  d_->program().kill();
  d_->restart();
  ws_ = d_->authenticated();
  listed = jobs();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_THAT(listed[0], MatchesRegex(std::string(R"(b\|Nightly build\|0 0 3 \* \* \*\|)") + kNextThree + R"(\|true)"));
  EXPECT_THAT(listed[1],
              MatchesRegex(R"(c\|Digest\|0 30 9 \* \* MON-FRI\|[0-9]{4}-[0-9]{2}-[0-9]{2}T09:30:00\+00:00\|true)"));

  ASSERT_EQ(answer(call("DeleteBot", R"({"bot_id":"b"})")), "Ok Bot b deleted");
  listed = jobs();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_THAT(listed[0], ::testing::StartsWith("c|"));
}

}  // namespace
}  // namespace corvanta::daemon::sidekick_bots::testing
