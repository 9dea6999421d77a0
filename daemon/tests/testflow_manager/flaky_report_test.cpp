#include <gtest/gtest.h>

#include "testflow_manager/testflow_manager.h"

namespace corvanta::daemon::testflow_manager {
namespace {

using persistence::testflow_store::TestCaseResult;
using persistence::testflow_store::TestCaseStatus;

TEST(FlakyReport, NeedsFiveOutcomesOfBothKindsAndGradesThePassRate) {
  struct Case {
    std::vector<bool> outcomes;
    std::optional<std::string> severity;  // none: not reported
    double rate = 0;
  };
  const Case cases[] = {
      {{true, true, false, true}, std::nullopt},         {{true, true, false, true, true}, "low", 0.8},
      {{true, false, true, true, false}, "medium", 0.6}, {{true, false, false, false, true}, "high", 0.4},
      {{true, true, true, true, true}, std::nullopt},    {{false, false, false, false, false}, std::nullopt},
  };
  for (const Case& c : cases) {
    RunTables tables;
    for (bool passed : c.outcomes) {
      record_outcomes(tables, {TestCaseResult{"t", "s", passed ? TestCaseStatus::Passed : TestCaseStatus::Failed,
                                              std::nullopt, std::nullopt, std::nullopt, std::nullopt}});
    }
    const auto report = flaky_report(tables.history);
    if (!c.severity) {
      EXPECT_TRUE(report.empty());
      continue;
    }
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0].severity, *c.severity);
    EXPECT_DOUBLE_EQ(report[0].pass_rate, c.rate);
    EXPECT_EQ(report[0].suite, "s");
  }
}

TEST(FlakyReport, KeepsTheNewestOutcomesOfEachTestUnderSuiteAndName) {
  RunTables tables;
  tables.history_limit = 3;
  for (int i = 0; i < 5; ++i) {
    record_outcomes(
        tables, {TestCaseResult{"a", std::nullopt, TestCaseStatus::Passed, {}, {}, {}, {}},
                 TestCaseResult{"a", "m", i < 2 ? TestCaseStatus::Passed : TestCaseStatus::Failed, {}, {}, {}, {}}});
  }
  ASSERT_EQ(tables.history.size(), 2u);
  ASSERT_EQ(tables.history["m::a"].size(), 3u);
  for (const auto& o : tables.history["m::a"]) EXPECT_FALSE(o.passed);
  EXPECT_EQ(tables.history["a"].size(), 3u);
}

TEST(RunSummary, ReadsAsOneLine) {
  persistence::testflow_store::FlowRunSummary s;
  s.total_tests = 12;
  s.passed_tests = 12;
  EXPECT_EQ(format_run_summary("passed", s, 5321), "passed \u2014 12 total, 12 passed, 0 failed (5321ms)");
}

}  // namespace
}  // namespace corvanta::daemon::testflow_manager
