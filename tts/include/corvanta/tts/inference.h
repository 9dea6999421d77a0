#pragma once
// The speech model's runtime behind a small interface: the real one runs
// ONNX Runtime (loaded at run time), tests may put their own in its place.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "corvanta/tts/error.h"

namespace corvanta::tts {

// One named input of a run.
struct TensorInput {
  std::string name;
  std::vector<std::int64_t> shape;
  std::variant<std::vector<std::int64_t>, std::vector<float>> values;
  // What a failure to make this tensor is called ("style tensor").
  std::string label;
};

class InferenceSession {
 public:
  virtual ~InferenceSession() = default;
  // The input names the model declares.
  virtual const std::vector<std::string>& input_names() const = 0;
  // Runs the model once; the first output's elements as floats, or the
  // Inference error ("<label>: ...", "Run: ...", "Extract output: ...").
  virtual Result<std::vector<float>> run(std::span<const TensorInput> inputs) = 0;
};

// A session over the model file on ONNX Runtime: libonnxruntime.so.1 from
// CORVANTA_ONNXRUNTIME_PATH, else beside the program, else the system's
// library path. Two intra-op threads, no execution provider. Failures are
// Inference errors: "Session builder: ...", "Set threads: ...", "Load model: ...".
Result<std::unique_ptr<InferenceSession>> open_onnx_session(const std::filesystem::path& model);

}  // namespace corvanta::tts
