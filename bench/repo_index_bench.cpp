// The repository index and the repository map over real trees: the
// machine's Python standard library and a generated tree of 20,000 source
// files in four languages. Figures are files per second.
// Baselines, in the same process: the same walk reading every file and
// doing nothing else (what an index run cannot go below), and for the map a
// cold build (every file read and parsed) against the warm one (unchanged
// files come from the cache, so only the walk and the scoring remain).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "corvanta/context/repo_map.h"
#include "corvanta/files/files.h"
#include "corvanta/log/log.h"
#include "corvanta/project_registry/project_registry.h"
#include "corvanta/protocol/repo_index.h"
#include "corvanta/runtime/rw_lock.h"
#include "corvanta/testkit/temp.h"
#include "repo_indexer/repo_index.h"
#include "repo_indexer/system.h"
#include "state/daemon_state.h"

namespace {

namespace fs = std::filesystem;
namespace ri = corvanta::daemon::repo_indexer;
namespace rm = corvanta::context::repo_map;

constexpr int kGeneratedFiles = 20000;

std::string source(int i, int lang) {
  const std::string n = std::to_string(i);
  std::string out;
  switch (lang) {
    case 0:
      out =
          "use crate::model::Item" + n + ";\nuse std::io;\n\npub struct Item" + n + " {\n    id: u64,\n}\n\nimpl Item" +
          n + " {\n    pub fn new(id: u64) -> Self {\n        Self { id }\n    }\n    pub fn load_" + n +
          "(&self, path: &str) -> io::Result<()> {\n        Ok(())\n    }\n}\n\npub const MAX_" + n + ": usize = 10;\n";
      break;
    case 1:
      out = "import { Item" + n + " } from './model';\nimport React from 'react';\n\nexport class Store" + n +
            " {\n  async load(id: string): Promise<Item" + n +
            "> {\n    return fetch(id);\n  }\n}\n\nexport const handler" + n +
            " = (a: number) => a + 1;\nexport function render" + n + "(x: number): string {\n  return String(x);\n}\n";
      break;
    case 2:
      out = "import os\nfrom model import Item" + n + "\n\nclass Repo" + n +
            "(Base):\n    def save(self) -> None:\n        pass\n\n"
            "    def load(self, key):\n        return key\n\ndef main_" +
            n + "():\n    Repo" + n + "().save()\n";
      break;
    default:
      out = "package p\n\nimport (\n\t\"fmt\"\n\t\"os\"\n)\n\ntype Server" + n +
            " struct {\n\tport int\n}\n\nfunc (s *Server" + n + ") Start() error {\n\treturn nil\n}\n\nconst Max" + n +
            " int = 10\n";
  }
  for (int k = 0; k < 12; ++k) out += "// filler line " + std::to_string(k) + " to give the file a usual length\n";
  return out;
}

// Written once per process: 100 folders of 200 files.
const fs::path& generated_tree() {
  static corvanta::testkit::TempDir dir{"corvanta-bench-tree"};
  static const bool made = [] {
    static constexpr const char* ext[] = {".rs", ".ts", ".py", ".go"};
    for (int i = 0; i < kGeneratedFiles; ++i) {
      const fs::path folder = dir.path() / ("pkg" + std::to_string(i / 200)) / ("sub" + std::to_string(i % 3));
      fs::create_directories(folder);
      std::ofstream(folder / ("file" + std::to_string(i) + ext[i % 4])) << source(i, i % 4);
    }
    return true;
  }();
  (void)made;
  return dir.path();
}

std::string tree(int which) { return which == 0 ? std::string("/usr/lib/python3.11") : generated_tree().string(); }

void BM_IndexRepository(benchmark::State& state) {
  static const bool quiet = (corvanta::log::init("warn"), true);  // one info line per run otherwise
  (void)quiet;
  const std::string root = tree(static_cast<int>(state.range(0)));
  corvanta::daemon::DaemonState daemon;
  daemon.repo_index_table = std::make_shared<ri::RepoIndexTable>();
  // only a registered project's folder is indexed
  corvanta::project_registry::ProjectRegistry registry;
  const std::string id = corvanta::project_registry::register_project(registry, root).id;
  daemon.project_registry =
      std::make_shared<corvanta::runtime::RwLock<corvanta::project_registry::ProjectRegistry>>(std::move(registry));
  std::size_t files = 0;
  for (auto _ : state) {
    const auto r = ri::handle_index_repository(daemon, {id, root});
    const auto* d = r.get_if<corvanta::protocol::RepoIndexedData>();
    if (d == nullptr)
      state.SkipWithError("indexing failed");
    else
      files = d->total_files;
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["files_per_second"] = benchmark::Counter(
      static_cast<double>(files) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IndexRepository)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the walk and a read of every file, nothing else.
void BM_WalkAndReadOnly(benchmark::State& state) {
  const std::string root = tree(static_cast<int>(state.range(0)));
  std::size_t files = 0;
  for (auto _ : state) {
    std::vector<ri::WalkedFile> walked;
    ri::scan_directory(root, walked);
    std::size_t bytes = 0;
    for (const auto& f : walked) {
      try {
        bytes += corvanta::files::read_regular(f.path, ri::kMaxIndexedFileBytes).size();
      } catch (const std::exception&) {
      }
    }
    benchmark::DoNotOptimize(bytes);
    files = walked.size();
  }
  state.counters["files_per_second"] = benchmark::Counter(
      static_cast<double>(files) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WalkAndReadOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One source file holding a single line of 300,000 spaces after a short
// head: "fn a() -> x" (Arg 0), on which RUST_FN tries every split of the
// run until its match limit stops it, against the baseline "// a" (Arg 1),
// a line of the same length that no pattern backtracks on. Figures are the
// time of one index run of the file.
void BM_IndexLongBlankLine(benchmark::State& state) {
  static const bool quiet = (corvanta::log::init("error"), true);  // the limit's warning per run otherwise
  (void)quiet;
  corvanta::testkit::TempDir dir{"corvanta-bench-blank"};
  const std::string head = state.range(0) == 0 ? "fn a() -> x" : "// a";
  std::ofstream(dir.path() / "lib.rs") << "fn before() {}\n"
                                       << head << std::string(300'000, ' ') << "\nfn after() {}\n";
  std::size_t symbols = 0;
  for (auto _ : state) symbols = ri::index_project(dir.path().string()).symbols.size();
  state.counters["symbols"] = static_cast<double>(symbols);
}
BENCHMARK(BM_IndexLongBlankLine)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A message whose words hit some files of the tree.
constexpr const char* kMessage = "please fix the load handler of Store12 and the Server7 start";

void BM_RepoMapWarm(benchmark::State& state) {
  const std::string root = tree(1);
  rm::RepoMapRegistry registry;
  rm::build_repo_map(registry, root, kMessage);  // fills the cache
  for (auto _ : state) benchmark::DoNotOptimize(rm::build_repo_map(registry, root, kMessage));
  state.counters["files_per_second"] = benchmark::Counter(
      static_cast<double>(kGeneratedFiles) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RepoMapWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: a cold build, every file read and parsed.
void BM_RepoMapCold(benchmark::State& state) {
  const std::string root = tree(1);
  for (auto _ : state) {
    rm::RepoMapRegistry registry;
    benchmark::DoNotOptimize(rm::build_repo_map(registry, root, kMessage));
  }
  state.counters["files_per_second"] = benchmark::Counter(
      static_cast<double>(kGeneratedFiles) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RepoMapCold)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
