// Transcribing 10 s of audio with the test fixture's tiny random-weight
// model (one encoder and one decoder layer): the time of the command's
// whole path (the engine's state, the spectrogram, encoder and decoder, the
// segment texts) and the memory it adds. The baseline, run in the same
// process, is the command layer reading the same 10 s as its JSON argument,
// which every transcription pays before the engine starts.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>

#include "app/command_args.h"
#include "app/managed_state.h"
#include "app/stt.h"
#include "corvanta/json/fields.h"
#include "corvanta/json/parse.h"
#include "corvanta/process/command.h"
#include "corvanta/testkit/temp.h"

namespace {

namespace app = corvanta::desktop::app;
namespace testkit = corvanta::testkit;

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

struct Speech {
  testkit::TestHome home;
  app::SttState state;
  std::vector<float> samples;
  std::string args;
  long rss_before_load = 0;
  Speech() {
    const auto model = home.home() / ".corvanta" / "models" / "whisper" / "ggml-tiny.bin";
    std::filesystem::create_directories(model.parent_path());
    corvanta::process::Command py{"python3", {CORVANTA_DESKTOP_FIXTURES "/make_tiny_whisper_model.py", model.string()}};
    py.time_limit = std::chrono::seconds(120);
    if (!corvanta::process::run(py).status.success()) throw std::runtime_error("the fixture model was not made");
    rss_before_load = peak_rss_kib();
    app::load_stt_model(state, "tiny");
    // 10 s at 16 kHz: a voiced tone with its harmonics under a little noise
    std::uint32_t noise = 1;
    for (int i = 0; i < 160'000; ++i) {
      const double t = i / 16'000.0;
      noise = noise * 1664525u + 1013904223u;
      samples.push_back(static_cast<float>(0.3 * std::sin(2 * M_PI * 180 * t) + 0.1 * std::sin(2 * M_PI * 360 * t) +
                                           0.02 * (static_cast<double>(noise) / 4294967296.0 - 0.5)));
    }
    args = R"({"samples":[)";
    for (std::size_t i = 0; i < samples.size(); ++i) {
      if (i) args += ',';
      args += std::to_string(samples[i]);
    }
    args += "]}";
  }
};

Speech& speech() {
  static Speech s;
  return s;
}

void BM_ReadSamplesBaseline(benchmark::State& state) {
  auto& s = speech();
  for (auto _ : state) {
    auto v = corvanta::json::parse(s.args);
    app::TranscribeAudioArgs a;
    corvanta::json::fields::Failure f;
    app::read_transcribe_audio_args(*v, a, f);
    benchmark::DoNotOptimize(a.samples.data());
  }
}
BENCHMARK(BM_ReadSamplesBaseline)->Unit(benchmark::kMillisecond);

void BM_Transcribe10s(benchmark::State& state) {
  auto& s = speech();
  const long before = peak_rss_kib();
  for (auto _ : state) {
    std::string text = app::transcribe_audio(s.state, s.samples);
    benchmark::DoNotOptimize(text);
  }
  state.counters["model_load_peak_kib"] = static_cast<double>(before - s.rss_before_load);
  state.counters["transcribe_peak_kib"] = static_cast<double>(peak_rss_kib() - before);
}
BENCHMARK(BM_Transcribe10s)->Unit(benchmark::kMillisecond);

}  // namespace
