// F6 goes to the screen's main controls from anywhere on it, and on from
// there to the sidebar and the title bar; Shift+F6 the other way.
import { describe, expect, it } from "vitest";
import { nextRegion } from "./landmarks";

describe("the region F6 leads to", () => {
  it.each([
    ["elsewhere on the screen", "elsewhere", false, "screen"],
    ["the screen's controls", "screen", false, "sidebar"],
    ["the sidebar", "sidebar", false, "title"],
    ["the title bar", "title", false, "screen"],
    ["elsewhere, Shift+F6", "elsewhere", true, "screen"],
    ["the screen's controls, Shift+F6", "screen", true, "title"],
    ["the title bar, Shift+F6", "title", true, "sidebar"],
  ] as const)("from %s", (_, from, back, to) => {
    expect(nextRegion(from, back)).toBe(to);
  });
});
