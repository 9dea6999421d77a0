// @vitest-environment jsdom
// A later start draws the answers kept from the start before as they were
// drawn, without the renderer (the parser and the highlighter): it is not
// loaded for them. An answer that was not kept waits for it, and is drawn
// by it once it is here.
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { QuotaStorage } from "../app/storage.testing";

beforeEach(() => {
  vi.stubGlobal("localStorage", new QuotaStorage());
});
afterEach(() => {
  vi.doUnmock("./render");
  vi.unstubAllGlobals();
  vi.resetModules();
});

const ANSWER = "## Step 1\n\nA trailing backslash **joins** the next line:\n\n" + "```python\ndef joined(lines):\n    return lines\n```\n";

// The start before: the answer drawn by the renderer, and kept.
async function drawnBefore(text: string): Promise<string[]> {
  vi.resetModules();
  const render = await import("./render");
  const html = render.parseMarkdown(text).blocks.map((b) => b.html());
  (await import("./kept")).saveKept();
  vi.resetModules();
  return html;
}

test("a kept answer is drawn as it was drawn, with its code coloured, and the renderer is not loaded for it", async () => {
  const before = await drawnBefore(ANSWER);
  expect(before.join("")).toContain("hljs-keyword");
  // a renderer that loads fails the test
  vi.doMock("./render", () => {
    throw new Error("the renderer was loaded");
  });
  const answers = await import("./answers");
  expect(answers.drawableNow(ANSWER)).toBe(true);
  const doc = answers.answerDocument(ANSWER)!;
  expect(doc.blocks.map((b) => b.html())).toEqual(before);
  expect(answers.rendererLoaded()).toBe(false);
  // the same text again is the document drawn, not read afresh
  expect(answers.answerDocument(ANSWER, doc)).toBe(doc);
});

test("an answer not kept waits for the renderer and is drawn by it once it is here", async () => {
  await drawnBefore(ANSWER);
  const answers = await import("./answers");
  const other = "Another answer with `code`.";
  expect(answers.drawableNow(other)).toBe(false);
  expect(answers.answerDocument(other)).toBeNull();
  let told = 0;
  answers.whenRendererLoaded(() => (told += 1));
  await answers.loadRenderer();
  expect(told).toBe(1);
  expect(answers.drawableNow(other)).toBe(true);
  expect(answers.answerDocument(other)!.blocks.map((b) => b.html())).toEqual(["<p>Another answer with <code>code</code>.</p>\n"]);
  // a streamed answer read on from the kept one
  const kept = answers.answerDocument(ANSWER)!;
  const more = answers.answerDocument(ANSWER + "\nAnd on.", kept)!;
  expect(more.blocks.at(-1)!.html()).toBe("<p>And on.</p>\n");
});
