import { describe, expect, it } from "vitest";
import { parseSuggestions } from "./advice";

describe("parseSuggestions", () => {
  it("reads the advisor's objects and keeps what is not one as text", () => {
    const text = JSON.stringify([
      {
        affected_files: ["src/a.ts", 3],
        category: "security",
        description: "d",
        effort: "low",
        id: "sug-security-1",
        impact: "high",
        rationale: "r",
        title: "Pin deps",
      },
      "plain words",
      {},
      7,
    ]);
    const s = parseSuggestions(text);
    expect(s[0]).toEqual({
      id: "sug-security-1",
      title: "Pin deps",
      description: "d",
      rationale: "r",
      category: "security",
      impact: "high",
      effort: "low",
      files: ["src/a.ts"],
    });
    // plain words as they are, not quoted as JSON; what is neither is said to be so
    expect(s[1]!.title).toBe("plain words");
    expect(s[2]!.title).toBe("(untitled)");
    expect(s[3]!.title).toBe("A suggestion in a form this window cannot read");
  });
  it("says so when the answer is no list", () => {
    const [only, ...rest] = parseSuggestions("Sorry, I cannot");
    expect(rest).toEqual([]);
    expect(only!.title).toMatch(/not a list/);
    expect(only!.description).toBe("Sorry, I cannot");
  });
});
