#pragma once
// Small stand-ins of the speech model and the voice file, made by Debian's
// python3 with python3-onnx and python3-numpy, for tests that load the
// speech engine without the real (88 MB) model.

#include <filesystem>
#include <string>

namespace corvanta::testkit {

struct TinyModel {
  // The name of the model's ids input: "input_ids" or "tokens".
  std::string ids_input = "input_ids";
  // The output's element type: "float", or "int64" for a model whose
  // output cannot be read as audio.
  std::string output_type = "float";
};

// An ONNX model with the speech model's signature (ids int64 [1, N], style
// float [1, 256], speed float [1]) whose one output holds 256 * N samples:
// the style vector times the speed, repeated N times.
void make_tiny_speech_model(const std::filesystem::path& path, const TinyModel& model = {});

// An NPZ voice file whose voices (each 510 rows of 256 floats) have row r
// filled with (r + 1) / 1000: a sample's value tells the row it came from.
void make_voice_file(const std::filesystem::path& path, const std::string& voices = "af_bella,am_adam");

}  // namespace corvanta::testkit
