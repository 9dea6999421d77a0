// Diagnostics, ratings and performance reports on real databases and an
// in-memory cost ledger.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "corvanta/database/state_database.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/persistence/orchestration_db.h"
#include "corvanta/persistence/session.h"
#include "corvanta/testkit/temp.h"
#include "costs/ledger.h"
#include "handlers/diagnostics/diagnostics.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::handlers::diagnostics {
namespace {

// Calls the diagnostics handlers directly on a DaemonState, with no daemon process or socket. The
// constructor builds the state afresh for each test: three sessions in an orchestration database,
// a settings database, and a cost ledger with 45 daily totals and one entry. Tests then read the
// handlers' JSON through data, or the stored setting itself, and the expected counts and dates
// follow from that seed, so changing it means changing them.
class Diagnostics : public ::testing::Test {
 protected:
  Diagnostics() {
    persistence::OrchestrationDbConfig config;
    config.db_path = dir_.path() / "orch.db";
    config.max_connections = 1;
    state_->orchestration_db =
        std::make_shared<persistence::OrchestrationDb>(persistence::open_orchestration_db(config));
    // The migration creates the tables, so it has to come before the first session is saved.
    persistence::migrate_orchestration_db(*state_->orchestration_db);
    // Two sessions belong to /p and one to /q, which gives the counts 3 for no filter, 2 for /p
    // and 0 for an unknown project.
    for (const auto& [id, path] : {std::pair{"s1", "/p"}, std::pair{"s2", "/p"}, std::pair{"s3", "/q"}}) {
      persistence::Session s;
      s.id = id;
      s.config = persistence::fallback_session_config(path);
      persistence::save_orch_session(*state_->orchestration_db, s);
    }
    state_->state_db = database::StateDatabase::open(dir_.path() / "state.db");
    state_->cost_tracker = std::make_shared<costs::CostTracker>(std::nullopt);
    // 45 days on record, kept unordered as the ledger keeps them
    for (int day = 45; day >= 1; --day) {
      // Days 1 to 31 fall in January and the rest in February: day 31 is 2026-01-31 and day 45 is
      // 2026-02-14.
      const std::string date = fmt::format("2026-{:02}-{:02}", day <= 31 ? 1 : 2, day <= 31 ? day : day - 31);
      state_->cost_tracker->daily[date] = costs::DailyCost{date, 0.5, {{"anthropic", 0.5}}, 100};
    }
    costs::CostEntry e;
    e.id = "e1";
    e.provider = "anthropic";
    e.model = "m";
    e.cost_usd = 1.25;
    // The single entry is what entry_count reports as 1; the 45 daily totals are not counted
    // there.
    state_->cost_tracker->entries.push_back(e);
  }
  // Returns the value by copy, because callers pass the handler's temporary response, which is
  // gone after the statement.
  json::Value data(const protocol::WsResponse& r) {
    EXPECT_TRUE(r.get_if<protocol::DataData>()) << protocol::response_variant_name(r.kind);
    return r.get_if<protocol::DataData>()->data;
  }

