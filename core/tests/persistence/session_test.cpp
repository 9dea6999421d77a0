// Session records' JSON texts and the session store on a real database.

#include "corvanta/persistence/session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "corvanta/persistence/row_values.h"
#include "test_support.h"

namespace corvanta::persistence {
namespace {

using namespace std::chrono;

// Counts nanoseconds from the epoch, so that tests can choose times with parts below a second.
UtcTime at(std::int64_t ns) { return UtcTime(nanoseconds(ns)); }

// Sets the optional members too and picks awkward values, so that a member lost or cut short in
// the database breaks the comparison after loading.
Session full_session(std::string id) {
  Session s;
  s.id = std::move(id);
  s.config = fallback_session_config("example/project");
  s.config.name = "Night run";
  s.config.model = "model-x";
  // The quotes and the line break have to be escaped in the stored JSON and come back unchanged.
  s.config.system_prompt = "be brief \"quoted\"\n";
  s.config.max_cost = 12.5;
  s.config.working_dir = "example/project/sub";
  s.config.git_branch = "feature/x";
  s.config.yolo_mode = true;
  s.config.task_ids = {"t1", "t2"};
  s.config.recovery_policy.resume_strategy = ResumeStrategy::PauseForReview;
  s.config.recovery_policy.restart_on_errors = {ErrorCode::Unknown};
  s.state = SessionState::Running;
  // The largest unsigned 32-bit number, which must not come back negative or cut.
  s.current_iteration = 4294967295u;
  // 0.1 has no exact binary form, so equality after loading means that the very same double came
  // back.
  s.total_cost = 0.1;
  s.total_tokens = 1234567;
  s.current_task_id = "t2";
  s.completed_tasks = {"t1"};
  s.failed_tasks = {"t0", "t-1"};
  s.last_checkpoint_id = "c1";
  s.pid = 4242;
  // The fraction goes down to single nanoseconds; storing only microseconds would lose the final
  // 789.
  s.created_at = at(1'700'000'000'123'456'789);
  s.started_at = at(1'700'000'001'000'000'000);
  s.completed_at = at(1'700'000'002'250'000'000);
  s.updated_at = at(1'700'000'003'000'001'000);
  s.recovery_count = 2;
  s.error_message = "boom";
  return s;
}

TEST(SessionRecords, FallbackConfigurationText) {
  // Compares the whole text, which fixes the order of the members, the nulls for unset ones and
  // the spelling of the names as well as the values.
  EXPECT_EQ(write_session_config_json(fallback_session_config("/p")),
            R"({"name":null,"project_path":"/p","executor":"claude","model":null,"system_prompt":null,)"
            R"("max_iterations":25,"max_cost":null,"working_dir":null,"git_branch":null,"yolo_mode":false,)"
            R"("task_ids":[],"checkpoint_interval_secs":60,"recovery_policy":{"auto_restart":true,)"
            R"("max_restart_attempts":3,"checkpoint_interval_secs":60,"resume_strategy":"from_checkpoint",)"
            R"("restart_on_errors":["AgentSpawnFailed","AgentTimeout","ProviderRateLimited",)"
            R"("ProviderRequestFailed","CommunicationError"],"abort_on_errors":["ProviderAuthFailed",)"
            R"("DbMigrationFailed","ConfigError"]}})");
}

TEST(SessionRecords, ConfigurationReadingErrors) {
  // Differs from a readable policy only in the capital F of From_checkpoint, which shows that
  // variant names must match in letter case.
  const std::string policy = R"({"auto_restart":true,"max_restart_attempts":3,"checkpoint_interval_secs":60,)"
                             R"("resume_strategy":"From_checkpoint","restart_on_errors":[],"abort_on_errors":[]})";
  // The [] case shows that a configuration is also accepted as an array by position, and is
  // refused here for its length. The case with -1 lacks other members too, yet the bad value is
  // what gets reported; likewise "{} x" fails for its trailing text although project_path is
  // missing.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "missing field `project_path`"},
      {"[]", "invalid length 0, expected struct SessionConfig with 13 elements"},
      {R"({"project_path":7})", "invalid type: integer `7`, expected path string"},
      {R"({"project_path":"/p","project_path":"/q"})", "duplicate field `project_path`"},
      {R"({"project_path":"/p","executor":"c","max_iterations":1,"yolo_mode":false,"task_ids":[],)"
       R"("checkpoint_interval_secs":1,"recovery_policy":)" +
           policy + "}",
       "unknown variant `From_checkpoint`, expected one of `from_checkpoint`, `restart`, `skip_failed`, "
       "`pause_for_review`"},
      {R"({"project_path":"/p","executor":"c","max_iterations":1,"yolo_mode":false,"task_ids":[],)"
       R"("checkpoint_interval_secs":1,"recovery_policy":{"auto_restart":true,"max_restart_attempts":3,)"
       R"("checkpoint_interval_secs":60,"resume_strategy":"restart","restart_on_errors":[]}})",
       "missing field `abort_on_errors`"},
      {R"({"project_path":"/p","max_iterations":-1})", "invalid value: integer `-1`, expected u32"},
      {"{} x", "trailing characters"},
  };
  for (const auto& [text, error] : cases) {
    auto r = parse_session_config(text);
    ASSERT_FALSE(r.ok()) << text;
    // The message has no position; to_string() adds it. In {"project_path":7} the brace, the 14
    // characters of the quoted name and the colon fill columns 1 to 16, so the wrong value stands
    // in column 17.
    EXPECT_EQ(r.error().message, error) << text;
  }
  // the text form says where
  EXPECT_EQ(parse_session_config(R"({"project_path":7})").error().to_string(),
            "invalid type: integer `7`, expected path string at line 1 column 17");
}

TEST(SessionRecords, ErrorCodeListsAndNonFiniteCost) {
  SessionConfig c = fallback_session_config("/p");
  // JSON has no infinity. The writer puts null in its place, so the cost reads back as unset
  // instead of making the text unreadable.
  c.max_cost = std::numeric_limits<double>::infinity();
  c.recovery_policy.restart_on_errors = {ErrorCode::Unknown};
  // An empty list is a choice of its own: reading must keep it empty and not bring back the three
  // codes of the fallback.
  c.recovery_policy.abort_on_errors = {};
  auto back = parse_session_config(write_session_config_json(c));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back->max_cost, std::nullopt);
  EXPECT_EQ(back->recovery_policy.restart_on_errors, std::vector<ErrorCode>{ErrorCode::Unknown});
  EXPECT_TRUE(back->recovery_policy.abort_on_errors.empty());
}

