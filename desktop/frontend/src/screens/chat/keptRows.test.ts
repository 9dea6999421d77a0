// @vitest-environment jsdom
// A window reopening on a conversation draws its first frame before the
// markdown renderer is loaded only when every answer of that frame's rows,
// and of the row after them, was kept from the start before: else the
// rows would be drawn without their answers. Answers far above, which the
// frame does not draw, do not hold it back.
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { QuotaStorage } from "../../app/storage.testing";
import type { Entry } from "./conversation";

const VIEW = 600;

// The start's bound (a timer of a few seconds) loads the renderer once it
// passes; on a busy machine it passed while a test still imported its
// modules. Held still here, it loads the renderer only where a test asks.
beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  vi.stubGlobal("localStorage", new QuotaStorage());
  vi.stubGlobal("innerHeight", VIEW);
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.resetModules();
});

const answer = (i: number) => `## Step ${i}\n\n\`\`\`python\ndef step_${i}(line):\n    return line\n\`\`\`\n`;
const entries: Entry[] = Array.from({ length: 30 }, (_, i) => ({
  type: "message",
  key: `m${i}`,
  role: i % 2 ? "assistant" : "user",
  content: i % 2 ? answer(i) : `Question ${i}?`,
}));

// The start before drew (and kept) the answers of these entries, and no others.
async function keptFrom(drawn: readonly Entry[]): Promise<typeof import("./Conversation")> {
  localStorage.clear();
  vi.resetModules();
  const render = await import("../../markdown/render");
  for (const e of drawn) if (e.type === "message" && e.role !== "user") render.parseMarkdown(e.content).blocks.forEach((b) => b.html());
  (await import("../../markdown/kept")).saveKept();
  vi.resetModules();
  return import("./Conversation");
}

test("the first frame is drawn from the kept answers when those of its rows and the row after them were kept", async () => {
  const { estimatedHeight, firstRowsDrawable, FIRST_OVERSCAN } = await keptFrom([]);
  expect(firstRowsDrawable(entries)).toBe(false);

  // the rows in sight by their guessed heights, FIRST_OVERSCAN more and one after them
  let filled = 0;
  let from = entries.length;
  while (filled < VIEW) filled += estimatedHeight(entries[--from]!);
  const drawn = entries.slice(from - FIRST_OVERSCAN - 1);
  expect(drawn.length).toBeLessThan(entries.length / 2);
  expect((await keptFrom(drawn)).firstRowsDrawable(entries)).toBe(true);

  // any answer of them not kept holds the frame back: the last, the first
  const answers = drawn.filter((e) => e.type === "message" && e.role === "assistant");
  for (const notKept of [answers.at(-1), answers[0]])
    expect((await keptFrom(drawn.filter((e) => e !== notKept))).firstRowsDrawable(entries)).toBe(false);
});

test("with the renderer here every conversation is drawn at once", async () => {
  const conversation = await keptFrom([]);
  await (await import("../../markdown/answers")).loadRenderer();
  expect(conversation.firstRowsDrawable(entries)).toBe(true);
});
