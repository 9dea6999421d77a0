// @vitest-environment jsdom
// The conversation's first frame draws the rows in sight and one more, so
// that a window reopening on a long conversation draws no more than it
// shows; the frame after it is painted adds the rows a scroll reaches
// next. The page's layout is given: rows as tall as their estimate, the
// list 600 pixels high. The list is drawn again for its own entries and
// actions, not with each render of the screen around it.
import { act, createElement, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, beforeEach, expect, test, vi } from "vitest";
import { loadRenderer } from "../../markdown/answers";
import { KEPT_KEY } from "../../markdown/kept";
import type { Entry } from "./conversation";
import { Conversation, estimatedHeight, FIRST_OVERSCAN, OVERSCAN } from "./Conversation";
import type { EntryActions } from "./Entries";

// each render of the list asks for its virtualizer once: counted here
const virtual = vi.hoisted(() => ({ renders: 0 }));
vi.mock("@tanstack/react-virtual", async (actual) => {
  const real = await actual<typeof import("@tanstack/react-virtual")>();
  return {
    ...real,
    useVirtualizer: ((options: Parameters<typeof real.useVirtualizer>[0]) => {
      virtual.renders += 1;
      return real.useVirtualizer(options);
    }) as typeof real.useVirtualizer,
  };
});

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const VIEW = 600;
const entries: Entry[] = Array.from({ length: 30 }, (_, i) => ({
  type: "message",
  key: `m${i}`,
  role: i % 2 ? "assistant" : "user",
  content: Array.from({ length: 8 }, (_, l) => `line ${l} of message ${i}`).join("\n"),
}));
const actions: EntryActions = {
  running: false,
  resend: () => undefined,
  questionOf: () => null,
  answerApproval: () => undefined,
  restoreCheckpoint: async () => undefined,
  awaitsApproval: () => false,
};

let box: HTMLDivElement;
let root: Root;

// the list as the screen draws it when its answers were not kept: with the renderer here
beforeAll(async () => {
  await loadRenderer();
});

beforeEach(() => {
  vi.stubGlobal("innerHeight", VIEW);
  vi.stubGlobal(
    "ResizeObserver",
    class {
      observe() {}
      unobserve() {}
      disconnect() {}
    },
  );
  Element.prototype.scrollTo = () => undefined;
  vi.spyOn(Element.prototype, "clientHeight", "get").mockImplementation(function (this: Element) {
    return this.classList.contains("chat-conversation") ? VIEW : 0;
  });
  vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockImplementation(function (this: HTMLElement) {
    const index = this.dataset.index;
    return index === undefined ? 0 : estimatedHeight(entries[Number(index)]!);
  });
  box = document.createElement("div");
  document.body.append(box);
  root = createRoot(box);
});

afterEach(() => {
  act(() => root.unmount());
  box.remove();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

const drawn = () => [...box.querySelectorAll<HTMLElement>(".chat-row")].map((r) => Number(r.dataset.index));
const frame = () => act(() => new Promise<void>((resolve) => requestAnimationFrame(() => resolve())));

test("the first frame draws the rows in sight and one more; the rows beyond come once it is painted", async () => {
  const inSight = Math.ceil(VIEW / estimatedHeight(entries[0]!));
  await act(async () => root.render(createElement(Conversation, { entries, actions })));
  const first = drawn();
  expect(first).toEqual(Array.from({ length: inSight + FIRST_OVERSCAN }, (_, i) => entries.length - inSight - FIRST_OVERSCAN + i));
  await frame();
  await frame();
  await frame();
  const later = drawn();
  expect(later).toEqual(Array.from({ length: inSight + OVERSCAN }, (_, i) => entries.length - inSight - OVERSCAN + i));
  // and the answers drawn are in the storage for the next start at once,
  // not a moment later (the window may be closed before it)
  const stored = JSON.parse(localStorage.getItem(KEPT_KEY) ?? "null") as { documents: { text: string }[] } | null;
  const answers = later.map((i) => entries[i]!).filter((e) => e.type === "message" && e.role === "assistant");
  for (const a of answers) expect(stored?.documents.map((d) => d.text)).toContain(a.type === "message" && a.content);
});

test("the first frame draws the answers' code coloured, with its code bars, and the frames after leave it as it is", async () => {
  const code: Entry[] = Array.from({ length: 4 }, (_, i) => ({
    type: "message",
    key: `c${i}`,
    role: "assistant",
    content: `Step ${i}:\n\n\`\`\`python\ndef step_${i}(line):\n    return line\n\`\`\``,
  }));
  const blocks = () => [...box.querySelectorAll(".chat-row .chat-code-block")];
  await act(async () => root.render(createElement(Conversation, { entries: code, actions })));
  expect(blocks().length).toBe(code.length);
  const first = blocks();
  for (const b of first) {
    expect(b.querySelector(".chat-code-bar > button.copy-code")).not.toBeNull();
    expect(b.querySelector("pre.code code.hljs")?.textContent).toMatch(/^def step_\d\(line\):\n {4}return line\n$/);
    expect(b.querySelector("pre.code .hljs-keyword")?.textContent).toBe("def");
  }
  await frame();
  await frame();
  await frame();
  // the same elements: nothing in sight is drawn again
  expect(blocks()).toEqual(first);
});

test("the screen drawn again around the list leaves it as it is; new entries draw it again", async () => {
  let redraw: (n: number) => void = () => undefined;
  let swap: (e: Entry[]) => void = () => undefined;
  function Screen() {
    const [n, setN] = useState(0);
    const [shown, setShown] = useState<Entry[]>(entries);
    redraw = setN;
    swap = setShown;
    return createElement("div", { "data-n": n }, createElement(Conversation, { entries: shown, actions }));
  }
  await act(async () => root.render(createElement(Screen)));
  await frame();
  await frame();
  await frame();
  const settled = virtual.renders;
  await act(async () => redraw(1));
  await act(async () => redraw(2));
  expect(box.querySelector("[data-n]")?.getAttribute("data-n")).toBe("2");
  expect(virtual.renders).toBe(settled);
  // the last answer grown by a streamed piece
  const grown = entries.map((e, i) => (i === entries.length - 1 && e.type === "message" ? { ...e, content: `${e.content} and more` } : e));
  await act(async () => swap(grown));
  expect(virtual.renders).toBeGreaterThan(settled);
  expect(box.querySelector(`.chat-row[data-index="${entries.length - 1}"]`)?.textContent).toContain("and more");
});