TEST(SessionRecords, SessionSnapshotText) {
  const std::string config = write_session_config_json(fallback_session_config("/p"));
  // Left open on purpose, without updated_at and the closing brace, so that each check below can
  // add its own ending. The project_path beside config is not a reason to refuse the text.
  const std::string minimal = R"({"id":"s","config":)" + config +
                              R"(,"state":"paused","current_iteration":1,"total_cost":0,"total_tokens":2,)"
                              R"("completed_tasks":[],"failed_tasks":[],"created_at":"2026-01-02T03:04:05Z",)"
                              R"("recovery_count":0,"project_path":"ignored")";
  auto s = parse_session(minimal + R"(,"updated_at":"2026-01-02T05:04:05+02:00"})");
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_EQ(s->state, SessionState::Paused);
  EXPECT_EQ(s->pid, std::nullopt);
  EXPECT_EQ(s->started_at, std::nullopt);
  // 05:04:05+02:00 and 03:04:05Z name the same instant, so the times are equal although their
  // texts differ.
  EXPECT_EQ(s->updated_at, s->created_at + hours(0));
  EXPECT_EQ(format_utc_time(s->updated_at), "2026-01-02T03:04:05+00:00");
  EXPECT_EQ(parse_session(minimal + "}").error().message, "missing field `updated_at`");
  // The second state would be readable by itself; repeating the name is what fails.
  EXPECT_EQ(parse_session(minimal + R"(,"state":"idle","updated_at":"2026-01-02T03:04:05Z"})").error().message,
            "duplicate field `state`");
  const std::string t = R"("2026-01-02T03:04:05Z")";
  // The same record as an array in member order, one value short of 17. An object may leave out
  // optional members, as the minimal one does, but in an array every place has to be filled.
  EXPECT_EQ(parse_session(R"(["s",)" + config + R"(,"idle",0,0,0,null,[],[],null,null,)" + t + ",null,null," + t + ",0]")
                .error()
                .message,
            "invalid length 16, expected struct Session with 17 elements");
}

