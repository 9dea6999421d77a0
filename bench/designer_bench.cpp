// Listing a project of 1,000 designs (the page designer keeps no index:
// every listing reads and parses every design.json). The baseline, run in
// the same process, reads the same 1,000 files whole without parsing them;
// the ratio tells what parsing, the summaries and the sort add.

#include <benchmark/benchmark.h>

#include "corvanta/files/files.h"
#include "corvanta/testkit/temp.h"
#include "designer/designer.h"

namespace {

namespace fs = std::filesystem;
namespace designer = corvanta::desktop::designer;

struct Project {
  corvanta::testkit::TempDir dir{"designer-bench"};
  std::vector<fs::path> files;
  Project() {
    // generation without a model writes real designs (a template tree, the
    // default tokens): the files a user's project holds
    for (int i = 0; i < 1000; ++i) {
      designer::DesignGenerateRequest r;
      r.prompt = "page " + std::to_string(i);
      r.viewport = "desktop";
      r.project_path = dir.path().string();
      r.template_ = "profile_page";
      designer::generate(r);
    }
    for (const auto& e : fs::directory_iterator(dir.path() / ".corvanta" / "designs"))
      files.push_back(e.path() / "design.json");
  }
};

Project& project() {
  static Project p;
  return p;
}

void BM_ReadFilesBaseline(benchmark::State& state) {
  auto& p = project();
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& f : p.files) bytes += corvanta::files::read_regular(f).size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReadFilesBaseline)->Unit(benchmark::kMillisecond);

void BM_ListDesigns(benchmark::State& state) {
  auto& p = project();
  for (auto _ : state) {
    std::string listing = designer::list_designs({p.dir.path().string()});
    benchmark::DoNotOptimize(listing);
  }
}
BENCHMARK(BM_ListDesigns)->Unit(benchmark::kMillisecond);

}  // namespace
