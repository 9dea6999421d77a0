#pragma once
// The loaded speech engine (the model's session, the tokenizer, the voices)
// and the daemon-wide slot it lives in. The engine is built whole by one
// set-up task and never changed afterwards.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanta/tts/error.h"
#include "corvanta/tts/inference.h"
#include "corvanta/tts/tokenizer.h"
#include "corvanta/tts/voices.h"

namespace corvanta::tts {

struct TtsEngine {
  std::unique_ptr<InferenceSession> session;
  Tokenizer tokenizer;
  VoiceStore voices;

  // Finds or downloads the model files (models_dir(dir)), opens the session
  // and loads the voices, logging each step.
  // A triggered `stop` ends a download under way.
  static Result<TtsEngine> load(const std::optional<std::filesystem::path>& dir = std::nullopt,
                                std::stop_token stop = {});
  // The same from files at hand, with the session made by `open`.
  static Result<TtsEngine> load_files(
      const std::filesystem::path& model, const std::filesystem::path& voices,
      Result<std::unique_ptr<InferenceSession>> (*open)(const std::filesystem::path&) = open_onnx_session);

  // The samples of a phoneme text in `voice` at `speed`: tokenized, cut into
  // chunks, each run padded with id 0 at both ends and trimmed of silence,
  // joined in order. Not thread-safe: the caller holds the slot's lock.
  Result<std::vector<float>> speak(std::string_view phonemes, const std::string& voice, float speed);
};

// One lock around an optional engine. Loaded-or-not (and a failed set-up's
// text) are read without that lock, so a status question never waits for a
// synthesis that holds it.
class TtsEngineSlot {
 public:
  bool is_loaded() const noexcept { return loaded_.load(std::memory_order_acquire); }
  // The set-up's error text once it failed.
  std::optional<std::string> failure() const;

  // Stores the engine; the first one stays, later calls are ignored.
  void store(TtsEngine engine);
  void mark_failed(std::string error_text);

  // Runs f(engine*) under the slot's lock (nullptr while empty); one caller
  // at a time.
  template <class F>
  auto with_engine(F&& f) {
    std::lock_guard lock(mutex_);
    return f(engine_ ? &*engine_ : static_cast<TtsEngine*>(nullptr));
  }

 private:
  std::mutex mutex_;
  std::optional<TtsEngine> engine_;
  std::atomic<bool> loaded_{false};
  mutable std::mutex failure_mutex_;
  std::optional<std::string> failure_;
};

}  // namespace corvanta::tts
