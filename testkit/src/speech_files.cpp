/*
 * Writes small ONNX speech models and voice archives for tests, by handing embedded scripts to
 * python3 with the output path and options as arguments; the interpreter needs the onnx and numpy
 * modules.
 */
#include "corvanta/testkit/speech_files.h"

#include <stdexcept>

#include "corvanta/process/command.h"

namespace corvanta::testkit {
namespace {

// The output is the style vector times speed, repeated once per id: ids of shape [1, 3] tile [1,
// 256] into [1, 768], which is flattened to 768 samples.
constexpr const char* kModelScript = R"PY(
import sys
import onnx
from onnx import TensorProto, helper
path, ids, out_type = sys.argv[1], sys.argv[2], sys.argv[3]
nodes = [
    helper.make_node('Shape', [ids], ['ids_shape']),
    helper.make_node('Mul', ['style', 'speed'], ['scaled']),
    helper.make_node('Tile', ['scaled', 'ids_shape'], ['tiled']),
    helper.make_node('Reshape', ['tiled', 'flat'], ['samples']),
]
out_name = 'samples'
elem = TensorProto.FLOAT
if out_type == 'int64':
    nodes.append(helper.make_node('Cast', ['samples'], ['audio'], to=TensorProto.INT64))
    out_name, elem = 'audio', TensorProto.INT64
graph = helper.make_graph(
    nodes, 'tiny',
    [helper.make_tensor_value_info(ids, TensorProto.INT64, [1, 'n']),
     helper.make_tensor_value_info('style', TensorProto.FLOAT, [1, 256]),
     helper.make_tensor_value_info('speed', TensorProto.FLOAT, [1])],
    [helper.make_tensor_value_info(out_name, elem, ['m'])],
    [helper.make_tensor('flat', TensorProto.INT64, [1], [-1])])
model = helper.make_model(graph, opset_imports=[helper.make_opsetid('', 13)])
model.ir_version = 7
onnx.checker.check_model(model)
onnx.save(model, path)
)PY";

// Row i holds (i + 1) / 1000 in all 256 places, from 0.001 to 0.510, so a value tells which row
// was used. Each voice gets the same rows, and empty names are skipped: "a,,b" gives a and b. An
// open file is passed because savez adds .npz to a bare path that lacks it.
constexpr const char* kVoicesScript = R"PY(
import sys
import numpy as np
path, names = sys.argv[1], sys.argv[2]
rows = ((np.arange(510, dtype=np.float32) + 1) / 1000).reshape(510, 1, 1) * np.ones((1, 1, 256), dtype=np.float32)
with open(path, 'wb') as f:
    np.savez(f, **{n: rows for n in names.split(',') if n})
)PY";

void run_python(const char* script, std::vector<std::string> args) {
  // With -c, sys.argv[0] is "-c", so the caller's arguments begin at sys.argv[1].
  args.insert(args.begin(), {"-c", script});
  const auto r = process::run(process::Command{"/usr/bin/python3", std::move(args)});
  if (!r.status.success()) throw std::runtime_error("python3 failed: " + r.err);
}

}  // namespace

void make_tiny_speech_model(const std::filesystem::path& path, const TinyModel& model) {
  run_python(kModelScript, {path.string(), model.ids_input, model.output_type});
}

void make_voice_file(const std::filesystem::path& path, const std::string& voices) {
  run_python(kVoicesScript, {path.string(), voices});
}

}  // namespace corvanta::testkit
