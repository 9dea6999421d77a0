#pragma once
// The speech model and the voice file in the local models folder: found
// there, or downloaded once (streamed into a temporary file, then renamed
// into place). Calls block on the network and the disk: run them on the
// blocking pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "corvanta/tts/error.h"

namespace corvanta::tts::model_cache {

inline constexpr const char* kModelFile = "kokoro-v1.0.int8.onnx";
inline constexpr const char* kVoicesFile = "voices-v1.0.bin";
inline constexpr std::uint64_t kModelBytes = 88'000'000;
inline constexpr std::uint64_t kVoicesBytes = 82'000'000;

// The host and account the files are published under: the setting
// CORVANTA_TTS_RELEASE_URL, else the public kokoro-onnx release.
std::string release_url();
// release_url() + "/kokoro-onnx/releases/download/model-files-v1.0/" + file.
std::string model_url();
std::string voices_url();

// `dir` when given, else KOKORO_MODELS_DIR when it is set and not blank,
// else {home}/.corvanta/models/kokoro.
std::filesystem::path models_dir(const std::optional<std::filesystem::path>& dir);

// The expected sizes of the files of the release in use: the settings
// CORVANTA_TTS_MODEL_BYTES and CORVANTA_TTS_VOICES_BYTES when they are
// positive whole numbers (a release other than the public one), else
// kModelBytes and kVoicesBytes.
std::uint64_t expected_model_bytes();
std::uint64_t expected_voices_bytes();

// The sizes a file of the release may have: from expected / 20 up to
// twice the expected size. The publisher gives no digest of the files, so
// the size is what is checked.
struct SizeBound {
  std::uint64_t min_bytes = 0;
  std::uint64_t max_bytes = 0;
};
SizeBound size_bound(std::uint64_t expected_bytes);

// True when the file is missing, empty, smaller than expected_bytes / 20
// or larger than twice expected_bytes (the last two with a warning).
bool needs_download(const std::filesystem::path& path, std::uint64_t expected_bytes);

// GET `url` into `dest` through dest's ".tmp" sibling, redirects followed
// to https addresses only. The body may not pass bound.max_bytes (an
// announced longer length is refused before the first byte, a longer
// stream is ended there), and a file outside the bound is removed and not
// renamed into place. The Download error otherwise ("HTTP 404 Not Found for
// <url>", "Stream error: ...", "<file>: 600 MB ..., outside ..."). A
// triggered `stop` ends the transfer as a stream error.
Status download_file(const std::string& url, const std::filesystem::path& dest, SizeBound bound,
                     std::stop_token stop = {});

// Makes the folder and brings both files into it; (model, voices) paths. A
// download whose file fails the size check is made once more before the
// failure is returned.
// A second process sharing the folder waits for this one's downloads (a
// lock on a file in the folder), then finds the files.
Result<std::pair<std::filesystem::path, std::filesystem::path>> ensure_models(
    const std::optional<std::filesystem::path>& dir, std::stop_token stop = {});

}  // namespace corvanta::tts::model_cache
