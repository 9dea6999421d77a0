// AnalyzeDesign on a 10 MB SVG: the stored file read whole, the three text
// scans, the design's JSON description, storing it and publishing its event.
// Baseline, in the same process: reading the same file whole and counting
// its "<" in one pass, the least any analysis of the file must do.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "corvanta/crypto/crypto.h"
#include "corvanta/files/files.h"
#include "corvanta/protocol/projects.h"
#include "corvanta/testkit/temp.h"
#include "design_analyzer/design_analyzer.h"
#include "state/daemon_state.h"

namespace {

namespace design = corvanta::daemon::design_analyzer;

constexpr std::size_t kSvgBytes = 10 * 1024 * 1024;

// A page of many small drawn elements with colours, as an exported design.
std::string large_svg() {
  std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="1440" height="900" viewBox="0 0 1440 900">)";
  for (int i = 0; svg.size() < kSvgBytes; ++i) {
    svg += "<g><rect x=\"" + std::to_string(i % 1440) + "\" y=\"" + std::to_string(i % 900) +
           "\" width=\"120.5\" height=\"48px\" fill=\"#" + std::to_string(100000 + i % 900000) +
           "\" stroke=\"#abc\"/><text x=\"12\" y=\"30\" font-size=\"14\">Label " + std::to_string(i) +
           "</text><circle cx=\"8\" cy=\"8\" r=\"4\" fill=\"none\"/></g>\n";
  }
  return svg + "</svg>\n";
}

// One uploaded 10 MB SVG in a temporary designs folder, shared by both
// benchmarks.
struct Fixture {
  corvanta::testkit::TempDir dir{"design-bench"};
  std::shared_ptr<corvanta::daemon::DaemonState> state = std::make_shared<corvanta::daemon::DaemonState>();
  std::string design_id;
  std::string file_path;

  Fixture() {
    state->design_analyzer = std::make_shared<design::DesignAnalyzer>((dir.path() / "designs").string());
    const auto answer =
        design::handle_upload_design(*state, "bench", "page.svg", corvanta::crypto::base64_encode(large_svg()));
    const auto* uploaded = answer.get_if<corvanta::protocol::DesignIdData>();
    if (uploaded == nullptr) throw std::runtime_error("the upload failed");
    design_id = uploaded->design_id;
    file_path = state->design_analyzer->designs.at(design_id).file_path;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_AnalyzeDesignSvg10MB(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto answer = design::handle_analyze_design(*f.state, f.design_id);
    if (answer.get_if<corvanta::protocol::DesignSpecData>() == nullptr) state.SkipWithError("analysis failed");
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSvgBytes));
}
BENCHMARK(BM_AnalyzeDesignSvg10MB)->Unit(benchmark::kMillisecond);

// The part of it that is the text scans alone, on the text in memory.
void BM_AnalyzeSvgScans10MB(benchmark::State& state) {
  const std::string svg = large_svg();
  for (auto _ : state) benchmark::DoNotOptimize(design::analyze_svg("d", svg));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSvgBytes));
}
BENCHMARK(BM_AnalyzeSvgScans10MB)->Unit(benchmark::kMillisecond);

void BM_BaselineReadAndOnePass(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    const std::string text = corvanta::files::read_regular(f.file_path, design::kMaxDesignFileBytes);
    benchmark::DoNotOptimize(std::count(text.begin(), text.end(), '<'));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSvgBytes));
}
BENCHMARK(BM_BaselineReadAndOnePass)->Unit(benchmark::kMillisecond);

}  // namespace
