// What the page and the terminals' worker say to each other (stream.ts,
// stream_worker.ts). Bytes travel by transfer, never copied.
import type { DaemonLocation } from "../../daemon/client";

export type ToWorker =
  // the answer to a "locate": where the daemon is, or why that is not known
  | { op: "located"; ask: number; location: DaemonLocation | null; error: string | null }
  | { op: "open"; id: string; shell: string; cwd: string; cols: number; rows: number }
  | { op: "type"; id: string; text: string; binary: boolean }
  | { op: "resize"; id: string; cols: number; rows: number }
  | { op: "close"; id: string }
  // the terminal has parsed the hand-off numbered `hand`; its buffer comes back
  | { op: "parsed"; id: string; hand: number; buffer: ArrayBuffer | null };

export type FromWorker =
  | { op: "locate"; ask: number }
  | { op: "output"; id: string; hand: number; bytes: Uint8Array }
  | { op: "exited"; id: string }
  | { op: "problem"; id: string; text: string | null }
  | { op: "opened"; id: string }
  | { op: "open-failed"; id: string; text: string }
  | { op: "closed"; id: string }
  | { op: "close-failed"; id: string; text: string };
