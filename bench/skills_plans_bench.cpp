// search_skills over a folder of 500 skills and list_plans over 200 plans.
// Baselines, in the same process: reading the same files whole without
// parsing or scoring (the file system's share of each call).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "corvanta/agent/skills/store.h"
#include "corvanta/plans/plans.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/text/utf8.h"

namespace {

namespace fs = std::filesystem;
using namespace corvanta;

// Fills one temporary project with 500 skills and another with 200 plans, then times the library's
// search and listing over them beside a plain read of the same folders. Each fixture is a
// function-local static, built by the first benchmark that asks for it and then shared, so a
// benchmark and its baseline see the same files. The accessors are called before the timed loops,
// which keeps the making of the files out of the results.
struct Skills {
  testkit::TempDir project{"corvanta-bench"};
  // Members are initialised in declaration order, so project must stay above dir, which is made
  // from its path.
  fs::path dir = agent::skills::store::skills_dir(project.path());
  Skills() {
    for (int i = 0; i < 500; ++i) {
      agent::skills::store::Skill s;
      s.name = "skill-" + std::to_string(i);
      s.description = "Procedure number " + std::to_string(i) + " for deploying and testing";
      // Skills 3, 10, 17 and so on get the pattern "deploy 3", the very text BM_SearchSkills500
      // asks for: 71 of the 500. The pattern "release" is in all of them.
      s.trigger_patterns = {"deploy " + std::to_string(i % 7), "release"};
      s.tools_used = {"shell", "git"};
      s.created_at = s.updated_at = "1767225600";
      s.success_count = static_cast<std::uint32_t>(i % 5);
      s.fail_count = static_cast<std::uint32_t>(i % 3);
      s.body = std::string(1500, 'x') + " migrate the database " + std::to_string(i);
      agent::skills::store::create_skill(dir, s);
    }
  }
};

struct Plans {
  testkit::TempDir project{"corvanta-bench"};
  Plans() {
    for (int i = 0; i < 200; ++i) {
      plans::Plan p;
      p.id = "plan-" + std::to_string(i);
      p.name = "Plan " + std::to_string(i);
      p.plan_type = static_cast<plans::PlanType>(i % 4);
      p.content = std::string(4000, 'p');
      p.diagrams = {{"flow", "flowchart", "graph TD\nA-->B", std::nullopt}};
      plans::save_plan(project.path(), p);
    }
  }
};

Skills& skills() {
  static Skills s;
  return s;
}
Plans& plans_fixture() {
  static Plans p;
  return p;
}

void BM_SearchSkills500(benchmark::State& state) {
  const fs::path& dir = skills().dir;
  for (auto _ : state) benchmark::DoNotOptimize(agent::skills::store::search_skills(dir, "deploy 3"));
}
BENCHMARK(BM_SearchSkills500)->Unit(benchmark::kMillisecond);

void BM_ReadSkillFiles500Baseline(benchmark::State& state) {
  const fs::path& dir = skills().dir;
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& e : fs::directory_iterator(dir)) bytes += text::read_utf8_file(e.path()).size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReadSkillFiles500Baseline)->Unit(benchmark::kMillisecond);

void BM_ListPlans200(benchmark::State& state) {
  const fs::path& project = plans_fixture().project.path();
  for (auto _ : state) benchmark::DoNotOptimize(plans::list_plans(project));
}
BENCHMARK(BM_ListPlans200)->Unit(benchmark::kMillisecond);

void BM_ReadPlanFiles200Baseline(benchmark::State& state) {
  // Must name the folder save_plan writes to, since the iterator below throws if it does not
  // exist.
  const fs::path root = plans_fixture().project / ".corvanta" / "plans";
  for (auto _ : state) {
    std::size_t bytes = 0;
    // Walks subfolders too and skips the directory entries, so files count at whatever depth
    // save_plan put them.
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) bytes += text::read_utf8_file(e.path()).size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReadPlanFiles200Baseline)->Unit(benchmark::kMillisecond);

}  // namespace
