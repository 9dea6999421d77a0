import { expect, it } from "vitest";
import { argumentLabel, argumentsLine, callArguments } from "./callArguments";

const fields = (input: Parameters<typeof callArguments>[0]) => callArguments(input).fields.map((f) => [f.label, f.value, f.long]);

it.each([
  // the target first, the texts after, each under its label
  [
    '{"content":"the plan\\n","file_path":"newdir/plan.md"}',
    [
      ["File", "newdir/plan.md", false],
      ["Content", "the plan\n", true],
    ],
  ],
  [
    { pattern: "TODO", path: "src", max_results: 20 },
    [
      ["Path", "src", false],
      ["Pattern", "TODO", false],
      ["Max results", "20", false],
    ],
  ],
  [
    { command: "ls -la", timeoutMs: 5000, background: false },
    [
      ["Command", "ls -la", false],
      ["Timeout ms", "5000", false],
      ["Background", "no", false],
    ],
  ],
  [
    { description: "from the notes", title: "Ship on Friday" },
    [
      ["Title", "Ship on Friday", false],
      ["Description", "from the notes", false],
    ],
  ],
  [
    { paths: ["a.txt", "b.txt"], note: null },
    [
      ["Paths", "a.txt, b.txt", false],
      ["Note", "none", false],
    ],
  ],
  // text of the tool's own stays as it came
  ["not json at all", [["Input", "not json at all", false]]],
  ["{}", []],
])("%j reads as labelled fields", (input, expected) => {
  expect(fields(input)).toEqual(expected);
});

it("leaves records inside the input to the whole of it, which stays whole", () => {
  const args = callArguments({ path: "a.md", edits: [{ old: "x", new: "y" }], options: { dry: true } });
  expect(args.fields.map((f) => f.label)).toEqual(["Path"]);
  expect(args.nested).toEqual(["Edits", "Options"]);
  expect(JSON.parse(args.whole)).toEqual({ path: "a.md", edits: [{ old: "x", new: "y" }], options: { dry: true } });
  expect(callArguments("plain text").whole).toBe("");
});

it("puts the arguments on one line, cutting long and many-line values", () => {
  expect(argumentsLine({ file_path: "notes.md", content: "line one\nline two" })).toBe("File: notes.md · Content: line one…");
  expect(argumentsLine({ query: "x".repeat(70) }, 10)).toBe(`Search: ${"x".repeat(10)}…`);
  expect(argumentsLine({ tiles: [{ id: 1 }] })).toBe("Tiles (see the whole input)");
  expect(argumentsLine(null)).toBe("");
});

it("names an argument in words", () => {
  expect(argumentLabel("old_string")).toBe("Old text");
  expect(argumentLabel("include-hidden")).toBe("Include hidden");
  expect(argumentLabel("")).toBe("");
});
