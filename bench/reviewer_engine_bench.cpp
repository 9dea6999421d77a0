// The code reviewer's engine: parsing a 20 MiB diff, collating 10,000
// findings, and a 300-file review run against a stand-in LLM that answers
// at once (so the run's own work is what is measured).

#include <benchmark/benchmark.h>

#include "corvanta/reviewer/diff.h"
#include "corvanta/reviewer/engine.h"
#include "corvanta/reviewer/run.h"
#include "corvanta/runtime/block_on.h"
#include "corvanta/runtime/runtime.h"

namespace {

using namespace corvanta::reviewer;

std::string big_diff(std::size_t bytes) {
  std::string out;
  for (int file = 0; out.size() < bytes; ++file) {
    out += "diff --git a/src/f" + std::to_string(file) + ".sql b/src/f" + std::to_string(file) + ".sql\n";
    out += "--- a/src/f" + std::to_string(file) + ".sql\n+++ b/src/f" + std::to_string(file) + ".sql\n";
    out += "@@ -1,40 +1,40 @@ section\n";
    for (int i = 0; i < 20; ++i) out += " SELECT something FROM table WHERE id = 1;\n--- an old comment\n";
    for (int i = 0; i < 20; ++i) out += "+SELECT something_else FROM table WHERE id = 2;\n";
  }
  return out;
}

void BM_ParseDiff20MiB(benchmark::State& state) {
  const std::string text = big_diff(20u << 20);
  for (auto _ : state) benchmark::DoNotOptimize(diff::parse_diff(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseDiff20MiB)->Unit(benchmark::kMillisecond);

std::vector<std::vector<engine::Finding>> findings(std::size_t n) {
  std::vector<std::vector<engine::Finding>> per_file(100);
  for (std::size_t i = 0; i < n; ++i) {
    engine::Finding f;
    f.id = std::to_string(i);
    f.file_path = "src/f" + std::to_string(i % 100) + ".c";
    f.line_start = static_cast<std::uint32_t>(i);
    f.line_end = f.line_start + 2;
    f.severity = static_cast<rules::Severity>(i % 3);
    if (i % 2) f.rule_id = "rule-" + std::to_string(i % 7);
    f.title = "title";
    f.body_md = "a body that explains the finding " + std::to_string(i % 5000);
    per_file[i % 100].push_back(std::move(f));
  }
  return per_file;
}

void BM_Collate10000(benchmark::State& state) {
  const auto input = findings(10'000);
  for (auto _ : state) {
    auto copy = input;
    benchmark::DoNotOptimize(engine::aggregator::collate(std::move(copy), "o/r", "sha", 30));
  }
}
BENCHMARK(BM_Collate10000)->Unit(benchmark::kMillisecond);

class InstantLlm final : public engine::LlmBackend {
 public:
  boost::asio::awaitable<engine::LlmReply> complete(std::vector<engine::ChatMessage>) const override {
    co_return engine::LlmReply{
        R"([{"file_path":"a.c","line_start":1,"line_end":2,"severity":"warning","title":"t","body_md":"b"},)"
        R"({"file_path":"a.c","line_start":3,"line_end":4,"severity":"nit","rule_id":"r","title":"t","body_md":"c"}])",
        1000, 100};
  }
  std::string model() const override { return "claude-sonnet-4-5"; }
};

void BM_Review300Files(benchmark::State& state) {
  corvanta::runtime::Runtime rt(1);
  rt.start();
  const auto files = diff::parse_diff(big_diff(300 * 2400));
  auto llm = std::make_shared<InstantLlm>();
  for (auto _ : state) {
    run::ReviewInput in;
    in.repo_full_name = "o/r";
    in.head_sha = "sha";
    in.org_id = "org";
    in.files = std::vector<diff::FileDiff>(files.begin(), files.begin() + std::min<std::size_t>(300, files.size()));
    benchmark::DoNotOptimize(corvanta::runtime::block_on(rt, run::run_review(std::move(in), llm, nullptr, nullptr)));
  }
}
BENCHMARK(BM_Review300Files)->Unit(benchmark::kMillisecond);

}  // namespace
