// Markdown as the conversation shows it: markdown-it with raw HTML off,
// code blocks highlighted by highlight.js (a few common languages), and
// every result through DOMPurify, so no outside text ever becomes HTML
// that runs: no scripts, no event attributes, no javascript: or data:
// links. Nothing in an answer is fetched by itself: an image becomes a link
// to it, which opens only when clicked (an image address can carry what the
// model read out to anyone). Loaded with the screens that render answers,
// not the first one.
import MarkdownIt from "markdown-it";
import DOMPurify from "dompurify";
import hljs from "highlight.js/lib/core";
import bash from "highlight.js/lib/languages/bash";
import cpp from "highlight.js/lib/languages/cpp";
import css from "highlight.js/lib/languages/css";
import diff from "highlight.js/lib/languages/diff";
import go from "highlight.js/lib/languages/go";
import javascript from "highlight.js/lib/languages/javascript";
import json from "highlight.js/lib/languages/json";
import python from "highlight.js/lib/languages/python";
import rust from "highlight.js/lib/languages/rust";
import sql from "highlight.js/lib/languages/sql";
import typescript from "highlight.js/lib/languages/typescript";
import xml from "highlight.js/lib/languages/xml";
import yaml from "highlight.js/lib/languages/yaml";
import { forgetDocument, keepDocument, keptDocument, keptFor } from "./kept";

// what is kept for the next start comes from this renderer's build
keptFor(import.meta.url);

const languages: Record<string, typeof bash> = { bash, cpp, css, diff, go, javascript, json, python, rust, sql, typescript, xml, yaml };

// the languages another draws parts of its text in
const embedded: Record<string, string[]> = { xml: ["css", "javascript"] };

// The language a code block names, registered when a block first names it
// rather than all of them when the renderer loads, which a reopened
// conversation waits on. Another name ("py", "sh", "html") is one of their
// aliases, which only their definitions know: all are registered then.
export function codeLanguage(lang: string): string {
  if (!lang) return "";
  if (hljs.getLanguage(lang)) return lang;
  const name = lang.toLowerCase();
  if (Object.hasOwn(languages, name)) {
    // a page's script and style blocks are drawn by their own languages
    for (const used of [name, ...(embedded[name] ?? [])]) if (!hljs.getLanguage(used)) hljs.registerLanguage(used, languages[used]!);
  } else for (const [name, definition] of Object.entries(languages)) if (!hljs.getLanguage(name)) hljs.registerLanguage(name, definition);
  return hljs.getLanguage(lang) ? lang : "";
}

const { escapeHtml } = new MarkdownIt().utils;
const md = new MarkdownIt({
  html: false,
  linkify: true,
  highlight(code, lang) {
    const known = codeLanguage(lang);
    const body = known ? hljs.highlight(code, { language: known, ignoreIllegals: true }).value : escapeHtml(code);
    return `<pre class="code" data-lang="${escapeHtml(known || lang || "")}"><code class="hljs">${body}</code></pre>`;
  },
});

const SAFE_LINK = /^(https?:|mailto:|#)/i;

// An image as a link to its address, named by its alt text and host; an
// address that is not http(s) leaves the alt text alone.
md.renderer.rules.image = (tokens, idx, options, env, self) => {
  const token = tokens[idx]!;
  const alt = self.renderInlineAsText(token.children ?? [], options, env);
  const src = String(token.attrGet("src") ?? "");
  let host: string;
  try {
    host = /^https?:/i.test(src) ? new URL(src).host : "";
  } catch {
    host = "";
  }
  if (!host) return alt ? `<span class="image-alt">${escapeHtml(alt)}</span>` : "";
  const name = alt || "image";
  return (
    `<a class="remote-image" href="${escapeHtml(src)}" title="${escapeHtml(src)}">` +
    `Image: ${escapeHtml(name)} (${escapeHtml(host)}, not loaded: opens in the browser)</a>`
  );
};

// DOMPurify needs a window: the page's, or (in tests) one given here. Two
// sanitizers of the same rules: one answers text, the other the sanitized
// tree (several blocks sanitized in one pass, then parted).
type Purifier = ReturnType<typeof DOMPurify>;
let purifier: Purifier | null = null;
let treePurifier: Purifier | null = null;

export function usePurifierWindow(w: Window & typeof globalThis): void {
  purifier = configure(DOMPurify(w), false);
  treePurifier = configure(DOMPurify(w), true);
}

// Set once: a configuration given with every call is read again at every
// call, which cost a millisecond a block in a long answer.
function configure(p: Purifier, tree: boolean): Purifier {
  p.setConfig({ USE_PROFILES: { html: true }, FORBID_TAGS: ["style", "form", "input"], RETURN_DOM: tree });
  p.addHook("afterSanitizeAttributes", (node) => {
    if (node.tagName === "A") {
      const href = node.getAttribute("href") ?? "";
      if (!SAFE_LINK.test(href.trim())) node.removeAttribute("href");
      node.setAttribute("rel", "noopener noreferrer");
      node.setAttribute("target", "_blank");
    }
    // answers load no image: whatever made one, it keeps no address
    if (node.tagName === "IMG") {
      node.removeAttribute("src");
      node.removeAttribute("srcset");
    }
  });
  return p;
}

function sanitize(html: string): string {
  if (!purifier) purifier = configure(DOMPurify(window), false);
  return purifier.sanitize(html);
}

// Several blocks' HTML sanitized in one pass, each in a box of its own:
// a pass costs about as much for one small block as for many (the page a
// streamed answer adds several blocks to at once).
function sanitizeEach(htmls: readonly string[]): string[] {
  if (htmls.length === 1) return [sanitize(htmls[0]!)];
  if (!treePurifier) treePurifier = configure(DOMPurify(window), true);
  const body = treePurifier.sanitize(htmls.map((h) => `<div>${h}</div>`).join("")) as unknown as HTMLElement;
  const boxes = [...body.children];
  // a box that did not come back whole (no markdown makes one) reads each alone
  if (boxes.length !== htmls.length || boxes.some((b) => b.tagName !== "DIV")) return htmls.map(sanitize);
  return boxes.map((b) => b.innerHTML);
}

// The sanitized HTML of a markdown text.
export function renderMarkdown(text: string): string {
  return sanitize(md.render(text));
}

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

// A line that defines a link reference ("[name]: address"), which changes
// the links of the blocks before it too.
const REFERENCE = /^ {0,3}\[[^\]]+\]:/m;

