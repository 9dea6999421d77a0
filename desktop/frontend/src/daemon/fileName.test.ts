import { describe, expect, it } from "vitest";
import { showFileName } from "./fileName";

describe("file names", () => {
  it("show each byte that is not UTF-8 as U+FFFD and leave UTF-8 names as they are", () => {
    const cases: [string, string][] = [
      ["plain.txt", "plain.txt"],
      ["grüße/ünter.txt", "grüße/ünter.txt"],
      ["latin\u0000e9.txt", "latin\uFFFD.txt"],
      ["d\u0000e9j\u00e0/\u000080\u0000ff", "d\uFFFDj\u00e0/\uFFFD\uFFFD"],
    ];
    for (const [sent, shown] of cases) expect(showFileName(sent)).toBe(shown);
  });
});
