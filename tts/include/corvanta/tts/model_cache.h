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

// True when the file is missing, empty or smaller than expected_bytes / 20
// (the last with a warning).
bool needs_download(const std::filesystem::path& path, std::uint64_t expected_bytes);

// GET `url` into `dest` through dest's ".tmp" sibling; the Download error
// otherwise ("HTTP 404 Not Found for <url>", "Stream error: ...", ...).
// A triggered `stop` ends the transfer as a stream error.
Status download_file(const std::string& url, const std::filesystem::path& dest, std::stop_token stop = {});

// Makes the folder and brings both files into it; (model, voices) paths.
// A second process sharing the folder waits for this one's downloads (a
// lock on a file in the folder), then finds the files.
Result<std::pair<std::filesystem::path, std::filesystem::path>> ensure_models(
    const std::optional<std::filesystem::path>& dir, std::stop_token stop = {});

}  // namespace corvanta::tts::model_cache
