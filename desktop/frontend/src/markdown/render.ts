// Markdown as the conversation shows it: markdown-it with raw HTML off,
// code blocks highlighted by highlight.js (a few common languages), and
// every result through DOMPurify, so no outside text ever becomes HTML
// that runs: no scripts, no event attributes, no javascript: or data:
// links. Loaded with the screens that render answers, not the first one.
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

const languages = { bash, cpp, css, diff, go, javascript, json, python, rust, sql, typescript, xml, yaml };
for (const [name, lang] of Object.entries(languages)) hljs.registerLanguage(name, lang);

const { escapeHtml } = new MarkdownIt().utils;
const md = new MarkdownIt({
  html: false,
  linkify: true,
  highlight(code, lang) {
    const known = lang && hljs.getLanguage(lang) ? lang : "";
    const body = known ? hljs.highlight(code, { language: known, ignoreIllegals: true }).value : escapeHtml(code);
    return `<pre class="code" data-lang="${escapeHtml(known || lang || "")}"><code class="hljs">${body}</code></pre>`;
  },
});

const SAFE_LINK = /^(https?:|mailto:|#)/i;

// DOMPurify needs a window: the page's, or (in tests) one given here.
type Purifier = ReturnType<typeof DOMPurify>;
let purifier: Purifier | null = null;

export function usePurifierWindow(w: Window & typeof globalThis): void {
  purifier = configure(DOMPurify(w));
}

function configure(p: Purifier): Purifier {
  p.addHook("afterSanitizeAttributes", (node) => {
    if (node.tagName === "A") {
      const href = node.getAttribute("href") ?? "";
      if (!SAFE_LINK.test(href.trim())) node.removeAttribute("href");
      node.setAttribute("rel", "noopener noreferrer");
      node.setAttribute("target", "_blank");
    }
    if (node.tagName === "IMG" && !/^https?:/i.test(node.getAttribute("src") ?? "")) node.removeAttribute("src");
  });
  return p;
}

// The sanitized HTML of a markdown text.
export function renderMarkdown(text: string): string {
  if (!purifier) purifier = configure(DOMPurify(window));
  return purifier.sanitize(md.render(text), { USE_PROFILES: { html: true }, FORBID_TAGS: ["style", "form", "input"] });
}
