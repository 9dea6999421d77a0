// A stand-in of the speech model's release server for the end-to-end tests:
// a tiny model with the speech model's signature and a voice file, made by
// Debian's python3 (python3-onnx, python3-numpy), served where the daemon's
// set-up fetches the release. Its audio is the voice's style values, so the
// WAV it makes is short and real.
import { execFileSync } from "node:child_process";
import { once } from "node:events";
import { createServer } from "node:http";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const MAKE = `
import sys
import numpy as np
import onnx
from onnx import TensorProto, helper
model_path, voices_path = sys.argv[1], sys.argv[2]
graph = helper.make_graph(
    [helper.make_node('Shape', ['input_ids'], ['n']),
     helper.make_node('Mul', ['style', 'speed'], ['scaled']),
     helper.make_node('Tile', ['scaled', 'n'], ['tiled']),
     helper.make_node('Reshape', ['tiled', 'flat'], ['samples'])],
    'tiny',
    [helper.make_tensor_value_info('input_ids', TensorProto.INT64, [1, 'n']),
     helper.make_tensor_value_info('style', TensorProto.FLOAT, [1, 256]),
     helper.make_tensor_value_info('speed', TensorProto.FLOAT, [1])],
    [helper.make_tensor_value_info('samples', TensorProto.FLOAT, ['m'])],
    [helper.make_tensor('flat', TensorProto.INT64, [1], [-1])])
model = helper.make_model(graph, opset_imports=[helper.make_opsetid('', 13)])
model.ir_version = 7
onnx.save(model, model_path)
rows = ((np.arange(510, dtype=np.float32) + 1) / 1000).reshape(510, 1, 1) * np.ones((1, 1, 256), dtype=np.float32)
with open(voices_path, 'wb') as f:
    np.savez(f, af_bella=rows)
`;

const RELEASE = "/kokoro-onnx/releases/download/model-files-v1.0/";

// Starts the release server; env() gives the daemon's settings that point at it.
export async function startSpeechRelease() {
  const dir = mkdtempSync(join(tmpdir(), "corvanta-speech-"));
  const modelPath = join(dir, "model.onnx");
  const voicesPath = join(dir, "voices.bin");
  execFileSync("/usr/bin/python3", ["-c", MAKE, modelPath, voicesPath]);
  const files = {
    [`${RELEASE}kokoro-v1.0.int8.onnx`]: readFileSync(modelPath),
    [`${RELEASE}voices-v1.0.bin`]: readFileSync(voicesPath),
  };
  const server = createServer((req, res) => {
    const body = files[req.url ?? ""];
    if (req.method !== "GET" || !body) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": body.length });
    res.end(body);
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const url = `http://127.0.0.1:${server.address().port}`;
  return {
    env: () => ({
      CORVANTA_TTS_RELEASE_URL: url,
      CORVANTA_TTS_MODEL_BYTES: String(files[`${RELEASE}kokoro-v1.0.int8.onnx`].length),
      CORVANTA_TTS_VOICES_BYTES: String(files[`${RELEASE}voices-v1.0.bin`].length),
    }),
    async close() {
      server.closeAllConnections();
      server.close();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
