/*
 * Checks the exact text of each error kind in the table: a fixed prefix for the kind, followed by
 * the detail passed in. The other tests and the callers' messages build on these prefixes.
 */
#include "corvanta/tts/error.h"

#include <gtest/gtest.h>

namespace corvanta::tts {
namespace {

TEST(TtsError, EveryKindShowsItsText) {
  const struct {
    TtsError error;
    const char* text;
  } cases[] = {
      {TtsError::model_not_loaded(), "Model not loaded \u2014 call load() first"},
      {TtsError::voice_not_found("xx"), "Voice not found: xx"},
      {TtsError::empty_text(), "Text is empty"},
      {TtsError::text_too_long(5000), "Text too long (max 4096 chars): 5000 chars"},
      {TtsError::inference("Run: bad input"), "ONNX inference failed: Run: bad input"},
      {TtsError::phonemization("espeak-ng returned empty output"),
       "Phonemization failed: espeak-ng returned empty output"},
      {TtsError::download("HTTP 404 Not Found for u"), "Model download failed: HTTP 404 Not Found for u"},
      {TtsError::wav_encoding("WAV finalize: x"), "WAV encoding failed: WAV finalize: x"},
      {TtsError::voice_load("readme: Invalid .npy magic bytes"),
       "Voice file loading failed: readme: Invalid .npy magic bytes"},
  };
  // Compares whole strings, so a change in punctuation fails as well.
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

}  // namespace
}  // namespace corvanta::tts
