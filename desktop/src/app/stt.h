#pragma once
// Speech to text: the model store under ~/.corvanta/models/whisper/, the
// download of a model with progress events, and the commands over SttState.
// Every function blocks (file system, network, inference): call them from
// the blocking pool.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "app/managed_state.h"

namespace corvanta::desktop::app {

inline constexpr std::array<std::string_view, 3> kModelSizes = {"tiny", "base", "small"};
// The base address the model files are fetched from ("<base>/ggml-<size>.bin").
inline constexpr const char* kSttModelUrlVariable = "CORVANTA_STT_MODEL_URL";
inline constexpr std::string_view kDefaultSttModelUrl = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main";
// whisper.cpp's own words for a model it cannot use.
inline constexpr std::string_view kLoadError = "Failed to create a new whisper context.";

// ~/.corvanta/models/whisper (not created); throws "Cannot determine home directory".
std::filesystem::path models_dir();
std::filesystem::path model_path(std::string_view size);
// The sizes whose model file exists, in the order of kModelSizes; never throws.
std::vector<std::string> downloaded_sizes();

// What the structural check learnt of a model file.
struct ModelHeader {
  std::int32_t n_vocab = 0, n_audio_ctx = 0, n_audio_state = 0, n_audio_head = 0, n_audio_layer = 0;
  std::int32_t n_text_ctx = 0, n_text_state = 0, n_text_head = 0, n_text_layer = 0, n_mels = 0, ftype = 0;
  std::size_t tensors = 0;
};
// Reads the whole file's layout without loading weights: the magic, the
// header values, the mel filters, the vocabulary, each tensor record's
// name, shape and type, and a length that ends exactly after the last
// tensor. The reason it is refused, or the header.
struct ModelCheck {
  bool ok = false;
  std::string reason;
  ModelHeader header;
};
ModelCheck check_model_file(const std::filesystem::path& path);

// The loaded model behind SttState. Throws std::runtime_error kLoadError
// for a file that fails the check.
std::shared_ptr<const SttContext> load_context(const std::filesystem::path& path);

// The threads one transcription computes on: CORVANTA_STT_THREADS when it
// is a whole number from 1 to 64, else as many as the processors this
// process may run on, at most 4. whisper.cpp's threads wait for each other
// spinning, so more of them than processors spend their time waiting.
inline constexpr const char* kSttThreadsVariable = "CORVANTA_STT_THREADS";
int transcription_threads();

// The commands; each returns its compact JSON answer or throws
// std::runtime_error with the error text.
std::string default_stt_model_path(std::string_view size);
std::string get_stt_status(const SttState& state);
std::string load_stt_model(const SttState& state, std::string_view size);
std::string transcribe_audio(const SttState& state, const std::vector<float>& samples);
std::string download_stt_model(AppHandle& app, const SttState& state, std::string_view size);

}  // namespace corvanta::desktop::app
