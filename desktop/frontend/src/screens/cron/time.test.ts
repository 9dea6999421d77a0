import { describe, expect, it } from "vitest";
import { relativeTime } from "./time";

describe("relativeTime", () => {
  const now = Date.parse("2026-03-01T12:00:00Z");
  it.each([
    ["2026-03-01T12:00:40+00:00", "in 40 s"],
    ["2026-03-01T15:05:00+00:00", "in 3 h 5 min"],
    ["2026-03-03T13:30:00+00:00", "in 2 d 1 h"],
    ["2026-03-01T11:58:00+00:00", "2 min ago"],
    ["not a time", "not a time"],
  ])("%s is %s", (at, text) => expect(relativeTime(at, now)).toBe(text));
});
