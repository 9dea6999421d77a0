// ListChangedFiles on a repository with 5,000 changed files (2,000 staged,
// 2,000 unstaged, 1,000 untracked) against its baseline in the same
// process: the runner's status and line counts, run alone, their output
// unread. Then ListChangedFiles and GetFileDiff on a repository of 20,000
// files with 340 changes, in a project the user trusts and in one not
// trusted, each against plain git giving the same answer
// (`git status --porcelain=v2 -uall`, `git diff -- file`): the counter
// vs_plain is the request's time over plain git's, measured in turn. Run it
// pinned to two cores (taskset -c 0,1) to see what a small machine sees.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvanta/agent/autopilot_git/autopilot_git.h"
#include "corvanta/git_runner/git_runner.h"
#include "corvanta/process/command.h"
#include "corvanta/testkit/plain_git.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/project_registry/project_registry.h"
#include "corvanta/runtime/rw_lock.h"
#include "handlers/git/git.h"
#include "handlers/git/trust.h"
#include "state/daemon_state.h"

namespace {

namespace fs = std::filesystem;
namespace git = corvanta::daemon::handlers::git;
namespace process = corvanta::process;
using corvanta::testkit::TempDir;

void run_git(const fs::path& dir, std::vector<std::string> args) {
  if (!corvanta::testkit::plain_git(dir, std::move(args)).status.success()) throw std::runtime_error("git failed");
}

struct Repository {
  TempDir dir;
  Repository() {
    const fs::path& p = dir.path();
    run_git(p, {"init", "-q", "-b", "main"});
    run_git(p, {"config", "user.name", "Bench"});
    run_git(p, {"config", "user.email", "bench@example.com"});
    for (int i = 0; i < 4000; ++i) std::ofstream(p / fmt::format("f{}.txt", i)) << "one\ntwo\n";
    run_git(p, {"add", "-A"});
    run_git(p, {"commit", "-q", "-m", "base"});
    for (int i = 0; i < 4000; ++i) std::ofstream(p / fmt::format("f{}.txt", i)) << "one\nthree\nfour\n";
    std::vector<std::string> staged{"add", "--"};
    for (int i = 0; i < 2000; ++i) staged.push_back(fmt::format("f{}.txt", i));
    run_git(p, std::move(staged));
    for (int i = 0; i < 1000; ++i) std::ofstream(p / fmt::format("u{}.txt", i)) << "new\n";
  }
};

Repository& repository() {
  static Repository r;
  return r;
}

void BM_ListChangedFiles(benchmark::State& state) {
  const git::GitContext ctx;
  const corvanta::protocol::ProjectPathData data{repository().dir.path().string()};
  for (auto _ : state) benchmark::DoNotOptimize(git::handle_list_changed_files(ctx, data));
}
BENCHMARK(BM_ListChangedFiles)->Unit(benchmark::kMillisecond);

void BM_TheRunnersGitsAlone(benchmark::State& state) {
  const fs::path& p = repository().dir.path();
  const std::vector<std::vector<std::string>> steps = {{"status", "--porcelain=v2", "-z", "--untracked-files=all"},
                                                       {"diff", "--cached", "--numstat", "-z"},
                                                       {"diff", "--numstat", "-z"}};
  const auto repo = corvanta::git_runner::Repository::open(p);
  for (auto _ : state)
    for (const auto& s : steps) benchmark::DoNotOptimize(repo->git(s));
}
BENCHMARK(BM_TheRunnersGitsAlone)->Unit(benchmark::kMillisecond);

// 20,000 files committed; 340 changes: 240 changed (100 of them staged),
// 100 untracked.
struct LargeRepository {
  TempDir dir;
  std::shared_ptr<corvanta::daemon::DaemonState> state = std::make_shared<corvanta::daemon::DaemonState>();
  LargeRepository() {
    const fs::path& p = dir.path();
    run_git(p, {"init", "-q", "-b", "main"});
    run_git(p, {"config", "user.name", "Bench"});
    run_git(p, {"config", "user.email", "bench@example.com"});
    for (int i = 0; i < 20000; ++i) {
      const fs::path f = p / fmt::format("d{}", i / 500) / fmt::format("f{}.txt", i);
      if (i % 500 == 0) fs::create_directories(f.parent_path());
      std::ofstream(f) << "one\ntwo\nthree " << i << "\n";
    }
    run_git(p, {"add", "-A"});
    run_git(p, {"commit", "-q", "-m", "base"});
    std::vector<std::string> staged{"add", "--"};
    for (int i = 0; i < 240; ++i) {
      const std::string name = fmt::format("d{}/f{}.txt", i * 7 / 500, i * 7);
      std::ofstream(p / name) << "one\nchanged\nthree " << i << "\n";
      if (i < 100) staged.push_back(name);
    }
    run_git(p, std::move(staged));
    for (int i = 0; i < 100; ++i) std::ofstream(p / fmt::format("new{}.txt", i)) << "new\n";
    // the project as the registry keeps it, trusted
    corvanta::project_registry::ProjectRegistry registry;
    corvanta::project_registry::ProjectMetadata m;
    m.path = p.string();
    m.git_trusted = true;
    m.id = m.name = std::string(1, 'p');
    registry.projects.emplace(m.id, std::move(m));
    state->project_registry =
        std::make_shared<corvanta::runtime::RwLock<corvanta::project_registry::ProjectRegistry>>(std::move(registry));
  }
};

LargeRepository& large() {
  static LargeRepository r;
  return r;
}

double seconds_of(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The request, then plain git in the same folder; the iteration's time is
// the request's, vs_plain the ratio of the two.
void against_plain(benchmark::State& state, const std::function<void()>& request, std::vector<std::string> plain) {
  process::Command cmd{"git", std::move(plain)};
  cmd.cwd = large().dir.path();
  cmd.env.set("GIT_OPTIONAL_LOCKS", "0");
  request();  // what the runner keeps is read once, before timing
  double mine = 0, theirs = 0;
  for (auto _ : state) {
    const double t = seconds_of(request);
    mine += t;
    state.SetIterationTime(t);
    theirs += seconds_of([&] { benchmark::DoNotOptimize(corvanta::testkit::run_plain(cmd)); });
  }
  state.counters["vs_plain"] = theirs > 0 ? mine / theirs : 0;
}

// The project's trust as the daemon's registry tells it.
void trust(bool trusted) {
  corvanta::git_runner::set_trust_source([trusted](const fs::path& folder) {
    return trusted ? git::trust_answer(large().state.get(), folder) : corvanta::git_runner::TrustAnswer{};
  });
}

void BM_ListChangedFilesVsGitStatus(benchmark::State& state, bool trusted) {
  git::GitContext ctx;
  trust(trusted);
  const corvanta::protocol::ProjectPathData data{large().dir.path().string()};
  against_plain(state,
                [&] {
                  // one request: its repository opened once, as the router does
                  corvanta::git_runner::PlaceScope scope(corvanta::git_runner::Reach::window);
                  benchmark::DoNotOptimize(git::handle_list_changed_files(ctx, data));
                },
                {"status", "--porcelain=v2", "-uall"});
}
BENCHMARK_CAPTURE(BM_ListChangedFilesVsGitStatus, trusted, true)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListChangedFilesVsGitStatus, untrusted, false)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_GetFileDiffVsGitDiff(benchmark::State& state, bool trusted) {
  git::GitContext ctx;
  trust(trusted);
  const std::string file = "d0/f49.txt";
  against_plain(state,
                [&] {
                  corvanta::git_runner::PlaceScope scope(corvanta::git_runner::Reach::window);
                  benchmark::DoNotOptimize(git::handle_get_file_diff(
                      ctx, corvanta::protocol::GetFileDiffData{large().dir.path().string(), file, false}));
                },
                {"diff", "--", file});
}
BENCHMARK_CAPTURE(BM_GetFileDiffVsGitDiff, trusted, true)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GetFileDiffVsGitDiff, untrusted, false)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
