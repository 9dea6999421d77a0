#pragma once
// The one error of the speech library. Every fallible operation returns its
// value or a TtsError (nothing is thrown); to_string() is the text that
// reaches the user in a failed synthesis and in the set-up's warning.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace corvanta::tts {

struct TtsError {
  enum class Kind {
    ModelNotLoaded,
    VoiceNotFound,  // message: the voice asked for
    EmptyText,
    TextTooLong,  // count: the characters of the refused text
    Inference,
    Phonemization,
    Download,
    WavEncoding,
    VoiceLoad,
  };

  Kind kind = Kind::Inference;
  std::string message;
  std::size_t count = 0;

  static TtsError model_not_loaded() { return {Kind::ModelNotLoaded, {}, 0}; }
  static TtsError voice_not_found(std::string voice) { return {Kind::VoiceNotFound, std::move(voice), 0}; }
  static TtsError empty_text() { return {Kind::EmptyText, {}, 0}; }
  static TtsError text_too_long(std::size_t chars) { return {Kind::TextTooLong, {}, chars}; }
  static TtsError inference(std::string m) { return {Kind::Inference, std::move(m), 0}; }
  static TtsError phonemization(std::string m) { return {Kind::Phonemization, std::move(m), 0}; }
  static TtsError download(std::string m) { return {Kind::Download, std::move(m), 0}; }
  static TtsError wav_encoding(std::string m) { return {Kind::WavEncoding, std::move(m), 0}; }
  static TtsError voice_load(std::string m) { return {Kind::VoiceLoad, std::move(m), 0}; }

  // "Voice not found: xx", "ONNX inference failed: Run: ...", ...
  std::string to_string() const;
};

// A value or the TtsError that stopped its making.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(TtsError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const TtsError& error() const { return std::get<1>(v_); }
  TtsError&& take_error() { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, TtsError> v_;
};

// An operation with nothing to return: empty on success.
using Status = std::optional<TtsError>;

}  // namespace corvanta::tts
