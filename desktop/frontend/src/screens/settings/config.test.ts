import { describe, expect, it } from "vitest";
import { SECTIONS, sameAddress, sectionKeys, sectionSummary, storedSections } from "./Config";

describe("a settings section as the list and the editor show it", () => {
  it.each([
    ["a section never stored", undefined, "nothing stored", null],
    ["an empty object", {}, "no keys", []],
    [
      "an object of two keys",
      { theme: "dark", size: 14 },
      "2 keys",
      [
        { key: "theme", value: '"dark"' },
        { key: "size", value: "14" },
      ],
    ],
    ["a list", [1, 2], "a list", null],
    ["null", null, "one value", null],
  ] as const)("%s", (_, value, summary, keys) => {
    expect(sectionSummary(value as never)).toBe(summary);
    expect(sectionKeys(value as never)).toEqual(keys);
  });
});

describe("the sections listed", () => {
  it("are those that hold something, in the daemon's order; none before the answer", () => {
    expect(storedSections(null)).toEqual([]);
    expect(storedSections({ api_url: "https://corvanta.dev/", color_scheme: {} })).toEqual([]);
    expect(storedSections({ model_strategy: { cheap: true }, appearance: null, api_url: "x" })).toEqual(["appearance", "model_strategy"]);
    expect(SECTIONS).toHaveLength(18);
  });
});

describe("the address the daemon holds after a save", () => {
  it.each([
    ["https://corvanta.dev", "https://corvanta.dev/", true],
    ["https://api.example.com/v1", "https://api.example.com/v1", true],
    ["corvanta.dev", "https://corvanta.dev/", false],
    ["https://other.example/", "https://corvanta.dev/", false],
  ])("%s held as %s is taken: %s", (typed, held, taken) => {
    expect(sameAddress(typed, held)).toBe(taken);
  });
});