  testkit::TempDir dir_{"corvanta-diagnostics"};
  std::shared_ptr<DaemonState> state_ = std::make_shared<DaemonState>();
};

TEST_F(Diagnostics, SnapshotCountsTheProjectsSessions) {
  // An unknown project is a count of zero, not an error.
  const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {{std::nullopt, 3}, {"/p", 2}, {"/none", 0}};
  for (const auto& [project, count] : cases) {
    const json::Value d = data(handle_get_diagnostics(*state_, project));
    EXPECT_EQ(d.find("session_count")->as_u64(), count);
    // project_id is present in every snapshot and is null when no project was asked for.
    EXPECT_EQ(d.find("project_id")->is_null(), !project);
    // The cost part is not narrowed to the project: even /none, which has no sessions, reports the
    // one entry.
    EXPECT_EQ(d.find("cost_snapshot")->find("entry_count")->as_u64(), 1u);
    EXPECT_TRUE(d.find("generated_at")->as_string().ends_with("+00:00"));
    // members in ascending byte order
    std::vector<std::string> names;
    for (const auto& m : d.as_object()) names.push_back(m.name);
    EXPECT_THAT(names, ::testing::ElementsAre("cost_snapshot", "generated_at", "project_id", "session_count"));
  }
}

TEST_F(Diagnostics, ExportIsPrettyJsonOnly) {
  const auto r = handle_export_diagnostics(*state_, "json");
  const auto* c = r.get_if<protocol::ContentFormatData>();
  ASSERT_TRUE(c) << protocol::response_variant_name(r.kind);
  EXPECT_EQ(c->format, "json");
  // Pretty output is told by the line break and two spaces ahead of the first member.
  EXPECT_TRUE(c->content.starts_with("{\n  \"cost_summary\": {"));
  const json::Value doc = json::parse(c->content).value();
  EXPECT_EQ(doc.find("session_count")->as_u64(), 3u);
  // The format name must match exactly: capitals and an empty name are refused like an unknown
  // one, and the message repeats the name as given.
  for (const char* format : {"JSON", "csv", ""}) {
    const auto refused = handle_export_diagnostics(*state_, format);
    const auto* e = refused.get_if<protocol::ErrorData>();
    ASSERT_TRUE(e) << format;
    EXPECT_EQ(e->code, 400u);
    EXPECT_EQ(e->message, fmt::format("Unsupported diagnostics export format: {}", format));
  }
}

TEST_F(Diagnostics, ARatingIsReplacedAndKeptAsGiven) {
  // The second rating overwrites the first under the same key, and -3 shows that the number is
  // neither clamped nor refused.
  for (const int rating : {5, -3}) {
    const auto r = handle_rate_response(*state_, {"s-1", "m-7", rating});
    ASSERT_TRUE(r.get_if<protocol::SuccessData>());
  }
  // The key joins both ids after "rating:", so a rating is found again only with the same pair.
  const auto stored = state_->state_db->get_setting("rating:s-1:m-7");
  ASSERT_TRUE(stored);
  const json::Value v = json::parse(*stored).value();
  EXPECT_EQ(v.as_object()[0].name, "rated_at");
  EXPECT_TRUE(v.find("rated_at")->as_string().ends_with("+00:00"));
  EXPECT_EQ(v.find("rating")->as_i64(), -3);
}

TEST_F(Diagnostics, AgentPerformanceKeepsTheLast30DaysOldestFirst) {
  const json::Value d = data(handle_get_agent_performance(*state_, "p1"));
  EXPECT_EQ(d.find("period_days")->as_u64(), 30u);
  EXPECT_EQ(d.find("project_id")->as_string(), "p1");
  const auto& days = d.find("aggregates")->as_array();
  ASSERT_EQ(days.size(), 30u);
  // Of the 45 days the oldest 15 are dropped, leaving day 16 (2026-01-16) to day 45 (2026-02-14).
  // The ledger is unordered, so the handler has to sort before it cuts.
  EXPECT_EQ(days.front().find("date")->as_string(), "2026-01-16");
  EXPECT_EQ(days.back().find("date")->as_string(), "2026-02-14");
}

TEST_F(Diagnostics, QualityScoresAndModelPerformanceTable) {
  // The whole text is compared, which fixes the member order too. The score is null rather than 0
  // when nothing was rated.
  EXPECT_EQ(json::to_string(data(handle_get_quality_scores("p1"))),
            R"({"negative":0,"note":"Quality scores are aggregated client-side from individual ratings","positive":0,)"
            R"("prefix_used":"rating:p1:","project_id":"p1","score":null,"total_rated":0})");
  // Without a project the prefix ends after "rating:", with no empty part and second colon.
  EXPECT_EQ(data(handle_get_quality_scores(std::nullopt)).find("prefix_used")->as_string(), "rating:");
  const json::Value m = data(handle_get_model_performance(*state_));
  EXPECT_EQ(m.find("summary")->find("entry_count")->as_u64(), 1u);
  EXPECT_TRUE(m.find("generated_at")->is_string());
}

}  // namespace
}  // namespace corvanta::daemon::handlers::diagnostics
