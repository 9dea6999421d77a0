#pragma once
// The voices of the speech model: each a matrix of style vectors read from
// the voice file, an NPZ archive (a zip of NumPy .npy arrays). Loaded once
// when the engine is built, read-only afterwards.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvanta/tts/error.h"

namespace corvanta::tts {

struct VoiceEmbedding {
  std::array<std::uint64_t, 3> shape{};  // rows, 1, width
  std::vector<float> data;               // rows * width floats, row after row
};

using VoiceMap = std::unordered_map<std::string, VoiceEmbedding>;

namespace voices {

// Members above this size are refused rather than read: the real voices
// are 0.5 MiB each.
inline constexpr std::uint64_t kMaxMemberBytes = 256ull << 20;

// One .npy array of '<f4' floats, C order, shape (rows, 1, width); the
// failure's text otherwise ("Invalid .npy magic bytes", ...).
std::optional<std::string> parse_npy(std::string_view data, VoiceEmbedding& out);

// Every member of the archive as a voice named after the member without its
// ".npy" suffixes; the first member that fails decides the VoiceLoad error.
Result<VoiceMap> read_npz(const std::filesystem::path& path);

}  // namespace voices

class VoiceStore {
 public:
  VoiceStore() = default;
  explicit VoiceStore(VoiceMap voices) : voices_(std::move(voices)) {}

  // Reads the voice file and logs how many voices it holds.
  static Result<VoiceStore> load(const std::filesystem::path& path);

  // The row min(token_count, rows - 1) of the voice: the style vector the
  // model takes with that many ids.
  Result<std::vector<float>> style_for(const std::string& voice, std::size_t token_count) const;
  std::vector<std::string> voice_names() const;

 private:
  VoiceMap voices_;
};

}  // namespace corvanta::tts
