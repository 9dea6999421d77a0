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
  // Each line's text is cut straight from the diff rather than from a split
  // copy of it: a diff of 50,000 lines then keeps one string per line where
  // a split kept two, and every later collection has half as many to trace.
  const note = (line: string) => {
    if (/^Binary files .* differ$/.test(line)) out.notes.push(line);
  };
  for (let start = 0; start < text.length;) {
    let end = text.indexOf("\n", start);
    if (end < 0) end = text.length;
    const next = end + 1;
    if (end > start && text.charCodeAt(end - 1) === 13) end--; // "\r\n"
    const mark = start < end ? text[start] : "";
    if (mark === "@") {
      const line = text.slice(start, end);
      const m = HUNK.exec(line);
      if (m) {
        oldNo = Number(m[1]);
        newNo = Number(m[3]);
        hunk = { header: line, oldStart: oldNo, newStart: newNo, lines: [] };
        out.hunks.push(hunk);
        start = next;
        continue;
      }
    }
    if (!hunk) {
      note(text.slice(start, end)); // the file header: diff --git, index, ---, +++, modes
    } else if (mark === "+") {
      hunk.lines.push({ kind: "add", text: text.slice(start + 1, end), old: null, new: newNo++ });
      out.added++;
    } else if (mark === "-") {
      hunk.lines.push({ kind: "del", text: text.slice(start + 1, end), old: oldNo++, new: null });
      out.removed++;
    } else if (mark === " " || mark === "") {
      hunk.lines.push({ kind: "context", text: text.slice(start + 1, end), old: oldNo++, new: newNo++ });
    } else if (mark !== "\\") {
      // the next file's header in a diff of several files ("\ No newline at
      // end of file" is skipped)
      hunk = null;
      note(text.slice(start, end));
    }
    start = next;
  }
  return out;
}

// How many changed blocks diffSides would make: a run of removed and added
// lines between unchanged ones (or a hunk's ends) is one.
export function changedBlockCount(parsed: ParsedDiff): number {
  let count = 0;
  for (const hunk of parsed.hunks) {
    let inBlock = false;
    for (const line of hunk.lines) {
      if (line.kind === "context") inBlock = false;
      else if (!inBlock) {
        inBlock = true;
        count++;
      }
    }
  }
  return count;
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
  // where each hunk's header line starts on each side: drawn as a header,
  // apart from the code
  aHeaders: number[];
  bHeaders: number[];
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
  const aHeaders: number[] = [];
  const bHeaders: number[] = [];
  let posA = 0;
  let posB = 0;
  let open: Block | null = null;
  const close = () => {
    if (open) blocks.push(open);
    open = null;
  };
  for (const hunk of parsed.hunks) {
    close();
    aHeaders.push(posA);
    bHeaders.push(posB);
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
  return { a: side(a), b: side(b), aNumbers, bNumbers, aHeaders, bHeaders, blocks };
}

// One row of a diff laid out as rows (the view of a diff too long for the
// editor views): a hunk's header, or a line on the left (old) and/or the
// right (new) side, the left one showing its old number and the right one
// its new. Side by side, a run of removed lines stands beside the run of
// added lines that replaced it; inline, every line is a row. The rows point
// at the parsed lines rather than copying them, so a long diff adds one
// small object per row.
export interface DiffRow {
  header?: string;
  left?: DiffLine;
  right?: DiffLine;
}

export function diffRows(parsed: ParsedDiff, split: boolean): DiffRow[] {
  const rows: DiffRow[] = [];
  for (const hunk of parsed.hunks) {
    rows.push({ header: hunk.header });
    let dels: DiffLine[] = [];
    let adds: DiffLine[] = [];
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
        rows.push({ left: l, right: l });
      } else if (!split) {
        rows.push(l.kind === "del" ? { left: l } : { right: l });
      } else if (l.kind === "del") {
        dels.push(l);
      } else {
        adds.push(l);
      }
    }
    flush();
  }
  return rows;
}
