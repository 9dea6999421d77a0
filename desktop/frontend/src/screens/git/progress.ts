// What git has in progress in the project's working tree, as the daemon
// names it (ListProjectWorktrees: "merge", "rebase", "am", "cherry-pick",
// "revert", "bisect"), in the words the Git screen says it with, and the way out of
// each: a merge is aborted here (AbortMerge, offered only while the daemon
// says a merge can be aborted); the others go on or end with git's own
// commands, which the daemon has no request for, so they are run in a
// terminal.
import type { ChangedFileEntry, WorktreeListData } from "../../generated/protocol";
import { count } from "../../app/words";

export interface Progress {
  // "A merge is in progress"
  title: string;
  // what to do, in sentences
  advice: string;
  // git's commands that go on with it or end it, each with what it does
  commands: { command: string; does: string }[];
  // the daemon can abort it (AbortMerge)
  canAbort: boolean;
}

// The same operations' names in git's commands.
const COMMANDS: Record<string, string> = {
  rebase: "git rebase",
  am: "git am",
  "cherry-pick": "git cherry-pick",
  revert: "git revert",
};

// `conflicts`: how many conflicted files the list has.
export function progressOf(list: Pick<WorktreeListData, "in_progress" | "merging"> | null, conflicts: number): Progress | null {
  if (!list) return null;
  const what = list.in_progress ?? (list.merging ? "merge" : undefined);
  if (!what) return null;
  const resolve =
    conflicts > 0 ? `${count(conflicts, "file has", "files have")} conflicts: edit each to what it should be and mark it resolved` : "";
  if (what === "merge") {
    const canAbort = list.merging === true;
    const finish = resolve ? `${resolve}, then commit to finish the merge.` : "Commit to finish the merge.";
    return {
      title: "A merge is in progress",
      advice: canAbort ? `${finish} Or abort it: the files go back to how they were before the merge.` : finish,
      commands: [],
      canAbort,
    };
  }
  // a bisect has no conflicts and no --continue: each step is marked, and
  // reset ends it
  if (what === "bisect")
    return {
      title: "A bisect is in progress",
      advice: "In a terminal in the project's folder (this screen can neither go on with a bisect nor end it):",
      commands: [
        { command: "git bisect good", does: "marks this commit good and checks out the next one to test" },
        { command: "git bisect bad", does: "marks this commit bad and checks out the next one to test" },
        { command: "git bisect reset", does: "ends it and checks out the branch it started from" },
      ],
      canAbort: false,
    };
  const command = COMMANDS[what];
  const an = what === "am" ? "an" : "a";
  if (command)
    return {
      title: `${an === "an" ? "An" : "A"} ${what} is in progress`,
      advice: `${resolve ? `${resolve}. Then, ` : ""}${resolve ? "in" : "In"} a terminal in the project's folder (this screen can neither go on with ${an} ${what} nor end it):`,
      commands: [
        { command: `${command} --continue`, does: `goes on with the ${what}` },
        { command: `${command} --abort`, does: `ends it and puts the branch back as it was before` },
      ],
      canAbort: false,
    };
  // a name this screen does not know: said as the daemon names it
  return { title: `Git has a ${what} in progress`, advice: "Finish it or end it with git in a terminal.", commands: [], canAbort: false };
}

// What aborting a merge throws away, named before it is asked: git puts
// every tracked file back as it was before the merge, so each conflict's
// resolution and each change to a tracked file since is lost; untracked
// files stay.
export function abortLoses(files: readonly Pick<ChangedFileEntry, "area" | "path">[]): string {
  const seen = new Set<string>();
  const lost: string[] = [];
  for (const f of files)
    if (f.area !== "untracked" && !seen.has(f.path)) {
      seen.add(f.path);
      lost.push(f.path);
    }
  const base = "Every tracked file goes back to how it was before the merge";
  if (lost.length === 0) return `${base}.`;
  const shown = lost.slice(0, 4).join(", ");
  const more = lost.length > 4 ? ` and ${count(lost.length - 4, "more file")}` : "";
  return `${base}: what is in ${shown}${more} now, your resolutions included, is lost.`;
}
