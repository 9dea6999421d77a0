/*
 * Turns phoneme text into audio samples and guards the one shared engine. Loading runs in a fixed
 * order: find or fetch the files, open the session, read the voices, then assemble the engine; the
 * first failure ends it. Speaking tokenizes, cuts the ids into chunks, runs the session once per
 * chunk and joins the trimmed results. The slot keeps the engine and the failure text under
 * separate mutexes.
 */
#include "corvanta/tts/engine.h"

#include <algorithm>

#include <spdlog/logger.h>

#include "corvanta/log/log.h"
#include "corvanta/tts/model_cache.h"
#include "corvanta/tts/wav.h"

namespace corvanta::tts {
namespace {

spdlog::logger& lg() { return log::logger("corvanta_tts::engine"); }

}  // namespace

Result<TtsEngine> TtsEngine::load(const std::optional<std::filesystem::path>& dir, std::stop_token stop) {
  auto files = model_cache::ensure_models(dir, std::move(stop));
  if (!files) return files.take_error();
  return load_files(files->first, files->second);
}

Result<TtsEngine> TtsEngine::load_files(const std::filesystem::path& model, const std::filesystem::path& voices,
                                        Result<std::unique_ptr<InferenceSession>> (*open)(const std::filesystem::path&)) {
  lg().info("[tts] Loading ONNX model from {}", model.string());
  auto session = open(model);
  if (!session) return session.take_error();
  lg().info("[tts] Loading voice embeddings from {}", voices.string());
  auto store = VoiceStore::load(voices);
  if (!store) return store.take_error();
  TtsEngine engine{std::move(session).value(), Tokenizer(), std::move(store).value()};
  lg().info("[tts] Engine ready \u2014 {} vocab tokens, {} voices", engine.tokenizer.vocab_size(),
            engine.voices.voice_names().size());
  return engine;
}

Result<std::vector<float>> TtsEngine::speak(std::string_view phonemes, const std::string& voice, float speed) {
  const std::vector<std::int64_t> ids = tokenizer.tokenize(phonemes);
  if (ids.empty()) return TtsError::phonemization("No valid tokens after phonemization");
  const auto& declared = session->input_names();
  const bool named_input_ids = std::find(declared.begin(), declared.end(), "input_ids") != declared.end();
  std::vector<float> audio;
  for (const auto& chunk : tokenizer.split_into_chunks(ids)) {
    std::vector<std::int64_t> padded;
    padded.reserve(chunk.size() + 2);
    // The model wants a zero id at both ends, so a full chunk of 510 ids becomes 512.
    padded.push_back(0);
    padded.insert(padded.end(), chunk.begin(), chunk.end());
    padded.push_back(0);
    // The style row is picked by the padded length: 10 ids look up row 12.
    auto style = voices.style_for(voice, padded.size());
    if (!style) return style.take_error();
    const auto width = static_cast<std::int64_t>(style->size());
    // Braced initializers run left to right, so the shape reads padded.size() before the vector is
    // moved out on the next line.
    TensorInput inputs[3] = {
        {named_input_ids ? "input_ids" : "tokens",
         {1, static_cast<std::int64_t>(padded.size())},
         std::move(padded),
         "input_ids tensor"},
        {"style", {1, width}, std::move(style).value(), "style tensor"},
        {"speed", {1}, std::vector<float>{speed}, "speed tensor"},
    };
    auto samples = session->run(inputs);
    if (!samples) return samples.take_error();
    // A view into `samples`, so it must be copied into `audio` before this pass ends.
    const auto kept = wav::trim_silence(samples.value());
    audio.insert(audio.end(), kept.begin(), kept.end());
  }
  if (audio.empty()) return TtsError::inference("No audio produced");
  return audio;
}

std::optional<std::string> TtsEngineSlot::failure() const {
  std::lock_guard lock(failure_mutex_);
  return failure_;
}

void TtsEngineSlot::store(TtsEngine engine) {
  std::lock_guard lock(mutex_);
  // The first engine stored wins; a later one is dropped.
  if (engine_) return;
  engine_.emplace(std::move(engine));
  // Set after the engine is in place, so a reader that sees true with acquire order also sees the
  // finished engine.
  loaded_.store(true, std::memory_order_release);
}

void TtsEngineSlot::mark_failed(std::string error_text) {
  std::lock_guard lock(failure_mutex_);
  failure_ = std::move(error_text);
}

}  // namespace corvanta::tts
