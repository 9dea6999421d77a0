/*
 * Renders an error as one line for people, chosen by its kind. Six kinds put a prefix before
 * `message`, TextTooLong prints `count`, and the remaining two are fixed texts that ignore both.
 */
#include "corvanta/tts/error.h"

#include <fmt/format.h>

namespace corvanta::tts {

std::string TtsError::to_string() const {
  switch (kind) {
    case Kind::ModelNotLoaded: return "Model not loaded \u2014 call load() first";
    case Kind::VoiceNotFound: return fmt::format("Voice not found: {}", message);
    case Kind::EmptyText: return "Text is empty";
    case Kind::TextTooLong: return fmt::format("Text too long (max 4096 chars): {} chars", count);
    case Kind::Inference: return fmt::format("ONNX inference failed: {}", message);
    case Kind::Phonemization: return fmt::format("Phonemization failed: {}", message);
    case Kind::Download: return fmt::format("Model download failed: {}", message);
    case Kind::WavEncoding: return fmt::format("WAV encoding failed: {}", message);
    case Kind::VoiceLoad: return fmt::format("Voice file loading failed: {}", message);
  }
  // Reached only by a kind outside the cases above.
  return message;
}

}  // namespace corvanta::tts
