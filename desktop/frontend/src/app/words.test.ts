import { describe, expect, it } from "vitest";
import { costWords, count, enumWords } from "./words";

describe("count", () => {
  it.each([
    [0, "task", undefined, "0 tasks"],
    [1, "task", undefined, "1 task"],
    [2, "file", undefined, "2 files"],
    [1, "entry", "entries", "1 entry"],
    [12345, "entry", "entries", "12,345 entries"],
  ])("%i %s", (n, one, many, said) => expect(count(n, one, many)).toBe(said));
});

describe("costWords", () => {
  it.each([
    [null, null, "cost not reported"],
    [0, 0, "cost not reported"],
    [0.01234, null, "$0.0123"],
    [0.5, 1, "$0.5000 · 1 token"],
    [0, 1234, "1,234 tokens"],
  ])("%s, %s", (cost, tokens, said) => expect(costWords(cost, tokens)).toBe(said));
});

describe("enumWords", () => {
  it.each([
    ["in_progress", "in progress"],
    ["waitingForReview", "waiting for review"],
    ["SemiAuto", "semi auto"],
    ["done", "done"],
    ["rate-limited", "rate limited"],
  ])("%s", (value, said) => expect(enumWords(value)).toBe(said));
});
