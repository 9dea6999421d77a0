// Speech: tokenizing and chunking phonemes, a 4,096-character synthesis with
// the tiny model on the real runtime and espeak-ng, and the wait of the
// second of two requests that arrive together. Each is set against a
// baseline run here: a byte scan of the same text, espeak-ng alone on the
// same text, and one request alone.

#include <benchmark/benchmark.h>

#include <future>
#include <thread>

#include "corvanta/process/command.h"
#include "corvanta/protocol/tts.h"
#include "corvanta/testkit/speech_files.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/tts/engine.h"
#include "corvanta/tts/tokenizer.h"
#include "handlers/tts/tts.h"

namespace {
using namespace corvanta;

std::string phoneme_text(std::size_t bytes) {
  const std::string piece = "h\u02c8\u025blo\u028a w\u02c8\u025c\u02d0ld, \u00f0\u0259 k\u02c8\u00e6t s\u00e6t. ";
  std::string s;
  while (s.size() < bytes) s += piece;
  return s;
}

void BM_TokenizeAndChunk1MB(benchmark::State& state) {
  const tts::Tokenizer tokenizer;
  const std::string text = phoneme_text(1 << 20);
  for (auto _ : state) {
    auto chunks = tokenizer.split_into_chunks(tokenizer.tokenize(text));
    benchmark::DoNotOptimize(chunks);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TokenizeAndChunk1MB)->Unit(benchmark::kMillisecond);

// Baseline: counting the characters of the same text.
void BM_ScanBaseline1MB(benchmark::State& state) {
  const std::string text = phoneme_text(1 << 20);
  for (auto _ : state) {
    std::size_t chars = 0;
    for (char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    benchmark::DoNotOptimize(chars);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ScanBaseline1MB)->Unit(benchmark::kMillisecond);

struct Speech {
  Speech() {
    testkit::make_tiny_speech_model(dir.path() / "model.onnx");
    testkit::make_voice_file(dir.path() / "voices.bin");
    auto engine = tts::TtsEngine::load_files(dir.path() / "model.onnx", dir.path() / "voices.bin");
    if (!engine) throw std::runtime_error(engine.error().to_string());
    slot.store(std::move(engine).value());
  }
  testkit::TempDir dir{"tts-bench"};
  tts::TtsEngineSlot slot;
};

Speech& speech() {
  static Speech s;
  return s;
}

std::string words(std::size_t chars) {
  std::string s;
  while (s.size() < chars) s += "The quick brown fox jumps over the lazy dog. ";
  s.resize(chars);
  return s;
}

void BM_Synthesize4096Chars(benchmark::State& state) {
  const std::string text = words(4096);
  for (auto _ : state) {
    auto r = daemon::handlers::tts::handle_synthesize_speech(&speech().slot, text, "af_bella", 1.0f);
    if (r.kind != protocol::ResponseKind::SpeechSynthesized) state.SkipWithError("synthesis failed");
  }
}
BENCHMARK(BM_Synthesize4096Chars)->Unit(benchmark::kMillisecond)->Iterations(3);

// Baseline: espeak-ng alone on the same text.
void BM_EspeakAlone4096Chars(benchmark::State& state) {
  const std::string text = words(4096);
  for (auto _ : state) {
    auto r = process::run(process::Command{"espeak-ng", {"--ipa", "-q", "-v", "en-us", "--", text}});
    benchmark::DoNotOptimize(r.out);
  }
}
BENCHMARK(BM_EspeakAlone4096Chars)->Unit(benchmark::kMillisecond)->Iterations(3);

// The second of two requests sent together waits for the first: its time
// to answer against one request alone (the ratio is near 2).
void BM_SecondOfTwoRequests(benchmark::State& state) {
  const std::string text = words(512);
  for (auto _ : state) {
    auto run = [&] {
      const auto start = std::chrono::steady_clock::now();
      daemon::handlers::tts::handle_synthesize_speech(&speech().slot, text, "af_bella", 1.0f);
      return std::chrono::steady_clock::now() - start;
    };
    auto a = std::async(std::launch::async, run);
    auto b = std::async(std::launch::async, run);
    const auto slowest = std::max(a.get(), b.get());
    state.SetIterationTime(std::chrono::duration<double>(slowest).count());
  }
}
BENCHMARK(BM_SecondOfTwoRequests)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OneRequestAlone(benchmark::State& state) {
  const std::string text = words(512);
  for (auto _ : state) daemon::handlers::tts::handle_synthesize_speech(&speech().slot, text, "af_bella", 1.0f);
}
BENCHMARK(BM_OneRequestAlone)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