TEST(SessionStore, SaveAndLoadGiveTheSameSession) {
  test::TestDb t;
  const Session s = full_session("s1");
  save_orch_session(t.db, s);
  EXPECT_EQ(load_orch_session(t.db, "s1"), s);
  // An unknown id is an empty result and not an error.
  EXPECT_EQ(load_orch_session(t.db, "nope"), std::nullopt);

  Session second = s;
  second.state = SessionState::Completed;
  // Clearing a member has to reach the row as well: a save that wrote just the members with a
  // value would leave 4242 behind.
  second.pid.reset();
  second.config.task_ids.clear();
  save_orch_session(t.db, second);
  EXPECT_EQ(load_orch_session(t.db, "s1"), second);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM orch_sessions"), 1);
}

TEST(SessionStore, ResavingKeepsTheRowsThatReferToTheSession) {
  test::TestDb t;
  save_orch_session(t.db, full_session("s1"));
  t.exec("INSERT INTO orch_checkpoints (id, session_id, session_snapshot_json) VALUES ('c1', 's1', '{}')");
  t.exec(
      "INSERT INTO orch_tasks (id, session_id, title, phase, agent_type) VALUES ('t1', 's1', 'T', 'Planning', 'Coder')");
  // The second save has to update the row in place. Deleting and inserting it again, as INSERT OR
  // REPLACE does, could take along or cut loose the rows that refer to it.
  save_orch_session(t.db, full_session("s1"));
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM orch_checkpoints WHERE session_id = 's1'"), 1);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM orch_tasks WHERE session_id = 's1'"), 1);
}

