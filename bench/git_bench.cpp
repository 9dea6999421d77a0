// ListChangedFiles on a repository with 5,000 changed files (2,000 staged,
// 2,000 unstaged, 1,000 untracked) against its baseline in the same
// process: the runner's status and line counts, run alone, their output
// unread. Then ListChangedFiles and GetFileDiff on repositories of 20,000
// files in 200 folders with 300 changes (260 modified, 20 staged, 20
// untracked), spread over the 200 folders or clustered in 30, in a project
// the user trusts and in one not trusted, each against plain git giving the
// same answer (`git status --porcelain=v2 -z --untracked-files=all`,
// `git diff -- file`), and once more right after the user's own git
// rewrote the index. The request and plain git run in turn, 10 times each;
// the counters are their medians (p50_ms, plain_p50_ms) and vs_plain the
// one over the other. Run it pinned to two cores that nothing else uses
// (taskset -c 6,7) to see what a small machine sees.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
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

// 20,000 files committed in 200 folders of 100; 300 changes in
// `folders` of them: 260 modified, 20 staged, 20 untracked.
struct LargeRepository {
  TempDir dir;
  std::string diffed;  // a modified file
  std::shared_ptr<corvanta::daemon::DaemonState> state = std::make_shared<corvanta::daemon::DaemonState>();
  explicit LargeRepository(int folders) {
    const fs::path& p = dir.path();
    run_git(p, {"init", "-q", "-b", "main"});
    run_git(p, {"config", "user.name", "Bench"});
    run_git(p, {"config", "user.email", "bench@example.com"});
    for (int d = 0; d < 200; ++d) {
      fs::create_directories(p / fmt::format("d{}", d));
      for (int f = 0; f < 100; ++f)
        std::ofstream(p / fmt::format("d{}/f{}.txt", d, f)) << "one\ntwo\nthree " << f << "\n";
    }
    run_git(p, {"add", "-A"});
    run_git(p, {"commit", "-q", "-m", "base"});
    std::vector<std::string> staged{"add", "--"};
    for (int k = 0; k < 300; ++k) {
      const std::string folder = fmt::format("d{}", k % folders * (200 / folders));
      const std::string name = fmt::format("{}/f{}.txt", folder, k / folders);
      if (k < 280) std::ofstream(p / name) << "one\nchanged\nthree " << k << "\n";
      if (k >= 260 && k < 280) staged.push_back(name);
      if (k >= 280) std::ofstream(p / fmt::format("{}/new{}.txt", folder, k)) << "new\n";
    }
    diffed = fmt::format("d0/f0.txt");
    run_git(p, std::move(staged));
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

LargeRepository& spread() {
  static LargeRepository r(200);
  return r;
}
LargeRepository& clustered() {
  static LargeRepository r(30);
  return r;
}

double seconds_of(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// What the user's own git does to the index between two requests: a file
// touched, then `git status` in a terminal rewrites the index.
void users_git(const fs::path& repo) {
  const fs::path touched = repo / "d199" / "f99.txt";
  fs::last_write_time(touched, fs::last_write_time(touched) + std::chrono::seconds(1));
  run_git(repo, {"status", "--porcelain"});
}

// The request, then plain git in the same folder, 10 times each in turn
// (after the user's own git each time when `after_users_git`); the
// iteration's time is the request's.
void against_plain(benchmark::State& state, const LargeRepository& repo, const std::function<void()>& request,
                   std::vector<std::string> plain, bool after_users_git) {
  process::Command cmd{"git", std::move(plain)};
  cmd.cwd = repo.dir.path();
  cmd.env.set("GIT_OPTIONAL_LOCKS", "0");
  request();  // what the runner keeps is read once, before timing
  std::vector<double> mine, theirs;
  for (auto _ : state) {
    if (after_users_git) users_git(repo.dir.path());
    const double t = seconds_of(request);
    mine.push_back(t);
    state.SetIterationTime(t);
    if (after_users_git) users_git(repo.dir.path());
    theirs.push_back(seconds_of([&] { benchmark::DoNotOptimize(corvanta::testkit::run_plain(cmd)); }));
  }
  const double m = median(mine), p = median(theirs);
  state.counters["p50_ms"] = m * 1000;
  state.counters["plain_p50_ms"] = p * 1000;
  state.counters["vs_plain"] = p > 0 ? m / p : 0;
}

// The project's trust as the daemon's registry tells it.
void trust(const LargeRepository& repo, bool trusted) {
  const auto* r = &repo;
  corvanta::git_runner::set_trust_source([trusted, r](const fs::path& folder) {
    return trusted ? git::trust_answer(r->state.get(), folder) : corvanta::git_runner::TrustAnswer{};
  });
}

enum class Layout { spread, clustered, after_users_git };
LargeRepository& of(Layout l) { return l == Layout::clustered ? clustered() : spread(); }

void BM_ListChangedFilesVsGitStatus(benchmark::State& state, bool trusted, Layout layout) {
  git::GitContext ctx;
  LargeRepository& repo = of(layout);
  trust(repo, trusted);
  const corvanta::protocol::ProjectPathData data{repo.dir.path().string()};
  against_plain(
      state, repo,
      [&] {
        // one request: its repository opened once, as the router does
        corvanta::git_runner::PlaceScope scope(corvanta::git_runner::Reach::window);
        benchmark::DoNotOptimize(git::handle_list_changed_files(ctx, data));
      },
      {"status", "--porcelain=v2", "-z", "--untracked-files=all"}, layout == Layout::after_users_git);
}

void BM_GetFileDiffVsGitDiff(benchmark::State& state, bool trusted, Layout layout) {
  git::GitContext ctx;
  LargeRepository& repo = of(layout);
  trust(repo, trusted);
  const std::string file = repo.diffed;
  against_plain(
      state, repo,
      [&] {
        corvanta::git_runner::PlaceScope scope(corvanta::git_runner::Reach::window);
        benchmark::DoNotOptimize(
            git::handle_get_file_diff(ctx, corvanta::protocol::GetFileDiffData{repo.dir.path().string(), file, false}));
      },
      {"diff", "--", file}, layout == Layout::after_users_git);
}

#define GIT_BENCH(name)                                                                                             \
  BENCHMARK_CAPTURE(name, trusted_spread, true, Layout::spread)->UseManualTime()->Iterations(10);                   \
  BENCHMARK_CAPTURE(name, trusted_clustered, true, Layout::clustered)->UseManualTime()->Iterations(10);             \
  BENCHMARK_CAPTURE(name, trusted_after_users_git, true, Layout::after_users_git)->UseManualTime()->Iterations(10); \
  BENCHMARK_CAPTURE(name, untrusted_spread, false, Layout::spread)->UseManualTime()->Iterations(10);                \
  BENCHMARK_CAPTURE(name, untrusted_clustered, false, Layout::clustered)->UseManualTime()->Iterations(10);          \
  BENCHMARK_CAPTURE(name, untrusted_after_users_git, false, Layout::after_users_git)->UseManualTime()->Iterations(10)
GIT_BENCH(BM_ListChangedFilesVsGitStatus);
GIT_BENCH(BM_GetFileDiffVsGitDiff);

}  // namespace
