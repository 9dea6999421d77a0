// A markdown text as its top-level blocks, each drawn from its sanitized
// HTML; and a text drawn at a start before, made again from what was kept
// of it, which needs neither the parser nor the highlighter (./render
// loads them): a window reopening on a conversation draws its last answers
// before they are loaded.
import { keepDocument, keptDocument } from "./kept";
import { sanitizeEach } from "./purify";

// One top-level block of a markdown text (a paragraph, a list, a code
// block, ...): its source lines, which name it, and its sanitized HTML,
// made when first asked for (its code highlighted).
export interface MarkdownBlock {
  source: string;
  html: () => string;
}

// A markdown text as its top-level blocks, with where each starts in the
// text and what the parse collected (the link references).
export interface MarkdownDocument {
  text: string;
  blocks: MarkdownBlock[];
  starts: number[];
  env: Record<string, unknown>;
}

// What a block was rendered from, before sanitizing: what is kept of it.
const renderedOf = new WeakMap<MarkdownBlock, () => string>();

// Blocks whose HTML is rendered and sanitized for all of them in one pass,
// when the first is asked for; then `drawn` is told.
export function blocksOf(sources: readonly string[], render: () => string[], drawn: () => void): MarkdownBlock[] {
  let rendered: string[] | null = null;
  let html: string[] | null = null;
  const made = () => (rendered ??= render());
  return sources.map((source, k) => {
    const block: MarkdownBlock = {
      source,
      html: () => {
        if (!html) {
          html = sanitizeEach(made());
          drawn();
        }
        return html[k]!;
      },
    };
    renderedOf.set(block, () => made()[k]!);
    return block;
  });
}

// A text's rendering, once drawn, kept for the next start.
export function keepDrawn(doc: MarkdownDocument): void {
  keepDocument({
    text: doc.text,
    env: doc.env,
    blocks: doc.blocks.map((b, k) => ({ source: b.source, start: doc.starts[k]!, rendered: renderedOf.get(b)!() })),
  });
}

// The document of a text drawn at a start before, as it was rendered
// then; undefined when none was kept of it.
export function keptMarkdown(text: string): MarkdownDocument | undefined {
  const kept = keptDocument(text);
  if (!kept) return undefined;
  const doc: MarkdownDocument = { text, blocks: [], starts: kept.blocks.map((b) => b.start), env: kept.env };
  doc.blocks.push(
    ...blocksOf(
      kept.blocks.map((b) => b.source),
      () => kept.blocks.map((b) => b.rendered),
      () => keepDrawn(doc),
    ),
  );
  return doc;
}
