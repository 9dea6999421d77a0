import { describe, expect, it } from "vitest";
import type { ChangedFileEntry } from "../../generated/protocol";
import { groupChanges, reselect } from "./changes";

const f = (path: string, area: string, status = "modified"): ChangedFileEntry => ({
  path,
  status,
  area,
  lines_added: 1,
  lines_removed: 0,
});

describe("changed files", () => {
  it("fall into the three areas in the daemon's order, each once", () => {
    const groups = groupChanges([
      f("b.txt", "staged"),
      f("a.txt", "unstaged"),
      f("b.txt", "unstaged"),
      f("new.txt", "untracked", "untracked"),
      f("a.txt", "unstaged"),
    ]);
    expect(groups.map((g) => [g.area, g.files.map((x) => x.path)])).toEqual([
      ["staged", ["b.txt"]],
      ["unstaged", ["a.txt", "b.txt"]],
      ["untracked", ["new.txt"]],
    ]);
  });

  it("keep the selected file across a new reading, following it to the area it moved to", () => {
    const before = { area: "unstaged", path: "a.txt" };
    // still there
    expect(reselect([f("a.txt", "unstaged")], before)).toEqual(before);
    // staged whole: now in the staged area
    expect(reselect([f("a.txt", "staged"), f("c.txt", "unstaged")], before)).toEqual({ area: "staged", path: "a.txt" });
    // an untracked file staged is an added one
    expect(reselect([f("n.txt", "staged", "added")], { area: "untracked", path: "n.txt" })).toEqual({ area: "staged", path: "n.txt" });
    // unstaged again: back among the changes not staged, before untracked
    expect(reselect([f("a.txt", "untracked"), f("a.txt", "unstaged")], { area: "staged", path: "a.txt" })).toEqual({
      area: "unstaged",
      path: "a.txt",
    });
    // committed: gone
    expect(reselect([f("c.txt", "unstaged")], before)).toBeNull();
  });
});
