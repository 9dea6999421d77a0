// The diagnostics of a build's output: the lines in which a compiler, a
// type checker, a linter or an interpreter names a file and a line. The
// daemon hands over the lines only; what they say is read here, in the
// forms the common tools print:
//   src/a.c:12:5: error: expected ';'            (gcc, clang, go, many linters)
//   src/app.ts(12,5): error TS2304: Cannot ...   (tsc)
//   error[E0425]: cannot find value `x`          (rustc, cargo; the place on
//     --> src/main.rs:2:5                          the following "-->" line)
//   File "app.py", line 3, in <module>           (a Python traceback; the
//   NameError: name 'x' is not defined             message on its last line)

export type Severity = "error" | "warning" | "note";

export interface Diagnostic {
  // the output line that the diagnostic starts at (an index into the lines)
  at: number;
  severity: Severity;
  message: string;
  code: string | null;
  // where it points; null when the tool named no place
  file: string | null;
  line: number | null;
  column: number | null;
}

// Colour and cursor sequences some tools print even into a pipe.
// eslint-disable-next-line no-control-regex -- the sequences start with ESC, which is what is matched
const ANSI = /\x1b\[[0-9;?]*[ -/]*[@-~]/g;
export const plain = (line: string): string => line.replace(ANSI, "");

const SEVERITY: Record<string, Severity> = {
  "fatal error": "error",
  error: "error",
  warning: "warning",
  warn: "warning",
  note: "note",
  info: "note",
};

// file:line[:col]: [severity[ code]:] message
const COLON =
  /^(?<file>(?:[A-Za-z]:)?[^\s:()"'][^:()"']*?):(?<line>\d+)(?::(?<col>\d+))?:\s+(?:(?<sev>fatal error|error|warning|warn|note|info)(?:\[(?<code1>[^\]]+)\])?(?:\s+(?<code2>[A-Z]+\d+))?:\s*)?(?<msg>\S.*)$/i;
// file(line,col): severity CODE: message
const PAREN = /^(?<file>[^\s(][^(]*?)\((?<line>\d+),(?<col>\d+)\):\s*(?<sev>error|warning)\s+(?<code>[A-Z]+\d+):\s*(?<msg>.*)$/;
// severity[CODE]: message (its place follows on a "-->" line)
const RUST_HEAD = /^(?<sev>error|warning)(?:\[(?<code>[A-Z]\d+)\])?:\s+(?<msg>\S.*)$/;
const RUST_PLACE = /^\s*-->\s*(?<file>.+?):(?<line>\d+):(?<col>\d+)\s*$/;
const PY_FRAME = /^\s*File "(?<file>[^"]+)", line (?<line>\d+)/;
const PY_ERROR = /^(?<type>[A-Za-z_][\w.]*(?:Error|Exception|Warning|Exit|Interrupt)):?\s*(?<msg>.*)$/;

// A place that is a file: it has a name with an extension, and is no
// address or clock time (12:30:45 reads as file "12", line 30 otherwise).
function looksLikeFile(file: string): boolean {
  if (/^[a-z][a-z0-9+.-]*:\/\//i.test(file) || /^\d+$/.test(file)) return false;
  return /[^/\\]\.[A-Za-z0-9]+$/.test(file);
}

// How many lines after a rustc heading its "-->" line may stand.
const RUST_PLACE_REACH = 4;
// Lines a Python traceback's message may stand after its last frame (the
// source line and a caret line come between).
const PY_MESSAGE_REACH = 4;

export function parseDiagnostics(lines: readonly string[]): Diagnostic[] {
  const out: Diagnostic[] = [];
  const text = lines.map(plain);
  for (let i = 0; i < text.length; i++) {
    const line = text[i]!;
    let m = PAREN.exec(line);
    if (m?.groups) {
      const g = m.groups;
      out.push({
        at: i,
        severity: SEVERITY[g.sev!.toLowerCase()]!,
        message: g.msg!.trim(),
        code: g.code ?? null,
        file: g.file!.trim(),
        line: Number(g.line),
        column: Number(g.col),
      });
      continue;
    }
    m = RUST_HEAD.exec(line);
    if (m?.groups) {
      const g = m.groups;
      let place: RegExpExecArray | null = null;
      for (let j = i + 1; j < text.length && j <= i + RUST_PLACE_REACH && !place; j++) {
        if (RUST_HEAD.test(text[j]!)) break;
        place = RUST_PLACE.exec(text[j]!);
      }
      // a warning with no place is a summary ("generated 1 warning"), not a finding
      if (!place && g.sev !== "error") continue;
      out.push({
        at: i,
        severity: SEVERITY[g.sev!]!,
        message: g.msg!.trim(),
        code: g.code ?? null,
        file: place?.groups?.file ?? null,
        line: place ? Number(place.groups!.line) : null,
        column: place ? Number(place.groups!.col) : null,
      });
      continue;
    }
    m = PY_FRAME.exec(line);
    if (m?.groups) {
      // the traceback's last frame is where it went wrong
      let last = i;
      let frame = m;
      for (let j = i + 1; j < text.length; j++) {
        const next = PY_FRAME.exec(text[j]!);
        if (next) {
          last = j;
          frame = next;
          continue;
        }
        if (j - last > PY_MESSAGE_REACH) break;
        const error = PY_ERROR.exec(text[j]!.trim());
        if (error?.groups && !/^\s/.test(text[j]!)) {
          out.push({
            at: last,
            severity: /Warning$/.test(error.groups.type!) ? "warning" : "error",
            message: error.groups.msg ? `${error.groups.type}: ${error.groups.msg}` : error.groups.type!,
            code: null,
            file: frame.groups!.file!,
            line: Number(frame.groups!.line),
            column: null,
          });
          i = j;
          break;
        }
      }
      continue;
    }
    m = COLON.exec(line);
    if (m?.groups) {
      const g = m.groups;
      const file = g.file!.trim();
      if (!looksLikeFile(file)) continue;
      out.push({
        at: i,
        severity: g.sev ? SEVERITY[g.sev.toLowerCase()]! : "error",
        message: g.msg!.trim(),
        code: g.code1 ?? g.code2 ?? null,
        file,
        line: Number(g.line),
        column: g.col ? Number(g.col) : null,
      });
    }
  }
  return out;
}

export interface DiagnosticCounts {
  errors: number;
  warnings: number;
}

export function countDiagnostics(list: readonly Diagnostic[]): DiagnosticCounts {
  let errors = 0;
  let warnings = 0;
  for (const d of list) {
    if (d.severity === "error") errors++;
    else if (d.severity === "warning") warnings++;
  }
  return { errors, warnings };
}

// A diagnostic's file as a path in the project's folder, where builds run:
// "./" dropped, an absolute path inside the folder made relative. A path
// outside the folder stays as it is (the daemon refuses to read it and
// says so).
export function projectRelative(file: string, projectPath: string): string {
  const root = projectPath.replace(/\/+$/, "");
  if (root && file.startsWith(`${root}/`)) return file.slice(root.length + 1);
  return file.replace(/^(?:\.\/)+/, "");
}