TEST(SessionStore, ListsOrderAndFilter) {
  test::TestDb t;
  for (int i = 0; i < 4; ++i) {
    Session s = full_session("s" + std::to_string(i));
    // Each session is one second newer than the one before, so the expected lists run against the
    // order of saving: newest first.
    s.updated_at = at(1'700'000'000'000'000'000 + i * 1'000'000'000ll);
    s.config.project_path = i % 2 ? "/a" : "/b";
    s.state = i == 0   ? SessionState::Idle
              : i == 1 ? SessionState::Paused
              : i == 2 ? SessionState::Recovering
                       : SessionState::Stopped;
    save_orch_session(t.db, s);
  }
  auto ids = [](const std::vector<Session>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(s.id);
    return out;
  };
  EXPECT_EQ(ids(list_orch_sessions(t.db)), (std::vector<std::string>{"s3", "s2", "s1", "s0"}));
  EXPECT_EQ(ids(list_orch_sessions(t.db, "/a")), (std::vector<std::string>{"s3", "s1"}));
  // Paths are compared as plain text, so a slash at the end makes a different project.
  EXPECT_TRUE(list_orch_sessions(t.db, "/a/").empty());
  // Paused and Recovering count as active, Idle and Stopped do not. That leaves s1 and s2, again
  // newest first.
  EXPECT_EQ(ids(list_active_orch_sessions(t.db)), (std::vector<std::string>{"s2", "s1"}));
}

// Damaged rows seeded with raw SQL: what is skipped, what falls back.
TEST(SessionStore, DamagedRows) {
  test::TestDb t;
  const std::string base =
      "INSERT INTO orch_sessions (id, project_path, config_json, state, current_iteration, completed_tasks_json, "
      "pid, created_at, updated_at) VALUES ";
  struct Case {
    std::string id;
    std::string values;  // after the id
    bool listed;
  };
  // The first two rows hold texts that do not parse, for which there are fallbacks. The other four
  // have a column of the wrong kind or range: -1 and 1.5 are no iteration counts, NULL is no list,
  // and 4294967296 is one more than 32 bits can hold.
  const std::vector<Case> cases = {
      {"bad-config", "'/p', 'not json', 'running', 1, '[\"a\"]', NULL, '2026-01-02 03:04:05', 'x'", true},
      {"short-config", "'/p', '[]', 'RUNNING', 1, '[1]', NULL, 'never', '2026-01-02T03:04:05Z'", true},
      {"negative", "'/p', '{}', 'running', -1, '[]', NULL, '', ''", false},
      {"null-list", "'/p', '{}', 'running', 0, NULL, NULL, '', ''", false},
      {"big-pid", "'/p', '{}', 'running', 0, '[]', 4294967296, '', ''", false},
      {"real-iteration", "'/p', '{}', 'running', 1.5, '[]', NULL, '', ''", false},
  };
  for (const auto& c : cases) t.exec(base + "('" + c.id + "', " + c.values + ")");

  std::vector<std::string> listed;
  for (const auto& s : list_orch_sessions(t.db)) listed.push_back(s.id);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(std::find(listed.begin(), listed.end(), c.id) != listed.end(), c.listed);
    if (!c.listed) {
      // The list passes over an unreadable row and still returns the others, but asking for that
      // row by its id throws, so the caller learns that it exists and cannot be read.
      try {
        load_orch_session(t.db, c.id);
        FAIL() << "loaded";
      } catch (const OrchError& e) {
        EXPECT_EQ(e.code, ErrorCode::DbQueryFailed);
      }
    }
  }
  Session bad = *load_orch_session(t.db, "bad-config");
  // The fallback takes its path from the project_path column, which is why /p survives a
  // config_json that cannot be read.
  EXPECT_EQ(bad.config, fallback_session_config("/p"));
  EXPECT_EQ(bad.state, SessionState::Running);
  EXPECT_EQ(bad.completed_tasks, std::vector<std::string>{"a"});
  EXPECT_EQ(format_utc_time(bad.created_at), "2026-01-02T03:04:05+00:00");
  Session short_config = *load_orch_session(t.db, "short-config");
  EXPECT_EQ(short_config.state, SessionState::Idle);  // letter case differs
  // [1] is valid JSON but not a list of strings, so the whole list falls back to empty.
  EXPECT_TRUE(short_config.completed_tasks.empty());
  EXPECT_EQ(format_utc_time(short_config.updated_at), "2026-01-02T03:04:05+00:00");
  // Several rows say running, but only bad-config among them can be read, and RUNNING in capitals
  // does not count.
  EXPECT_TRUE(list_active_orch_sessions(t.db).size() == 1);

  // saving the fallback back keeps the text that did not read
  bad.total_tokens = 5;
  save_orch_session(t.db, bad);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM orch_sessions WHERE id = 'bad-config' AND config_json = 'not json' "
                    "AND total_tokens = 5"),
            1);
  // Once the configuration differs from the fallback, there is something new to store, and the
  // unreadable text is replaced.
  bad.config.executor = "codex";
  save_orch_session(t.db, bad);
  EXPECT_EQ(load_orch_session(t.db, "bad-config")->config.executor, "codex");
}

TEST(SessionStore, NonUtf8PathIsAJsonError) {
  test::TestDb t;
  Session s = full_session("s");
  // The byte 0xff never occurs in UTF-8, so this path cannot be written as JSON text.
  s.config.project_path = std::string("/p/\xff");
  try {
    save_orch_session(t.db, s);
    FAIL() << "saved";
  } catch (const OrchError& e) {
    EXPECT_EQ(e.code, ErrorCode::InternalError);
  }
  // The failed save must not leave a row behind.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM orch_sessions"), 0);
}

}  // namespace
}  // namespace corvanta::persistence
