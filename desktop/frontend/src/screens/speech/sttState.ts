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

// A progress event as the button shows it; a fraction only when the total is known.
export function downloadStep(p: SttProgress): MicStep {
  const mb = (n: number) => `${(n / 1024 / 1024).toFixed(1)} MB`;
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
