// The changed files of a repository (ListChangedFiles) in the four areas
// the screen shows, the words the daemon put beside them (a conflict's
// sides, what an untrusted project could not look at), which of them can be
// discarded, and which file stays selected when the list is read again
// after an action.
import type { ChangedFileEntry, ChangedFileListData, FileNote } from "../../generated/protocol";

export type Area = "unmerged" | "staged" | "unstaged" | "untracked";

export interface FileGroup {
  area: Area;
  title: string;
  files: ChangedFileEntry[];
}

const TITLES: Record<Area, string> = { unmerged: "Conflicts", staged: "Staged", unstaged: "Not staged", untracked: "Untracked" };
// conflicts first: nothing else can be committed until they are resolved
const AREAS: Area[] = ["unmerged", "staged", "unstaged", "untracked"];

export interface Selected {
  area: string;
  path: string;
}

export const sameFile = (f: ChangedFileEntry, s: Selected | null) => s !== null && f.area === s.area && f.path === s.path;

const keyOf = (area: string, path: string) => `${area}\u0000${path}`;

// The four areas in their order, each file once (the daemon's order kept);
// an area the daemon does not name is shown with the unstaged files.
export function groupChanges(files: readonly ChangedFileEntry[]): FileGroup[] {
  const groups = AREAS.map((area) => ({ area, title: TITLES[area], files: [] as ChangedFileEntry[] }));
  const seen = new Set<string>();
  for (const f of files) {
    const key = keyOf(f.area, f.path);
    if (seen.has(key)) continue;
    seen.add(key);
    const at = AREAS.indexOf(f.area as Area);
    groups[at < 0 ? 2 : at]!.files.push(f);
  }
  return groups;
}

// After the list is read again: the same file in the same area; else the
// same path in another area (a staged file moved from "Not staged" to
// "Staged", preferring the area it went to; a conflict marked resolved is
// a staged file); else nothing.
export function reselect(files: readonly ChangedFileEntry[], previous: Selected | null): Selected | null {
  if (!previous) return null;
  const same = files.find((f) => sameFile(f, previous));
  if (same) return previous;
  const moved = files.filter((f) => f.path === previous.path);
  const order: string[] =
    previous.area === "staged" ? ["unmerged", "unstaged", "untracked"] : ["staged", "unstaged", "untracked", "unmerged"];
  moved.sort((x, y) => order.indexOf(x.area) - order.indexOf(y.area));
  return moved[0] ? { area: moved[0].area, path: moved[0].path } : null;
}

// The mark a file's status is shown by. A conflict's is "!": "U" is an
// untracked file here and "C" a copy.
export function statusLetter(status: string): string {
  switch (status) {
    case "conflicted":
      return "!";
    case "added":
      return "A";
    case "deleted":
      return "D";
    case "renamed":
      return "R";
    case "copied":
      return "C";
    case "untracked":
      return "U";
    default:
      return "M";
  }
}

// What the daemon said of each entry, found by its area and path: the
// sides of a conflict, and what could not be looked at (its counts are then
// not known, whatever numbers the entry carries).
export interface FileWords {
  sides(f: ChangedFileEntry): string | undefined;
  unknown(f: ChangedFileEntry): string | undefined;
}

export function fileWords(list: Pick<ChangedFileListData, "conflicts" | "unknown"> | null): FileWords {
  const index = (notes: readonly FileNote[] | undefined) => {
    const m = new Map<string, string>();
    for (const n of notes ?? []) {
      const key = keyOf(n.area, n.path);
      // two notes on one entry are both said
      m.set(key, m.has(key) ? `${m.get(key)} ${n.words}` : n.words);
    }
    return m;
  };
  const sides = index(list?.conflicts);
  const unknown = index(list?.unknown);
  return {
    sides: (f) => sides.get(keyOf(f.area, f.path)),
    unknown: (f) => unknown.get(keyOf(f.area, f.path)),
  };
}

// The sides of a conflict whose "us" is the checked-out commit's: the file
// is in HEAD, so going back to HEAD's version (what DiscardFiles does) can
// be done. Git's words as `git status` prints them.
const HEAD_HAS_IT = new Set(["both modified", "both added", "added by us", "deleted by them"]);

// Whether DiscardFiles can put the entry back to its committed version:
// only a file the last commit has. Never an untracked file, a newly added
// one, a copy or a rename (nor the unstaged side of one of those: its
// staged side says the path is new), nor a conflict whose sides say HEAD
// lacks the file.
export function discardable(f: ChangedFileEntry, files: readonly ChangedFileEntry[], words: FileWords): boolean {
  switch (f.area) {
    case "unmerged": {
      const sides = words.sides(f);
      return sides !== undefined && HEAD_HAS_IT.has(sides);
    }
    case "staged":
      return f.status === "modified" || f.status === "deleted";
    case "unstaged":
      return (
        (f.status === "modified" || f.status === "deleted") &&
        !files.some(
          (o) => o.area === "staged" && o.path === f.path && (o.status === "added" || o.status === "renamed" || o.status === "copied"),
        )
      );
    default:
      return false;
  }
}

// What a discard of the entry loses, said before it is asked: the daemon
// puts the file back as HEAD has it, in the index and the working tree both.
export function discardWords(f: ChangedFileEntry): string {
  if (f.area === "unmerged")
    return `${f.path} goes back to the version of the last commit (HEAD): the other side's changes and your edits to it are lost, and git takes its conflict as resolved that way.`;
  return `${f.path} goes back to the version of the last commit: its changes, staged and not staged, are lost.`;
}
