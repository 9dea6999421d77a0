// The highlighter's languages are set up when a code block first names
// one, not when the renderer loads (which a reopened conversation waits
// on): a block named by a language's name sets up that one, a block named
// by an alias all of them, and so does a name no language has (which is
// then drawn as plain text).
import hljs from "highlight.js/lib/core";
import { JSDOM } from "jsdom";
import { beforeAll, beforeEach, expect, it, vi } from "vitest";
import { codeLanguage, renderMarkdown, usePurifierWindow } from "./render";

beforeAll(() => usePurifierWindow(new JSDOM("<!doctype html><body></body>").window as unknown as Window & typeof globalThis));

// each case starts from nothing set up
beforeEach(() => {
  for (const name of hljs.listLanguages()) hljs.unregisterLanguage(name);
});

// The renderer loaded afresh, as a window's start loads it: the files run
// before this one in the same worker have rendered code blocks with the
// modules this one imported.
it("loading the renderer sets up no language", async () => {
  vi.resetModules();
  const { default: highlighter } = await import("highlight.js/lib/core");
  await import("./render");
  expect(highlighter.listLanguages()).toEqual([]);
});

const python = "def f(x):\n    return x";
it.each([
  ["python", python, ["python"], "hljs-keyword"],
  ["Python", python, ["python"], "hljs-keyword"],
  ["py", python, "all", "hljs-keyword"],
  ["brainfudge", python, "all", null],
  // a page's script is drawn as script, not as plain text inside the page
  ["xml", "<script>const x = 1;</script>", ["css", "javascript", "xml"], "hljs-keyword"],
])("a block named %s holding %j sets up %j", (lang, code, setUp, highlighted) => {
  const html = renderMarkdown(`\`\`\`${lang}\n${code}\n\`\`\`\n`);
  const languages = hljs.listLanguages().sort();
  if (setUp === "all") expect(languages.length).toBeGreaterThan(10);
  else expect(languages).toEqual(setUp);
  expect(html.includes(`class="${highlighted}"`)).toBe(highlighted !== null);
  // the next block of that name finds its language set up
  expect(codeLanguage(lang)).toBe(highlighted ? lang : "");
});
