// ListPlans over every registered project: 50 projects of 50 plans each,
// through the daemon's plan handler, answer record built. Baseline, in the
// same process: reading the same plan files whole without parsing them
// (the file system's share of the request).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "corvanta/plans/plans.h"
#include "corvanta/project_registry/project_registry.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/projects.h"
#include "corvanta/runtime/rw_lock.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/text/utf8.h"
#include "handlers/plans/plans.h"
#include "state/daemon_state.h"

namespace {

namespace fs = std::filesystem;
using namespace corvanta;

constexpr int kProjects = 50;
constexpr int kPlansEach = 50;

struct Registered {
  std::vector<std::unique_ptr<testkit::TempDir>> folders;
  std::shared_ptr<daemon::DaemonState> state = std::make_shared<daemon::DaemonState>();
  Registered() {
    project_registry::ProjectRegistry registry;
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    for (int p = 0; p < kProjects; ++p) {
      folders.push_back(std::make_unique<testkit::TempDir>("corvanta-bench"));
      project_registry::ProjectMetadata m;
      m.id = "project-" + std::to_string(p);
      m.name = m.id;
      m.path = folders.back()->path().string();
      m.created_at = now;
      m.last_opened = now - std::chrono::minutes(p);
      registry.projects.emplace(m.id, m);
      for (int i = 0; i < kPlansEach; ++i) {
        plans::Plan plan;
        plan.id = "plan-" + std::to_string(i);
        plan.name = "Plan " + std::to_string(i);
        plan.plan_type = static_cast<plans::PlanType>(i % 4);
        plan.content = std::string(2000, 'p');
        plans::save_plan(m.path, plan);
      }
    }
    state->project_registry = std::make_shared<runtime::RwLock<project_registry::ProjectRegistry>>(std::move(registry));
  }
};

Registered& registered() {
  static Registered r;
  return r;
}

void BM_ListPlansAllProjects50x50(benchmark::State& state) {
  daemon::DaemonState& s = *registered().state;
  std::size_t count = 0;
  for (auto _ : state) {
    auto answer = daemon::handlers::plans::handle_list_plans(s, protocol::ProjectIdData{});
    count = protocol::record_of<protocol::ResponseKind::PlanList>(answer)->plans.size();
    benchmark::DoNotOptimize(answer);
  }
  if (count != kProjects * kPlansEach) state.SkipWithError("not every plan was listed");
}
BENCHMARK(BM_ListPlansAllProjects50x50)->Unit(benchmark::kMillisecond);

void BM_ReadPlanFiles50x50Baseline(benchmark::State& state) {
  const auto& folders = registered().folders;
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& folder : folders)
      for (const auto& e : fs::recursive_directory_iterator(folder->path() / ".corvanta" / "plans"))
        if (e.is_regular_file()) bytes += text::read_utf8_file(e.path()).size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReadPlanFiles50x50Baseline)->Unit(benchmark::kMillisecond);

}  // namespace
