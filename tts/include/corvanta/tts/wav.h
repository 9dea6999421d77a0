#pragma once
// The model's audio to what a client plays: near-silence cut from the ends
// of each chunk, and one canonical 16-bit mono PCM WAV file per request.

#include <cstdint>
#include <span>
#include <string>

#include "corvanta/tts/error.h"

namespace corvanta::tts::wav {

// Samples per second of the model's output and of the WAV file.
inline constexpr std::uint32_t kSampleRate = 24000;

// The part of `samples` between the first and the last 2048-sample window
// (windows every 512 samples) whose RMS level is within 60 dB of the
// loudest; inputs under one window, or silent, come back whole. A view of
// the input: nothing is copied.
std::span<const float> trim_silence(std::span<const float> samples);

// The WAV file: the 44-byte header and each sample clamped to [-1, 1],
// times 32767, truncated to 16 bits (a NaN is 0).
Result<std::string> encode_wav(std::span<const float> samples);

}  // namespace corvanta::tts::wav
