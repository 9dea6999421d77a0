/*
 * Checks trimming of quiet ends, the exact bytes of an encoded WAV, and whether soxi reads such a
 * file as intended. The trimming test looks at position as well as length, so the result has to
 * point into the caller's samples. The encoding tests share the same format: mono, 16 bits, 24000
 * samples a second.
 */
#include "corvanta/tts/wav.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <vector>

#include "corvanta/process/command.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::tts::wav {
namespace {

// Reads a little-endian number, starting from its highest byte. The cast keeps bytes of 0x80 and
// above from being sign-extended into the result.
std::uint32_t u32_at(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// The expected numbers fit windows of 2048 samples starting every 512. For the burst at 5000 to
// 5099, the first window touching it starts at 3072 and the last at 4608, ending at 6656, which
// leaves 3584 samples. Complete silence is returned whole.
TEST(Wav, TrimKeepsTheLoudPart) {
  std::vector<float> burst(10240, 0.0f);
  for (int i = 5000; i < 5100; ++i) burst[i] = 0.5f;
  std::vector<float> tail(4096, 0.5f);
  tail.resize(4096 + 8192, 0.0001f);
  const struct {
    const char* name;
    std::vector<float> samples;
    std::size_t begin, size;
  } cases[] = {
      {"under one window", std::vector<float>(2047, 0.3f), 0, 2047},
      {"silence", std::vector<float>(2048, 0.0f), 0, 2048},
      {"one past a window", std::vector<float>(2049, 0.5f), 0, 2048},
      {"burst", burst, 3072, 3584},
      {"quiet tail", tail, 0, 5632},
  };
  for (const auto& c : cases) {
    const auto kept = trim_silence(c.samples);
    EXPECT_EQ(kept.data() - c.samples.data(), static_cast<std::ptrdiff_t>(c.begin)) << c.name;
    EXPECT_EQ(kept.size(), c.size) << c.name;
  }
}

TEST(Wav, EncodesCanonicalPcm) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> samples = {1.0f, -1.0f, 0.5f, -0.5f, 2.0f, nan, -3.0f, 0.0f};
  auto wav = encode_wav(samples);
  ASSERT_TRUE(wav.ok());
  const std::string& b = wav.value();
  ASSERT_EQ(b.size(), 44 + 2 * samples.size());
  // The explicit length is needed because the header contains zero bytes, where a plain C string
  // would end. "data" is a separate literal since its first letters would extend the hex escape
  // before it.
  const std::string header_expected(
      "RIFF\x34\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\xc0\x5d\x00\x00"
      "\x80\xbb\x00\x00\x02\x00\x10\x00"
      "data\x10\x00\x00\x00",
      44);
  EXPECT_EQ(b.substr(0, 44), header_expected);
  // Samples are clamped to -1 and 1, scaled by 32767 and cut toward zero: 0.5 gives 16383 and -1
  // gives -32767, not -32768. NaN becomes 0.
  const std::string data_expected("\xff\x7f\x01\x80\xff\x3f\x01\xc0\xff\x7f\x00\x00\x01\x80\x00\x00", 16);
  EXPECT_EQ(b.substr(44), data_expected);
  EXPECT_EQ(u32_at(b, 4), 36 + 2 * samples.size());
  EXPECT_EQ(u32_at(b, 40), 2 * samples.size());
}

// The file reads as what it claims to be in a program of its own.
TEST(Wav, SoxiReadsTheFile) {
  testkit::TempDir dir;
  std::vector<float> samples(24000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.5f * std::sin(static_cast<float>(i) * 0.05f);
  auto wav = encode_wav(samples);
  ASSERT_TRUE(wav.ok());
  const auto path = dir.path() / "a.wav";
  // The temporary stream closes at the end of this statement, so the data is written out before
  // soxi opens the file.
  std::ofstream(path, std::ios::binary) << wav.value();
  const struct {
    const char* option;
    const char* value;
  } fields[] = {{"-r", "24000"}, {"-c", "1"}, {"-b", "16"}, {"-s", "24000"}};
  for (const auto& f : fields) {
    const auto r = process::run(process::Command{"soxi", {f.option, path.string()}});
    ASSERT_TRUE(r.status.success()) << r.err;
    EXPECT_EQ(r.out, std::string(f.value) + "\n") << f.option;
  }
}

}  // namespace
}  // namespace corvanta::tts::wav