// What a block was rendered from, before sanitizing: what is kept of it.
const renderedOf = new WeakMap<MarkdownBlock, () => string>();

// Blocks whose HTML is rendered and sanitized for all of them in one pass,
// when the first is asked for; then `drawn` is told.
function blocksOf(sources: readonly string[], render: () => string[], drawn: () => void): MarkdownBlock[] {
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
function keepDrawn(doc: MarkdownDocument): void {
  keepDocument({
    text: doc.text,
    env: doc.env,
    blocks: doc.blocks.map((b, k) => ({ source: b.source, start: doc.starts[k]!, rendered: renderedOf.get(b)!() })),
  });
}

// The top-level blocks of a text read from `offset` of the whole.
function parseBlocks(
  text: string,
  offset: number,
  env: Record<string, unknown>,
): { sources: string[]; starts: number[]; render: () => string[] } {
  const tokens = md.parse(text, env);
  const lines = text.split("\n");
  const lineStarts: number[] = [];
  let at = 0;
  for (const line of lines) {
    lineStarts.push(at);
    at += line.length + 1;
  }
  const sources: string[] = [];
  const starts: number[] = [];
  const groups: (typeof tokens)[] = [];
  let first = 0;
  let depth = 0;
  tokens.forEach((token, i) => {
    depth += token.nesting;
    if (depth !== 0) return;
    const group = tokens.slice(first, i + 1);
    const map = group[0]?.map;
    const source = map ? lines.slice(map[0], map[1]).join("\n") : group.map((t) => t.content).join("");
    groups.push(group);
    sources.push(source);
    starts.push(offset + (map ? lineStarts[map[0]]! : 0));
    first = i + 1;
  });
  return { sources, starts, render: () => groups.map((g) => md.renderer.render(g, md.options, env)) };
}

// A markdown text as its top-level blocks, read as one document (so that
// references and lists read as in renderMarkdown). A streamed answer grows
// at its end: given the document of the text before, only its last block
// and what follows are read again, and the blocks before keep their source,
// so a view that renders each block once by its source redraws only the
// end, not the whole answer at every piece. A new link reference (which
// may change any earlier link), or a text that is no continuation, is
// read whole.
export function parseMarkdown(text: string, previous?: MarkdownDocument): MarkdownDocument {
  const last = previous ? previous.blocks.length - 1 : -1;
  if (previous && last >= 0 && text.startsWith(previous.text)) {
    const from = previous.starts[last]!;
    const tail = text.slice(from);
    if (!REFERENCE.test(tail)) {
      // what was kept of the text before is no answer's any more
      forgetDocument(previous.text);
      const read = parseBlocks(tail, from, previous.env);
      const doc: MarkdownDocument = {
        text,
        blocks: previous.blocks.slice(0, last),
        starts: [...previous.starts.slice(0, last), ...read.starts],
        env: previous.env,
      };
      doc.blocks.push(...blocksOf(read.sources, read.render, () => keepDrawn(doc)));
      return doc;
    }
  }
  // drawn at a start before: its blocks as they were rendered then
  const kept = keptDocument(text);
  const env: Record<string, unknown> = kept?.env ?? {};
  const read = kept
    ? {
        sources: kept.blocks.map((b) => b.source),
        starts: kept.blocks.map((b) => b.start),
        render: () => kept.blocks.map((b) => b.rendered),
      }
    : parseBlocks(text, 0, env);
  const doc: MarkdownDocument = { text, blocks: [], starts: read.starts, env };
  doc.blocks.push(...blocksOf(read.sources, read.render, () => keepDrawn(doc)));
  return doc;
}
