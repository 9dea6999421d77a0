/*
 * Prepares float samples for output: trim_silence narrows a span to its audible part, and
 * encode_wav writes samples as a mono 16-bit WAV file held in a string. The two are independent of
 * each other; trimming copies nothing and returns a view of the caller's buffer, which has to
 * outlive it.
 */
#include "corvanta/tts/wav.h"

#include <cmath>
#include <vector>

namespace corvanta::tts::wav {
namespace {

constexpr std::size_t kWindow = 2048;
// A quarter of the window, so neighbouring windows share 1536 samples.
constexpr std::size_t kHop = 512;

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

// Maps -1..1 to -32767..32767, so 0.5 becomes 16383. Clamping comes first because converting an
// out-of-range float to an integer is undefined; NaN passes through the clamp and needs its own
// test.
std::int16_t to_pcm(float s) {
  if (std::isnan(s)) return 0;
  const float clamped = s < -1.0f ? -1.0f : s > 1.0f ? 1.0f : s;
  const float scaled = clamped * 32767.0f;
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32768.0f) return -32768;
  return static_cast<std::int16_t>(scaled);  // truncates toward zero
}

}  // namespace

std::span<const float> trim_silence(std::span<const float> samples) {
  const std::size_t n = samples.size();
  if (n < kWindow) return samples;
  std::vector<float> levels;
  levels.reserve((n - kWindow) / kHop + 1);
  // Only full windows count: 4352 samples give starts 0 to 2048, five levels, and the last 256
  // samples are never measured.
  for (std::size_t start = 0; start + kWindow <= n; start += kHop) {
    float sum = 0.0f;
    for (std::size_t i = start; i < start + kWindow; ++i) sum += samples[i] * samples[i];
    levels.push_back(std::sqrt(sum / static_cast<float>(kWindow)));
  }
  float peak = 0.0f;
  for (float l : levels) {
    if (!std::isnan(l) && l > peak) peak = l;
  }
  // Pure silence, or levels that are all NaN, have no loud part to keep, so the input comes back
  // whole.
  if (peak == 0.0f) return samples;
  const float threshold = 0.001f * peak;
  // The value one past the last index means "none found yet". The peak's own window passes the
  // threshold, so first is set by the end of the loop.
  std::size_t first = levels.size();
  std::size_t last = 0;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (levels[i] >= threshold) {  // false for NaN
      if (first == levels.size()) first = i;
      last = i;
    }
  }
  const std::size_t begin = kHop * first;
  // Keeps the whole last loud window: with last = 4 the end is 4 * 512 + 2048 = 4096.
  const std::size_t end = std::min(n, kHop * last + kWindow);
  return samples.subspan(begin, end - begin);
}

Result<std::string> encode_wav(std::span<const float> samples) {
  const std::uint64_t data_bytes = 2 * static_cast<std::uint64_t>(samples.size());
  // the size fields are 32 bits: a longer file cannot be written
  if (data_bytes > 0xFFFFFFFFull - 36) {
    return TtsError::wav_encoding("WAV finalize: data of " + std::to_string(data_bytes) + " bytes exceeds 4 GiB");
  }
  std::string out;
  out.reserve(44 + data_bytes);
  out += "RIFF";
  // Counts what follows this field: the other 36 header bytes and the data.
  put_u32(out, static_cast<std::uint32_t>(36 + data_bytes));
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, 1);  // integer PCM
  put_u16(out, 1);  // one channel
  put_u32(out, kSampleRate);
  // Bytes per second, then bytes per frame, then bits per sample; they must agree with one channel
  // of 2-byte samples.
  put_u32(out, kSampleRate * 2);
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, static_cast<std::uint32_t>(data_bytes));
  for (float s : samples) put_u16(out, static_cast<std::uint16_t>(to_pcm(s)));
  return out;
}

}  // namespace corvanta::tts::wav
