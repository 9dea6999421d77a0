// The answers drawn last, kept in the page's storage for the next start:
// each answer's text with its top-level blocks as markdown-it rendered
// them (their code highlighted). A later start that reopens the
// conversation draws its last answers from them instead of reading and
// highlighting each again (about two thirds of the markdown's time in the
// first frame, most of it the highlighter setting up a language). What is
// kept is the renderer's output before sanitizing: it is sanitized again
// as it is drawn, as the answer's own text would be, so the storage is
// never trusted with HTML. Kept for the build that rendered it only (the
// build names its renderer by the renderer's sources and the packages it
// is made of), within a bound of answers and of characters.
import { pageStorage } from "../app/storage";

export interface KeptBlock {
  source: string;
  start: number;
  rendered: string;
}

export interface KeptDocument {
  text: string;
  blocks: KeptBlock[];
  env: Record<string, unknown>;
}

export const KEPT_KEY = "corvanta.markdown";
// the answers kept, the last drawn first, and the characters of all of them
export const KEPT_DOCUMENTS = 12;
export const KEPT_CHARS = 256 * 1024;
// the wait after the last answer drawn before the storage is written: a
// stream of answers drawn writes it once
export const KEPT_SAVE_MS = 1000;

interface Stored {
  build: string;
  documents: KeptDocument[];
}

// the renderer's build, set by the build (vite.config.ts)
declare const __MARKDOWN_RENDERER__: string;
const build = __MARKDOWN_RENDERER__;

let kept: KeptDocument[] | null = null;
let saving: ReturnType<typeof setTimeout> | null = null;

function size(d: KeptDocument): number {
  return d.blocks.reduce((n, b) => n + b.source.length + b.rendered.length, d.text.length);
}

function wellFormed(d: unknown): d is KeptDocument {
  if (!d || typeof d !== "object") return false;
  const { text, blocks, env } = d as Record<string, unknown>;
  return (
    typeof text === "string" &&
    !!env &&
    typeof env === "object" &&
    Array.isArray(blocks) &&
    blocks.every(
      (b: unknown) =>
        !!b &&
        typeof b === "object" &&
        typeof (b as KeptBlock).source === "string" &&
        typeof (b as KeptBlock).start === "number" &&
        typeof (b as KeptBlock).rendered === "string",
    )
  );
}

// What the storage keeps for this build; read once. Unreadable, of
// another build or ill-formed: nothing.
function documents(): KeptDocument[] {
  if (kept) return kept;
  kept = [];
  try {
    const v = JSON.parse(pageStorage()?.getItem(KEPT_KEY) ?? "null") as Stored | null;
    if (v && v.build === build && Array.isArray(v.documents)) kept = v.documents.filter(wellFormed);
  } catch {
    // read as none
  }
  return kept;
}

// The kept rendering of exactly this text, if any.
export function keptDocument(text: string): KeptDocument | undefined {
  return documents().find((d) => d.text === text);
}

// Keeps a text's rendering as the last drawn; written to the storage a
// moment after the last one.
export function keepDocument(d: KeptDocument): void {
  if (size(d) > KEPT_CHARS) return;
  const list = [d, ...documents().filter((k) => k.text !== d.text)];
  let total = 0;
  kept = list.slice(0, KEPT_DOCUMENTS).filter((k) => (total += size(k)) <= KEPT_CHARS);
  saving ??= setTimeout(saveKept, KEPT_SAVE_MS);
}

// A text that went on (a streamed answer): what was kept of it is no
// answer's any more.
export function forgetDocument(text: string): void {
  const list = documents();
  const at = list.findIndex((d) => d.text === text);
  if (at < 0) return;
  list.splice(at, 1);
  saving ??= setTimeout(saveKept, KEPT_SAVE_MS);
}

// a window closing keeps what was drawn in its last moment too
if (typeof window !== "undefined") window.addEventListener("pagehide", flushKept);

// What was kept since the storage was last written, written now.
export function flushKept(): void {
  if (saving !== null) saveKept();
}

export function saveKept(): void {
  if (saving !== null) clearTimeout(saving);
  saving = null;
  try {
    pageStorage()?.setItem(KEPT_KEY, JSON.stringify({ build, documents: documents() } satisfies Stored));
  } catch {
    // a full or refused storage only keeps nothing for the next start
  }
}
