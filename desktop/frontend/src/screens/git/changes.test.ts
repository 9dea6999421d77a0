import { describe, expect, it } from "vitest";
import type { ChangedFileEntry } from "../../generated/protocol";
import { discardable, fileWords, groupChanges, reselect, statusLetter } from "./changes";

const f = (path: string, area: string, status = "modified"): ChangedFileEntry => ({
  path,
  status,
  area,
  lines_added: 1,
  lines_removed: 0,
});

describe("changed files", () => {
  it("fall into the four areas in the daemon's order, conflicts first, each once", () => {
    const groups = groupChanges([
      f("b.txt", "staged"),
      f("c.txt", "unmerged", "conflicted"),
      f("a.txt", "unstaged"),
      f("b.txt", "unstaged"),
      f("new.txt", "untracked", "untracked"),
      f("a.txt", "unstaged"),
    ]);
    expect(groups.map((g) => [g.area, g.title, g.files.map((x) => x.path)])).toEqual([
      ["unmerged", "Conflicts", ["c.txt"]],
      ["staged", "Staged", ["b.txt"]],
      ["unstaged", "Not staged", ["a.txt", "b.txt"]],
      ["untracked", "Untracked", ["new.txt"]],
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
    // a conflict marked resolved is a staged change
    expect(reselect([f("c.txt", "staged")], { area: "unmerged", path: "c.txt" })).toEqual({ area: "staged", path: "c.txt" });
  });

  it("mark each status apart: a conflict by neither the untracked U nor the copied C", () => {
    const marks = ["conflicted", "added", "deleted", "renamed", "copied", "untracked", "modified"].map(statusLetter);
    expect(new Set(marks).size).toBe(marks.length);
    expect(statusLetter("conflicted")).toBe("!");
  });

  it("carry the daemon's words by area and path: a conflict's sides, and why an entry's counts are not known", () => {
    const words = fileWords({
      conflicts: [
        { path: "c.txt", area: "unmerged", words: "both modified" },
        { path: "d.txt", area: "unmerged", words: "deleted by them" },
      ],
      unknown: [{ path: "a.dat", area: "unstaged", words: "The filter mine did not run." }],
    });
    expect(words.sides(f("c.txt", "unmerged", "conflicted"))).toBe("both modified");
    expect(words.sides(f("d.txt", "unmerged", "conflicted"))).toBe("deleted by them");
    expect(words.unknown(f("a.dat", "unstaged"))).toBe("The filter mine did not run.");
    // the same path in another area is another entry
    expect(words.unknown(f("a.dat", "staged"))).toBeUndefined();
    expect(words.sides(f("c.txt", "staged"))).toBeUndefined();
    // a list that says nothing of its entries
    expect(fileWords(null).unknown(f("a.dat", "unstaged"))).toBeUndefined();
    expect(fileWords({}).sides(f("c.txt", "unmerged", "conflicted"))).toBeUndefined();
  });

  it("offer a discard only where a committed version is there to go back to", () => {
    const conflict = (path: string, sides: string) => ({ path, area: "unmerged", words: sides });
    const files = [
      f("m.txt", "unstaged"),
      f("gone.txt", "unstaged", "deleted"),
      f("s.txt", "staged"),
      f("sd.txt", "staged", "deleted"),
      f("new.txt", "untracked", "untracked"),
      f("add.txt", "staged", "added"),
      f("add.txt", "unstaged"),
      f("added-gone.txt", "staged", "added"),
      f("added-gone.txt", "unstaged", "deleted"),
      { ...f("to.txt", "staged", "renamed"), old_path: "from.txt" },
      f("to.txt", "unstaged"),
      { ...f("copy.txt", "staged", "copied"), old_path: "orig.txt" },
      ...["uu", "aa", "au", "ud", "du", "ua", "dd"].map((p) => f(`${p}.txt`, "unmerged", "conflicted")),
      f("odd.txt", "unmerged", "conflicted"),
    ];
    const words = fileWords({
      conflicts: [
        conflict("uu.txt", "both modified"),
        conflict("aa.txt", "both added"),
        conflict("au.txt", "added by us"),
        conflict("ud.txt", "deleted by them"),
        conflict("du.txt", "deleted by us"),
        conflict("ua.txt", "added by them"),
        conflict("dd.txt", "both deleted"),
      ],
    });
    const offered = files.filter((x) => discardable(x, files, words)).map((x) => `${x.area} ${x.path}`);
    expect(offered).toEqual([
      "unstaged m.txt",
      "unstaged gone.txt",
      "staged s.txt",
      "staged sd.txt",
      "unmerged uu.txt",
      "unmerged aa.txt",
      "unmerged au.txt",
      "unmerged ud.txt",
    ]);
  });
});
