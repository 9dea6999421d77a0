import { describe, expect, it } from "vitest";
import { abortLoses, progressOf } from "./progress";

describe("what git has in progress", () => {
  it("is nothing when the daemon names nothing, or has not answered", () => {
    expect(progressOf(null, 0)).toBeNull();
    expect(progressOf({}, 0)).toBeNull();
    expect(progressOf({ merging: false }, 2)).toBeNull();
  });

  it("a merge: resolve and commit, or abort it here while the daemon says it can be aborted", () => {
    const merge = progressOf({ in_progress: "merge", merging: true }, 1)!;
    expect(merge.title).toBe("A merge is in progress");
    expect(merge.advice).toBe(
      "1 file has conflicts: edit each to what it should be and mark it resolved, then commit to finish the merge. Or abort it: the files go back to how they were before the merge.",
    );
    expect(merge.canAbort).toBe(true);
    expect(merge.commands).toEqual([]);
    // every conflict resolved: only the commit is left
    expect(progressOf({ in_progress: "merge", merging: true }, 0)!.advice).toMatch(/^Commit to finish the merge\. Or abort it/);
    expect(progressOf({ in_progress: "merge", merging: true }, 3)!.advice).toMatch(/^3 files have conflicts/);
    // the flag alone says a merge
    expect(progressOf({ merging: true }, 0)!.canAbort).toBe(true);
    // no abort offered where the daemon does not say one can be done
    const notAbortable = progressOf({ in_progress: "merge" }, 0)!;
    expect(notAbortable.canAbort).toBe(false);
    expect(notAbortable.advice).not.toMatch(/abort/);
  });

  it.each([
    ["rebase", "git rebase", "a"],
    ["am", "git am", "an"],
    ["cherry-pick", "git cherry-pick", "a"],
    ["revert", "git revert", "a"],
  ])("a %s: git's own --continue and --abort, for a terminal, and no abort of a merge", (what, command, an) => {
    // the daemon says merging for a merge only; a stale flag would not make this a merge
    for (const list of [{ in_progress: what }, { in_progress: what, merging: true }]) {
      const p = progressOf(list, 1)!;
      expect(p.title).toBe(`${an === "an" ? "An" : "A"} ${what} is in progress`);
      expect(p.canAbort).toBe(false);
      expect(p.commands.map((c) => c.command)).toEqual([`${command} --continue`, `${command} --abort`]);
      expect(p.advice).toBe(
        `1 file has conflicts: edit each to what it should be and mark it resolved. Then, in a terminal in the project's folder (this screen can neither go on with ${an} ${what} nor end it):`,
      );
    }
    expect(progressOf({ in_progress: what }, 0)!.advice).toMatch(/^In a terminal in the project's folder/);
  });

  it("a bisect: its steps and its reset, for a terminal", () => {
    const p = progressOf({ in_progress: "bisect" }, 0)!;
    expect(p.title).toBe("A bisect is in progress");
    expect(p.canAbort).toBe(false);
    expect(p.commands.map((c) => c.command)).toEqual(["git bisect good", "git bisect bad", "git bisect reset"]);
  });

  it("a kind this screen does not know is said as the daemon names it", () => {
    const p = progressOf({ in_progress: "sequence" }, 0)!;
    expect(p.title).toBe("Git has a sequence in progress");
    expect(p.canAbort).toBe(false);
  });
});

describe("what aborting a merge throws away", () => {
  it.each([
    { files: [], said: "Every tracked file goes back to how it was before the merge." },
    {
      // a conflict staged and not: one file; an untracked file is not touched
      files: [
        { area: "unmerged", path: "README.md" },
        { area: "staged", path: "README.md" },
        { area: "staged", path: "fresh.txt" },
        { area: "untracked", path: "notes.txt" },
      ],
      said: "Every tracked file goes back to how it was before the merge: what is in README.md, fresh.txt now, your resolutions included, is lost.",
    },
    {
      files: ["a", "b", "c", "d", "e", "f"].map((path) => ({ area: "unstaged", path })),
      said: "Every tracked file goes back to how it was before the merge: what is in a, b, c, d and 2 more files now, your resolutions included, is lost.",
    },
  ])("names the files: $said", ({ files, said }) => {
    expect(abortLoses(files)).toBe(said);
  });
});
