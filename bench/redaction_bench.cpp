// redaction::redact over 1 MB of crash text: with nothing to mask (one
// combined scan, then a copy) and with a secret every 200 bytes; the
// baseline is a plain copy of the same text.
#include <benchmark/benchmark.h>

#include <string>

#include "corvanta/redaction/redaction.h"

namespace {

constexpr std::size_t kSize = 1 << 20;

std::string clean_text() {
  std::string line = "worker 7 finished step 42 of the plan in 13 ms; queue depth 3, no errors.\n";
  std::string out;
  while (out.size() < kSize) out += line;
  return out;
}

std::string dense_text() {
  const std::string secrets[] = {"Authorization: Bearer abcDEF123.xyz~/+=\n",
                                 "token ghp_0123456789abcdefghijABCDEFGHIJ0123ab\n",
                                 "key sk-proj_0123456789abcdefghij\n", "at /team/widgets/pull/12\n"};
  std::string out;
  for (std::size_t i = 0; out.size() < kSize; ++i) {
    out += "line of ordinary log text between the secrets of this crash report, some words more here..........\n";
    out += "more ordinary text to make the distance between two secrets about two hundred bytes long ok.\n";
    out += secrets[i % 4];
  }
  return out;
}

void BM_CopyBaseline(benchmark::State& state) {
  const std::string text = clean_text();
  for (auto _ : state) {
    std::string copy(text);
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_RedactNoHits(benchmark::State& state) {
  const std::string text = clean_text();
  corvanta::redaction::redact("warm-up");  // the patterns are compiled once per process
  for (auto _ : state) benchmark::DoNotOptimize(corvanta::redaction::redact(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_RedactDenseHits(benchmark::State& state) {
  const std::string text = dense_text();
  corvanta::redaction::redact("warm-up");
  for (auto _ : state) benchmark::DoNotOptimize(corvanta::redaction::redact(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_CopyBaseline);
BENCHMARK(BM_RedactNoHits);
BENCHMARK(BM_RedactDenseHits);
