// Mission control's rules on their own: the concurrency check, the texts
// read from clients, an agent's JSON form and the release of held agents.

#include "handlers/mission_control/mission_control.h"

#include <gtest/gtest.h>

namespace corvanta::daemon::handlers::mission_control {
namespace {

using K = MissionAgentStatus::Kind;

// Sets just the fields these tests vary. The rest keep their defaults, which the JSON test relies
// on for tokens_used and messages_sent, and every agent carries the session id "s" that the same
// test expects.
MissionAgent agent(const std::string& id, K kind, std::optional<std::string> task) {
  MissionAgent a;
  a.id = id;
  a.status.kind = kind;
  a.current_task = std::move(task);
  a.session_id = "s";
  return a;
}

TEST(MissionConcurrency, LimitsCountRunningAgentsOnTasksOfTheCountedStatus) {
  MissionSession s;
  s.task_ids = {"t1", "t2", "t3"};
  const TaskStatusTexts statuses = {{"t1", "InProgress"}, {"t2", "InProgress"}, {"t3", "Pending"}};
  // Three agents run: a and b on InProgress tasks, c on a Pending one. b is Paused and still
  // counts, so InProgress stands at 2 and the whole session at 3.
  s.agents["a"] = agent("a", K::Working, "t1");
  s.agents["b"] = agent("b", K::Paused, "t2");
  s.agents["c"] = agent("c", K::Working, "t3");
  // Four more agents on t1 in kinds that must not count. The map key gets the kind's number so
  // that they are four entries. Were one of them counted, InProgress would reach 3 and the case
  // with limit 3 would be refused.
  for (K idle : {K::Idle, K::Blocked, K::Done, K::Error})
    s.agents["x" + std::to_string(int(idle))] = agent("x", idle, "t1");
  // A spawn is allowed while the count is below the limit: with 2 counted, limit 3 allows and
  // limit 2 refuses. Where both kinds of limit are set, both have to leave room, so a column limit
  // of 9 does not help against a global limit of 3 already reached.
  const struct {
    std::map<std::string, std::uint32_t> per_column;
    std::optional<std::uint32_t> global;
    MissionColumn column;
    bool allowed;
  } cases[] = {
      {{{"InProgress", 2}}, std::nullopt, MissionColumn::InProgress, false},  // two counted, at the limit
      {{{"InProgress", 3}}, std::nullopt, MissionColumn::InProgress, true},
      {{{"Review", 2}}, std::nullopt, MissionColumn::Review, false},  // Review counts InProgress tasks
      {{{"review", 0}}, std::nullopt, MissionColumn::Review, true},   // only the exact name applies
      {{{"Pending", 1}}, std::nullopt, MissionColumn::Pending, false},
      {{{"Done", 0}}, std::nullopt, MissionColumn::Pending, true},
      {{{"Done", 0}}, std::nullopt, MissionColumn::Done, false},  // a zero limit refuses even with nothing counted
      {{}, 3u, MissionColumn::Pending, false},                    // every running agent, whatever its task
      {{}, 4u, MissionColumn::Pending, true},
      {{{"InProgress", 9}}, 3u, MissionColumn::InProgress, false},
  };
  for (const auto& c : cases) {
    s.limits = {c.per_column, c.global};
    // The 99 in the failure text marks a case without a global limit.
    EXPECT_EQ(check_mission_concurrency(s, c.column, statuses), c.allowed)
        << to_string(c.column) << " " << (c.global ? *c.global : 99);
  }
  // a task added since the statuses were read counts as a spawn made it
  s.task_ids.push_back("t4");
  // t4 is in the session but not in the statuses, so it counts as InProgress: a, b and d make 3,
  // and the limit of 3 that left room above now refuses.
  s.agents["d"] = agent("d", K::Working, "t4");
  s.limits = {{{"InProgress", 3}}, std::nullopt};
  // An absent status and an empty one differ. In the next call t1, t2 and t4 have empty texts and
  // drop out, which leaves at most c's task, far enough below 3.
  EXPECT_FALSE(check_mission_concurrency(s, MissionColumn::InProgress, statuses));
  // one that did not read counts in no column
  EXPECT_TRUE(check_mission_concurrency(s, MissionColumn::InProgress, {{"t1", ""}, {"t2", ""}, {"t4", ""}}));
}

TEST(MissionTexts, RolesAndColumnsAreReadWholeInAnyCase) {
  EXPECT_EQ(parse_role("SECURITY"), MissionRole::Security);
  EXPECT_EQ(parse_role("Performance"), MissionRole::Performance);
  // The trailing space is not trimmed, so this is an unknown role, and unknown or empty text falls
  // back to Coder.
  EXPECT_EQ(parse_role("planner "), MissionRole::Coder);
  EXPECT_EQ(parse_role(""), MissionRole::Coder);
  // No column and an empty one both mean InProgress, while "completed" and "done" are two names
  // for Done.
  EXPECT_EQ(parse_target_column(std::nullopt), MissionColumn::InProgress);
  EXPECT_EQ(parse_target_column("CoMpLeTeD"), MissionColumn::Done);
  EXPECT_EQ(parse_target_column("done"), MissionColumn::Done);
  EXPECT_EQ(parse_target_column("Review"), MissionColumn::Review);
  EXPECT_EQ(parse_target_column("pending"), MissionColumn::Pending);
  EXPECT_EQ(parse_target_column(""), MissionColumn::InProgress);
}

TEST(MissionAgentJson, StatesWithATextAreObjects) {
  // The quote in the id shows that texts are escaped on the way out.
  MissionAgent a = agent("a\"1", K::Idle, std::nullopt);
  a.name = "n";
  a.role = MissionRole::Reviewer;
  a.started_at = 1700000000;
  a.cost_usd = 0.25;
  std::string out;
  write_agent_json(out, a);
  // The whole text is compared, so key order and number format are fixed too. A status without a
  // text is a bare string, and a missing task is written as null, not left out.
  EXPECT_EQ(out, R"({"id":"a\"1","name":"n","role":"Reviewer","status":"Idle","current_task":null,"session_id":"s",)"
                 R"("started_at":1700000000,"tokens_used":0,"cost_usd":0.25,"messages_sent":0})");
  a.status = MissionAgentStatus::blocked("Waiting on dependency t");
  out.clear();
  write_agent_json(out, a);
  EXPECT_NE(out.find(R"("status":{"Blocked":{"reason":"Waiting on dependency t"}})"), std::string::npos);
  a.status = MissionAgentStatus::error("failed \"x\"");
  out.clear();
  write_agent_json(out, a);
  EXPECT_NE(out.find(R"("status":{"Error":{"message":"failed \"x\""}})"), std::string::npos);

