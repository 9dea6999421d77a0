// What the window's first screen does not need waits until it is drawn:
// afterStart's work runs once the start is over (the conversation drawn,
// the start said to reopen none, or its bound run out), each once, in the
// order given, and at once after that.
import { afterEach, beforeEach, expect, test, vi } from "vitest";

type Timeline = typeof import("./startTimeline");
let timeline: Timeline;

beforeEach(async () => {
  vi.useFakeTimers();
  vi.resetModules();
  timeline = await import("./startTimeline");
});
afterEach(() => {
  vi.useRealTimers();
});

test.each([
  ["the conversation drawn", (t: Timeline) => t.sayStart()],
  ["no conversation to draw", (t: Timeline) => t.endStart()],
  ["the bound run out", () => vi.advanceTimersByTime(3000)],
])("work waits for the start, then runs once in order: %s", (_, end) => {
  const info = vi.spyOn(console, "info").mockImplementation(() => {});
  const ran: string[] = [];
  timeline.afterStart(() => ran.push("lists"));
  timeline.afterStart(() => ran.push("providers"));
  vi.advanceTimersByTime(timeline.START_BOUND_MS - 1);
  expect(ran).toEqual([]);
  end(timeline);
  expect(ran).toEqual(["lists", "providers"]);
  // over: later work runs at once, and nothing runs twice
  timeline.afterStart(() => ran.push("cost"));
  timeline.endStart();
  timeline.sayStart();
  vi.advanceTimersByTime(timeline.START_BOUND_MS);
  expect(ran).toEqual(["lists", "providers", "cost"]);
  info.mockRestore();
});

test("the start line is said once, with the steps reached, also after the start was ended early", () => {
  const info = vi.spyOn(console, "info").mockImplementation(() => {});
  timeline.reachedStep("script", 1000);
  timeline.endStart();
  timeline.reachedStep("conversation", 1500);
  timeline.sayStart();
  timeline.sayStart();
  expect(info.mock.calls).toEqual([["corvanta start: script=1000.0 conversation=1500.0"]]);
  info.mockRestore();
});
