// The answers of the conversation as the chat screen draws them: by the
// renderer (./render) once it is loaded; before that, an answer drawn at a
// start before from what was kept of it (./blocks), which needs only the
// sanitizer. The renderer (the parser, the highlighter and their
// languages, four fifths of the markdown's code) is loaded apart: a window
// reopening on a conversation whose answers in sight were kept draws them
// before it is here.
import { keptMarkdown, type MarkdownDocument } from "./blocks";
import { keptDocument } from "./kept";

type Renderer = typeof import("./render");
let renderer: Renderer | null = null;
let asked: Promise<Renderer> | null = null;
const waiting = new Set<() => void>();

// The renderer, asked for once (again after a failed load).
export function loadRenderer(): Promise<Renderer> {
  asked ??= import("./render").then(
    (m) => {
      renderer = m;
      for (const told of [...waiting]) told();
      return m;
    },
    (e: unknown) => {
      asked = null;
      throw e;
    },
  );
  return asked;
}

export function rendererLoaded(): boolean {
  return renderer !== null;
}

// Tells `loaded` once the renderer is here; the function returned stops that.
export function whenRendererLoaded(loaded: () => void): () => void {
  waiting.add(loaded);
  return () => waiting.delete(loaded);
}

// Whether the text can be drawn now: the renderer is here, or the text was
// kept whole.
export function drawableNow(text: string): boolean {
  return renderer !== null || keptDocument(text) !== undefined;
}

// The text's document (read on from the one before it, of the text it
// went on from; the one before itself, of the same text, as it is drawn
// already), or null when it needs the renderer (loadRenderer).
export function answerDocument(text: string, previous?: MarkdownDocument): MarkdownDocument | null {
  if (previous?.text === text) return previous;
  if (renderer) return renderer.parseMarkdown(text, previous);
  return keptMarkdown(text) ?? null;
}
