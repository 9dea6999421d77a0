// Markdown as the conversation shows it: markdown-it with raw HTML off,
// code blocks highlighted by highlight.js (a few common languages), and
// every result through DOMPurify (./purify), so no outside text ever
// becomes HTML that runs: no scripts, no event attributes, no javascript:
// or data: links. Nothing in an answer is fetched by itself: an image
// becomes a link to it, which opens only when clicked (an image address
// can carry what the model read out to anyone). Loaded with the screens
// that render answers, not the first one; a conversation the window
// reopens on draws the answers kept from the start before without it
// (./answers).
import MarkdownIt from "markdown-it";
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
import { blocksOf, keepDrawn, keptMarkdown, type MarkdownDocument } from "./blocks";
import { forgetDocument } from "./kept";
import { sanitize } from "./purify";

export type { MarkdownBlock, MarkdownDocument } from "./blocks";
export { usePurifierWindow } from "./purify";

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

// The sanitized HTML of a markdown text.
export function renderMarkdown(text: string): string {
  return sanitize(md.render(text));
}

// A line that defines a link reference ("[name]: address"), which changes
// the links of the blocks before it too.
const REFERENCE = /^ {0,3}\[[^\]]+\]:/m;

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
  const kept = keptMarkdown(text);
  if (kept) return kept;
  const env: Record<string, unknown> = {};
  const read = parseBlocks(text, 0, env);
  const doc: MarkdownDocument = { text, blocks: [], starts: read.starts, env };
  doc.blocks.push(...blocksOf(read.sources, read.render, () => keepDrawn(doc)));
  return doc;
}
