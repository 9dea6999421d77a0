// The answers drawn last, kept for the next start: drawn from what was
// kept, the same as read afresh; what is kept is sanitized again as it is
// drawn; kept only for the renderer's build, within its bounds.
import { JSDOM } from "jsdom";
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { QuotaStorage } from "../app/storage.testing";

const dom = new JSDOM("<!doctype html><body></body>");

// the page's storage, as a window that starts again finds it
let storage: QuotaStorage;
beforeEach(() => {
  storage = new QuotaStorage();
  vi.stubGlobal("localStorage", storage);
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.resetModules();
});

// The renderer as a start of the window loads it: its modules read afresh.
async function start() {
  vi.resetModules();
  const render = await import("./render");
  render.usePurifierWindow(dom.window as unknown as Window & typeof globalThis);
  const kept = await import("./kept");
  return { ...render, ...kept };
}

const drawn = (r: Awaited<ReturnType<typeof start>>, text: string) => r.parseMarkdown(text).blocks.map((b) => b.html());

const ANSWER =
  "## Step 1\n\nA trailing backslash **joins** the next line:\n\n- read the line\n- append the next one\n\n" +
  "```python\ndef joined(lines):\n    return lines\n```\n\nSee [the notes][n].\n\n[n]: https://example.com/notes\n";

test("an answer drawn is drawn at the next start from what was kept, as it was drawn", async () => {
  const first = await start();
  const before = drawn(first, ANSWER);
  expect(before.join("")).toContain("hljs-keyword");
  first.saveKept();
  const stored = JSON.parse(storage.getItem(first.KEPT_KEY)!);
  expect(stored.documents.map((d: { text: string }) => d.text)).toEqual([ANSWER]);

  const next = await start();
  // the highlighter and the parser are not asked again
  const highlighted = vi.spyOn((await import("highlight.js/lib/core")).default, "highlight");
  const doc = next.parseMarkdown(ANSWER);
  expect(doc.blocks.map((b) => b.html())).toEqual(before);
  expect(doc.blocks.map((b) => b.source)).toEqual(first.parseMarkdown(ANSWER).blocks.map((b) => b.source));
  expect(highlighted).not.toHaveBeenCalled();
  // a stream that goes on after it reads on from the kept blocks and their references
  const more = next.parseMarkdown(ANSWER + "\nAnd [again][n].", doc);
  expect(more.blocks.at(-1)!.html()).toContain('href="https://example.com/notes"');
});

test("what is kept is sanitized again as it is drawn", async () => {
  const first = await start();
  drawn(first, ANSWER);
  first.saveKept();
  const stored = JSON.parse(storage.getItem(first.KEPT_KEY)!);
  stored.documents[0].blocks[0].rendered = '<h2 onclick="alert(1)">Step 1</h2><script>alert(2)</script><img src="x" onerror="alert(3)">';
  storage.setItem(first.KEPT_KEY, JSON.stringify(stored));

  const next = await start();
  const html = next.parseMarkdown(ANSWER).blocks[0]!.html();
  const box = dom.window.document.createElement("div");
  box.innerHTML = html;
  expect(box.querySelector("h2")?.textContent).toBe("Step 1");
  expect(box.querySelectorAll("script").length).toBe(0);
  for (const el of box.querySelectorAll("*")) expect(el.getAttributeNames().filter((a) => a.startsWith("on"))).toEqual([]);
  expect(box.querySelector("img")?.getAttribute("src") ?? null).toBeNull();
});

// what the storage holds is used only when it is this build's and well formed
test.each([
  ["another build's", (s: { build: string }) => ({ ...s, build: "corvanta://localhost/assets/render-older.js" })],
  ["an ill-formed one", (s: { build: string }) => ({ ...s, documents: [{ text: ANSWER, blocks: "none" }] })],
  ["unreadable text", () => "{not json"],
])("%s is not drawn from", async (_, change) => {
  const first = await start();
  const before = drawn(first, ANSWER);
  first.saveKept();
  const stored = JSON.parse(storage.getItem(first.KEPT_KEY)!);
  for (const d of stored.documents) for (const b of d.blocks) b.rendered = "<p>kept</p>";
  const changed = change(stored);
  storage.setItem(first.KEPT_KEY, typeof changed === "string" ? changed : JSON.stringify(changed));

  const next = await start();
  expect(drawn(next, ANSWER)).toEqual(before);
});

test("the answers kept are the last drawn, within their bounds", async () => {
  const r = await start();
  for (let i = 0; i < r.KEPT_DOCUMENTS + 3; i++) drawn(r, `answer ${i}`);
  // an answer larger than the bound is drawn and not kept
  drawn(r, "x".repeat(r.KEPT_CHARS));
  // drawn again: the last drawn
  drawn(r, "answer 5");
  r.saveKept();
  const texts = JSON.parse(storage.getItem(r.KEPT_KEY)!).documents.map((d: { text: string }) => d.text);
  expect(texts).toHaveLength(r.KEPT_DOCUMENTS);
  expect(texts[0]).toBe("answer 5");
  expect(texts.slice(1, 4)).toEqual(["answer 14", "answer 13", "answer 12"]);
  expect(texts).not.toContain("answer 2");

  // and within the characters of all of them
  // each about three eighths of the bound with its blocks: two fit
  const big = (i: number) => `${i} ${"y".repeat(r.KEPT_CHARS / 8)}`;
  for (let i = 0; i < 4; i++) drawn(r, big(i));
  r.saveKept();
  const kept = JSON.parse(storage.getItem(r.KEPT_KEY)!).documents.map((d: { text: string }) => d.text);
  expect(kept).toEqual([big(3), big(2)]);
});

test("an answer only parsed, never drawn, is not kept, and a streamed one is kept as last drawn", async () => {
  const r = await start();
  r.parseMarkdown("parsed, not drawn");
  let doc = r.parseMarkdown("The first paragraph.\n\nThe sec");
  doc.blocks.map((b) => b.html());
  doc = r.parseMarkdown("The first paragraph.\n\nThe second, streamed on", doc);
  doc.blocks.map((b) => b.html());
  r.saveKept();
  const kept = JSON.parse(storage.getItem(r.KEPT_KEY)!).documents;
  expect(kept.map((d: { text: string }) => d.text)).toEqual(["The first paragraph.\n\nThe second, streamed on"]);
  const next = await start();
  expect(drawn(next, "The first paragraph.\n\nThe second, streamed on")).toEqual([
    "<p>The first paragraph.</p>\n",
    "<p>The second, streamed on</p>\n",
  ]);
});
