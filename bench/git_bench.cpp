// ListChangedFiles on a repository with 5,000 changed files (2,000 staged,
// 2,000 unstaged, 1,000 untracked) against its baseline in the same
// process: the same five git commands, with the same guarded arguments and
// -z, run alone, their output unread.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corvanta/agent/autopilot_git/autopilot_git.h"
#include "corvanta/git_runner/git_runner.h"
#include "corvanta/process/command.h"
#include "corvanta/testkit/temp.h"
#include "handlers/git/git.h"

namespace {

namespace fs = std::filesystem;
namespace git = corvanta::daemon::handlers::git;
namespace process = corvanta::process;
using corvanta::testkit::TempDir;

void run_git(const fs::path& dir, std::vector<std::string> args) {
  process::Command cmd{"git", std::move(args)};
  cmd.cwd = dir;
  if (!process::run(cmd).status.success()) throw std::runtime_error("git failed");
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

void BM_FiveGitCommandsAlone(benchmark::State& state) {
  const fs::path& p = repository().dir.path();
  const std::vector<std::vector<std::string>> steps = {{"diff", "--cached", "--name-status", "-z"},
                                                       {"diff", "--cached", "--numstat", "-z"},
                                                       {"diff", "--name-status", "-z"},
                                                       {"diff", "--numstat", "-z"},
                                                       {"ls-files", "--others", "--exclude-standard", "-z"}};
  for (auto _ : state)
    for (const auto& s : steps) {
      process::Command cmd = corvanta::git_runner::git_command(p, s, corvanta::git_runner::GitUse::read);
      benchmark::DoNotOptimize(process::run(cmd));
    }
}
BENCHMARK(BM_FiveGitCommandsAlone)->Unit(benchmark::kMillisecond);

}  // namespace
