// The content filter at Strict over texts that pass (so every phrase is
// searched for in the whole text): a 1 KB message, a 100 KB reply, and a
// streamed reply of 4, 16 and 64 KB screened after every 64-byte chunk as
// the chat stream does, by the streamed check (linear: its bytes per
// second stay flat from 16 to 64 KB) and, for comparison, by the whole
// check of the text so far at each chunk (quadratic). Baseline, in the same
// process: one pass of std::count over the same text.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "content_filter/content_filter.h"

namespace {

using corvanta::daemon::content_filter::check_content;
using corvanta::daemon::content_filter::ContentFilterLevel;
using corvanta::daemon::content_filter::StreamedContentCheck;

std::string prose(std::size_t bytes) {
  static const std::string kSentence =
      "The parser reads each line, keeps the names it knows and reports the rest. Ünïcödé text — too. ";
  std::string out;
  while (out.size() < bytes) out += kSentence;
  out.resize(bytes);
  return out;
}

void BM_CheckContentStrict(benchmark::State& state) {
  const std::string text = prose(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(check_content(ContentFilterLevel::Strict, text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CheckContentStrict)->Arg(1024)->Arg(100 * 1024);

// A reply of range(0) bytes arriving in 64-byte chunks, the streamed check
// asked after each.
void BM_StreamedCheckStrict64(benchmark::State& state) {
  const std::string text = prose(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    StreamedContentCheck check(ContentFilterLevel::Strict);
    for (std::size_t at = 0; at < text.size(); at += 64) {
      check.add(std::string_view(text).substr(at, 64));
      benchmark::DoNotOptimize(check.check());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_StreamedCheckStrict64)->Arg(4 * 1024)->Arg(16 * 1024)->Arg(64 * 1024)->Unit(benchmark::kMillisecond);

// The same reply with the whole text so far checked after each chunk.
void BM_CheckContentStrictStreamed64(benchmark::State& state) {
  const std::string text = prose(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    for (std::size_t end = 64; end <= text.size(); end += 64) {
      benchmark::DoNotOptimize(check_content(ContentFilterLevel::Strict, std::string_view(text).substr(0, end)));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CheckContentStrictStreamed64)->Arg(4 * 1024)->Arg(16 * 1024)->Unit(benchmark::kMillisecond);

void BM_BaselineOnePass(benchmark::State& state) {
  const std::string text = prose(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(std::count(text.begin(), text.end(), '\n'));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BaselineOnePass)->Arg(1024)->Arg(100 * 1024);

}  // namespace
