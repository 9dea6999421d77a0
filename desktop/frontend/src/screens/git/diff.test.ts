import { describe, expect, it } from "vitest";
import { changedBlockCount, diffRows, diffSides, parseDiff, type DiffRow } from "./diff";

const PATCH = [
  "diff --git a/src/app.py b/src/app.py",
  "index 3b18e51..a1b2c3d 100644",
  "--- a/src/app.py",
  "+++ b/src/app.py",
  "@@ -1,4 +1,4 @@ def main():",
  " one",
  "-two",
  "+TWO",
  "+two and a half",
  " three",
  "-four",
  "@@ -10,2 +10,3 @@",
  " ten",
  " eleven",
  "+twelve",
  "\\ No newline at end of file",
  "",
].join("\n");

describe("a file's diff", () => {
  it("reads into hunks whose lines carry their numbers in the old and the new file", () => {
    const d = parseDiff(PATCH);
    expect(d.added).toBe(3);
    expect(d.removed).toBe(2);
    expect(d.hunks.map((h) => [h.oldStart, h.newStart, h.lines.length])).toEqual([
      [1, 1, 6],
      [10, 10, 3],
    ]);
    expect(d.hunks[0]!.lines.map((l) => `${l.kind}:${l.old ?? "-"}:${l.new ?? "-"}:${l.text}`)).toEqual([
      "context:1:1:one",
      "del:2:-:two",
      "add:-:2:TWO",
      "add:-:3:two and a half",
      "context:3:4:three",
      "del:4:-:four",
    ]);
    expect(d.hunks[1]!.lines.at(-1)).toEqual({ kind: "add", text: "twelve", old: null, new: 12 });
  });

  it("lays out two sides whose unchanged text lines up around each block", () => {
    const s = diffSides(parseDiff(PATCH));
    expect(s.a.split("\n")).toEqual([
      "@@ -1,4 +1,4 @@ def main():",
      "one",
      "two",
      "three",
      "four",
      "@@ -10,2 +10,3 @@",
      "ten",
      "eleven",
      "",
    ]);
    expect(s.b.split("\n")).toEqual([
      "@@ -1,4 +1,4 @@ def main():",
      "one",
      "TWO",
      "two and a half",
      "three",
      "@@ -10,2 +10,3 @@",
      "ten",
      "eleven",
      "twelve",
      "",
    ]);
    expect(s.aNumbers).toEqual([null, 1, 2, 3, 4, null, 10, 11, null]);
    expect(s.bNumbers).toEqual([null, 1, 2, 3, 4, null, 10, 11, 12, null]);
    expect(s.blocks.map((k) => [s.a.slice(k.fromA, k.toA), s.b.slice(k.fromB, k.toB)])).toEqual([
      ["two\n", "TWO\ntwo and a half\n"],
      ["four\n", ""],
      ["", "twelve\n"],
    ]);
    // the count that picks the view is the number of blocks made here
    expect(changedBlockCount(parseDiff(PATCH))).toBe(s.blocks.length);
    // what lies between the blocks is the same text on both sides
    let atA = 0;
    let atB = 0;
    for (const k of [...s.blocks, { fromA: s.a.length, toA: s.a.length, fromB: s.b.length, toB: s.b.length }]) {
      expect(s.a.slice(atA, k.fromA)).toBe(s.b.slice(atB, k.fromB));
      atA = k.toA;
      atB = k.toB;
    }
  });

  it("reads a diff with CRLF line ends as the same lines", () => {
    expect(parseDiff(PATCH.replaceAll("\n", "\r\n"))).toEqual(parseDiff(PATCH));
  });

  it("marks where each hunk's header line starts on both sides, apart from the code", () => {
    const s = diffSides(parseDiff(PATCH));
    const startOf = (text: string, at: number) => text.slice(at, text.indexOf("\n", at));
    expect(s.aHeaders.map((p) => startOf(s.a, p))).toEqual(["@@ -1,4 +1,4 @@ def main():", "@@ -10,2 +10,3 @@"]);
    expect(s.bHeaders.map((p) => startOf(s.b, p))).toEqual(["@@ -1,4 +1,4 @@ def main():", "@@ -10,2 +10,3 @@"]);
  });

  it("keeps git's note for a binary file and reads an empty diff as no hunks", () => {
    expect(parseDiff("diff --git a/x.png b/x.png\nBinary files a/x.png and b/x.png differ\n").notes).toEqual([
      "Binary files a/x.png and b/x.png differ",
    ]);
    const empty = diffSides(parseDiff(""));
    expect([empty.a, empty.b, empty.blocks]).toEqual(["", "", []]);
  });
});

describe("a diff as rows", () => {
  // the left side shows the old line's number, the right side the new one's
  const cell = (r: DiffRow) =>
    r.header ?? `${r.left ? `${r.left.old}:${r.left.text}` : "-"} | ${r.right ? `${r.right.new}:${r.right.text}` : "-"}`;

  it("side by side: a removed run beside the added run that replaced it", () => {
    expect(diffRows(parseDiff(PATCH), true).map(cell)).toEqual([
      "@@ -1,4 +1,4 @@ def main():",
      "1:one | 1:one",
      "2:two | 2:TWO",
      "- | 3:two and a half",
      "3:three | 4:three",
      "4:four | -",
      "@@ -10,2 +10,3 @@",
      "10:ten | 10:ten",
      "11:eleven | 11:eleven",
      "- | 12:twelve",
    ]);
  });

  it("inline: every line a row of its own, in the diff's order", () => {
    expect(diffRows(parseDiff(PATCH), false).slice(1, 6).map(cell)).toEqual([
      "1:one | 1:one",
      "2:two | -",
      "- | 2:TWO",
      "- | 3:two and a half",
      "3:three | 4:three",
    ]);
  });
});
