// The changed files of a repository (ListChangedFiles) in the three areas
// the screen shows, and which file stays selected when the list is read
// again after an action.
import type { ChangedFileEntry } from "../../generated/protocol";

export type Area = "staged" | "unstaged" | "untracked";

export interface FileGroup {
  area: Area;
  title: string;
  files: ChangedFileEntry[];
}

const TITLES: Record<Area, string> = { staged: "Staged", unstaged: "Not staged", untracked: "Untracked" };
const AREAS: Area[] = ["staged", "unstaged", "untracked"];

export interface Selected {
  area: string;
  path: string;
}

export const sameFile = (f: ChangedFileEntry, s: Selected | null) => s !== null && f.area === s.area && f.path === s.path;

// The three areas in their order, each file once (the daemon's order kept);
// an area the daemon does not name is shown with the unstaged files.
export function groupChanges(files: readonly ChangedFileEntry[]): FileGroup[] {
  const groups = AREAS.map((area) => ({ area, title: TITLES[area], files: [] as ChangedFileEntry[] }));
  const seen = new Set<string>();
  for (const f of files) {
    const key = `${f.area}\u0000${f.path}`;
    if (seen.has(key)) continue;
    seen.add(key);
    const at = AREAS.indexOf(f.area as Area);
    groups[at < 0 ? 1 : at]!.files.push(f);
  }
  return groups;
}

// After the list is read again: the same file in the same area; else the
// same path in another area (a staged file moved from "Not staged" to
// "Staged", preferring the area it went to); else nothing.
export function reselect(files: readonly ChangedFileEntry[], previous: Selected | null): Selected | null {
  if (!previous) return null;
  const same = files.find((f) => sameFile(f, previous));
  if (same) return previous;
  const moved = files.filter((f) => f.path === previous.path);
  const order: string[] = previous.area === "staged" ? ["unstaged", "untracked"] : ["staged", "unstaged", "untracked"];
  moved.sort((x, y) => order.indexOf(x.area) - order.indexOf(y.area));
  return moved[0] ? { area: moved[0].area, path: moved[0].path } : null;
}

// The one letter a file's status is shown by.
export function statusLetter(status: string): string {
  switch (status) {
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
