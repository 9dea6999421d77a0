import { describe, expect, test } from "vitest";
import { downloadStep, downloadView, statusLines, stepOf, type SttProgress, type SttStatus } from "./sttState";

const progress = (p: Partial<SttProgress>): SttProgress => ({
  size: "tiny",
  downloaded_bytes: 0,
  total_bytes: 0,
  done: false,
  connecting: false,
  error: null,
  ...p,
});

describe("a model download's progress", () => {
  test.each([
    ["connecting", progress({ connecting: true }), { value: 0, max: 1, text: "connecting…", done: false, failed: false }],
    ["length unknown", progress({ downloaded_bytes: 3 * 1048576 }), { value: 0, max: 1, text: "3.0 MB", done: false, failed: false }],
    [
      "half way",
      progress({ downloaded_bytes: 1048576, total_bytes: 2097152 }),
      { value: 1048576, max: 2097152, text: "1.0 MB of 2.0 MB", done: false, failed: false },
    ],
    [
      "done",
      progress({ downloaded_bytes: 5000, total_bytes: 5000, done: true }),
      { value: 5000, max: 5000, text: "done: 0.0 MB (5000 bytes)", done: true, failed: false },
    ],
    // a server that sends more than it announced does not overfill the bar
    [
      "past the length",
      progress({ downloaded_bytes: 7000, total_bytes: 5000 }),
      { value: 5000, max: 5000, text: "0.0 MB of 0.0 MB", done: false, failed: false },
    ],
    [
      "failed",
      progress({ downloaded_bytes: 10, total_bytes: 50, done: true, error: "Download failed with HTTP 404" }),
      { value: 10, max: 50, text: "failed: Download failed with HTTP 404", done: true, failed: true },
    ],
  ])("%s", (_, p, want) => {
    expect(downloadView(p)).toEqual({ size: "tiny", ...want });
  });

  test("the chat box's step has a fraction only with a known length", () => {
    expect(downloadStep(progress({ downloaded_bytes: 5 }))).toMatchObject({ fraction: null });
    expect(downloadStep(progress({ downloaded_bytes: 5, total_bytes: 10 }))).toMatchObject({ fraction: 0.5 });
  });
});

describe("the speech status", () => {
  const status = (s: Partial<SttStatus>): SttStatus => ({
    model_loaded: false,
    model_size: null,
    model_path: null,
    model_file_exists: false,
    models_on_disk: [],
    ...s,
  });
  test.each([
    [
      "nothing yet",
      status({}),
      { model: "none loaded", file: "—", onDisk: "no model downloaded yet" },
      { step: "needs-model", onDisk: null },
    ],
    [
      "on disk, not loaded",
      status({ model_size: "base", model_path: "/m/ggml-base.bin", model_file_exists: true, models_on_disk: ["base", "small"] }),
      { model: "none loaded (base is on disk)", file: "/m/ggml-base.bin", onDisk: "base, small" },
      { step: "needs-model", onDisk: "base" },
    ],
    [
      "loaded, its file since removed",
      status({ model_loaded: true, model_size: "tiny", model_path: "/m/ggml-tiny.bin" }),
      { model: "tiny (loaded)", file: "/m/ggml-tiny.bin (missing)", onDisk: "no model downloaded yet" },
      { step: "ready" },
    ],
  ])("%s", (_, s, lines, step) => {
    expect(statusLines(s)).toEqual(lines);
    expect(stepOf(s)).toEqual(step);
  });
});