  // Without a recipient the message still has its to_agent key, with null.
  MissionAgentMessage m{"m1", "a", std::nullopt, "hi", MissionMessageType::Handoff, 7};
  out.clear();
  write_message_json(out, m);
  EXPECT_EQ(out,
            R"({"id":"m1","from_agent":"a","to_agent":null,"message":"hi","message_type":"Handoff","timestamp":7})");
}

TEST(MissionRelease, OnlyBlockedAgentsOnTheTaskGoBackToWork) {
  MissionSession s;
  s.agents["a"] = agent("a", K::Blocked, "t");
  s.agents["b"] = agent("b", K::Blocked, "other");
  s.agents["c"] = agent("c", K::Paused, "t");
  s.agents["d"] = agent("d", K::Blocked, "t");
  EXPECT_EQ(release_blocked_agents(s, "t"), (std::vector<std::string>{"a", "d"}));
  // The whole status is compared, so a text left over from the block would fail here, not only a
  // wrong kind.
  EXPECT_EQ(s.agents["a"].status, (MissionAgentStatus{K::Working, {}}));
  EXPECT_EQ(s.agents["b"].status.kind, K::Blocked);
  EXPECT_EQ(s.agents["c"].status.kind, K::Paused);
  // The first call already set a and d to Working, so a second one finds nobody to release; c is
  // on the task but Paused.
  EXPECT_TRUE(release_blocked_agents(s, "t").empty());
}

}  // namespace
}  // namespace corvanta::daemon::handlers::mission_control
