// A file's diff as git prints it (GetFileDiff), read into hunks and laid
// out as the two sides a diff viewer shows: the old side (the hunks'
// context and removed lines) and the new side (context and added lines),
// each line with its number in its own file, and the changed blocks
// between them as character ranges. The viewer takes the blocks as they
// are, so a diff of any length costs no diffing in the page.

export type DiffLineKind = "context" | "add" | "del";

export interface DiffLine {
  kind: DiffLineKind;
  text: string;
  // the line's number in the old and the new file (null on the side that lacks it)
  old: number | null;
  new: number | null;
}

export interface Hunk {
  header: string;
  oldStart: number;
  newStart: number;
  lines: DiffLine[];
}

export interface ParsedDiff {
  hunks: Hunk[];
  // git's words for a change it shows no lines of ("Binary files a/x and b/x differ")
  notes: string[];
  added: number;
  removed: number;
}

const HUNK = /^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@/;

export function parseDiff(text: string): ParsedDiff {
  const out: ParsedDiff = { hunks: [], notes: [], added: 0, removed: 0 };
  let hunk: Hunk | null = null;
  let oldNo = 0;
  let newNo = 0;
  const lines = text.split("\n");
  if (lines.length && lines[lines.length - 1] === "") lines.pop();
  for (const raw of lines) {
    const line = raw.endsWith("\r") ? raw.slice(0, -1) : raw;
    const m = HUNK.exec(line);
    if (m) {
      oldNo = Number(m[1]);
      newNo = Number(m[3]);
      hunk = { header: line, oldStart: oldNo, newStart: newNo, lines: [] };
      out.hunks.push(hunk);
      continue;
    }
    if (!hunk) {
      if (/^Binary files .* differ$/.test(line)) out.notes.push(line);
      continue; // the file header: diff --git, index, ---, +++, modes
    }
    const mark = line[0];
    const body = line.slice(1);
    if (mark === "+") {
      hunk.lines.push({ kind: "add", text: body, old: null, new: newNo++ });
      out.added++;
    } else if (mark === "-") {
      hunk.lines.push({ kind: "del", text: body, old: oldNo++, new: null });
      out.removed++;
    } else if (mark === " " || line === "") {
      hunk.lines.push({ kind: "context", text: body, old: oldNo++, new: newNo++ });
    } else if (mark === "\\") {
      continue; // "\ No newline at end of file"
    } else {
      // the next file's header in a diff of several files
      hunk = null;
      if (/^Binary files .* differ$/.test(line)) out.notes.push(line);
    }
  }
  return out;
}

// One changed block: [fromA, toA) of the old side became [fromB, toB) of the new.
export interface Block {
  fromA: number;
  toA: number;
  fromB: number;
  toB: number;
}

export interface DiffSides {
  a: string;
  b: string;
  // per line of each side (index = line number - 1): its number in its file,
  // null for a hunk's header line and the empty last line
  aNumbers: (number | null)[];
  bNumbers: (number | null)[];
  blocks: Block[];
}

// Both sides of the hunks: each hunk starts with its header line on both
// sides; a run of removed and added lines is one block.
export function diffSides(parsed: ParsedDiff): DiffSides {
  const a: string[] = [];
  const b: string[] = [];
  const aNumbers: (number | null)[] = [];
  const bNumbers: (number | null)[] = [];
  const blocks: Block[] = [];
  let posA = 0;
  let posB = 0;
  let open: Block | null = null;
  const close = () => {
    if (open) blocks.push(open);
    open = null;
  };
  for (const hunk of parsed.hunks) {
    close();
    a.push(hunk.header);
    b.push(hunk.header);
    aNumbers.push(null);
    bNumbers.push(null);
    posA += hunk.header.length + 1;
    posB += hunk.header.length + 1;
    for (const line of hunk.lines) {
      if (line.kind === "context") {
        close();
        a.push(line.text);
        b.push(line.text);
        aNumbers.push(line.old);
        bNumbers.push(line.new);
        posA += line.text.length + 1;
        posB += line.text.length + 1;
        continue;
      }
      open ??= { fromA: posA, toA: posA, fromB: posB, toB: posB };
      if (line.kind === "del") {
        a.push(line.text);
        aNumbers.push(line.old);
        posA += line.text.length + 1;
        open.toA = posA;
      } else {
        b.push(line.text);
        bNumbers.push(line.new);
        posB += line.text.length + 1;
        open.toB = posB;
      }
    }
  }
  close();
  // every line ends in a line feed, the last one too: a block at the end
  // then ends where the side does; the empty line after it has no number
  aNumbers.push(null);
  bNumbers.push(null);
  const side = (lines: string[]) => (lines.length ? lines.join("\n") + "\n" : "");
  return { a: side(a), b: side(b), aNumbers, bNumbers, blocks };
}

// One row of a diff laid out as rows (the view of a diff too long for the
// editor views): a hunk's header, or a line on the left (old) and/or the
// right (new) side. Side by side, a run of removed lines stands beside the
// run of added lines that replaced it; inline, every line is a row.
export interface RowCell {
  no: number;
  text: string;
  kind: DiffLineKind;
}
export interface DiffRow {
  header?: string;
  left?: RowCell;
  right?: RowCell;
}

export function diffRows(parsed: ParsedDiff, split: boolean): DiffRow[] {
  const rows: DiffRow[] = [];
  for (const hunk of parsed.hunks) {
    rows.push({ header: hunk.header });
    let dels: RowCell[] = [];
    let adds: RowCell[] = [];
    const flush = () => {
      for (let i = 0; i < Math.max(dels.length, adds.length); i++) {
        const row: DiffRow = {};
        if (dels[i]) row.left = dels[i];
        if (adds[i]) row.right = adds[i];
        rows.push(row);
      }
      dels = [];
      adds = [];
    };
    for (const l of hunk.lines) {
      if (l.kind === "context") {
        flush();
        rows.push({ left: { no: l.old!, text: l.text, kind: "context" }, right: { no: l.new!, text: l.text, kind: "context" } });
      } else if (!split) {
        rows.push(
          l.kind === "del" ? { left: { no: l.old!, text: l.text, kind: "del" } } : { right: { no: l.new!, text: l.text, kind: "add" } },
        );
      } else if (l.kind === "del") {
        dels.push({ no: l.old!, text: l.text, kind: "del" });
      } else {
        adds.push({ no: l.new!, text: l.text, kind: "add" });
      }
    }
    flush();
  }
  return rows;
}
