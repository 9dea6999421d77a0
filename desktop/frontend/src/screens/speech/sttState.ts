// The microphone button's state, derived from the desktop's speech-to-text
// status and its model download's progress events.
export interface SttStatus {
  model_loaded: boolean;
  model_size: string | null;
  model_path: string | null;
  model_file_exists: boolean;
  models_on_disk: string[];
}

export interface SttProgress {
  size: string;
  downloaded_bytes: number;
  total_bytes: number;
  done: boolean;
  connecting: boolean;
  error: string | null;
}

export type MicStep =
  | { step: "checking" }
  | { step: "needs-model"; onDisk: string | null }
  | { step: "downloading"; size: string; fraction: number | null; text: string }
  | { step: "ready" }
  | { step: "recording" }
  | { step: "transcribing" };

// What the button offers while no recording runs, from the status.
export function stepOf(status: SttStatus): MicStep {
  if (status.model_loaded) return { step: "ready" };
  return { step: "needs-model", onDisk: status.models_on_disk[0] ?? null };
}

const mb = (n: number) => `${(n / 1024 / 1024).toFixed(1)} MB`;

// A progress event as the button shows it; a fraction only when the total is known.
export function downloadStep(p: SttProgress): MicStep {
  const text = p.connecting
    ? "connecting…"
    : p.total_bytes > 0
      ? `${mb(p.downloaded_bytes)} of ${mb(p.total_bytes)}`
      : `${mb(p.downloaded_bytes)}`;
  return {
    step: "downloading",
    size: p.size,
    fraction: p.total_bytes > 0 ? Math.min(1, p.downloaded_bytes / p.total_bytes) : null,
    text,
  };
}

// The sizes the desktop fetches and loads, smallest first.
export const MODEL_SIZES = ["tiny", "base", "small"] as const;

// A download's progress as the Speech screen shows it: a bar in bytes (its
// end unknown until the server said the length) and a line of text.
export interface DownloadView {
  size: string;
  value: number;
  max: number;
  text: string;
  done: boolean;
  failed: boolean;
}

export function downloadView(p: SttProgress): DownloadView {
  const known = p.total_bytes > 0;
  const text = p.error
    ? `failed: ${p.error}`
    : p.done
      ? `done: ${mb(p.downloaded_bytes)} (${p.downloaded_bytes} bytes)`
      : p.connecting
        ? "connecting…"
        : known
          ? `${mb(p.downloaded_bytes)} of ${mb(p.total_bytes)}`
          : mb(p.downloaded_bytes);
  return {
    size: p.size,
    value: known ? Math.min(p.downloaded_bytes, p.total_bytes) : 0,
    max: known ? p.total_bytes : 1,
    text,
    done: p.done,
    failed: p.error !== null,
  };
}

// What the status says, line by line, for people.
export function statusLines(s: SttStatus): { model: string; file: string; onDisk: string } {
  return {
    model: s.model_loaded ? `${s.model_size} (loaded)` : s.model_size ? `none loaded (${s.model_size} is on disk)` : "none loaded",
    file: s.model_path ? `${s.model_path}${s.model_file_exists ? "" : " (missing)"}` : "—",
    onDisk: s.models_on_disk.length ? s.models_on_disk.join(", ") : "no model downloaded yet",
  };
}
