// A changelog entry in words. The daemon names an entry's kind by the
// event's text form ("TaskProgress { progress_pct: 0, message: \"…\" }") and
// sums up only some kinds itself; the others are said here from the fields
// of that text form. Ids inside it become words as everywhere (see
// agents/names.ts). Pure, with its tests beside it.
import { inWords, progressWords } from "../agents/names";

type Fields = Map<string, string>;
const ESCAPES: Record<string, string> = { n: "\n", t: "\t", r: "\r", "0": "\0" };

// A text of several lines (an agent's report) on the entry's one line: its
// first line, marked when more follows.
function firstLine(text: string): string {
  const lines = text
    .split("\n")
    .map((l) => l.trim())
    .filter(Boolean);
  return lines.length > 1 ? `${lines[0]} …` : (lines[0] ?? "");
}

// The name and the fields of a text form: `Name { a: "x", b: 1, c: Some("y") }`.
// Quoted values lose their quotes and escapes; None becomes "".
export function readEventText(text: string): { name: string; fields: Fields } {
  const head = /^([A-Za-z]+)\s*(?:\{\s*)?/.exec(text);
  const name = head?.[1] ?? text;
  const fields: Fields = new Map();
  let rest = head ? text.slice(head[0].length) : "";
  for (;;) {
    const key = /^([a-z_]+):\s*/.exec(rest);
    if (!key) break;
    rest = rest.slice(key[0].length);
    let value = "";
    const some = rest.startsWith("Some(");
    if (some) rest = rest.slice(5);
    if (rest.startsWith('"')) {
      let i = 1;
      for (; i < rest.length && rest[i] !== '"'; i++) {
        if (rest[i] !== "\\" || i + 1 >= rest.length) {
          value += rest[i];
          continue;
        }
        const e = rest[++i]!;
        const code = e === "u" ? /^\{([0-9a-f]+)\}/.exec(rest.slice(i + 1)) : null;
        if (code) {
          value += String.fromCodePoint(parseInt(code[1]!, 16));
          i += code[0].length;
        } else value += ESCAPES[e] ?? e;
      }
      rest = rest.slice(i + 1);
    } else {
      const bare = /^[^,}) ]*/.exec(rest)![0];
      value = bare === "None" ? "" : bare;
      rest = rest.slice(bare.length);
    }
    if (some && rest.startsWith(")")) rest = rest.slice(1);
    fields.set(key[1]!, value);
    rest = rest.replace(/^\s*,\s*/, "");
  }
  return { name, fields };
}

// "TaskCreated { … }" -> "task created"
export function kindOf(eventType: string): string {
  return readEventText(eventType)
    .name.replace(/([a-z])([A-Z])/g, "$1 $2")
    .toLowerCase();
}

const seconds = (ms: string) => `${(Number(ms) / 1000).toFixed(1)} s`;

// The entry's line: the daemon's own summary where it wrote one, else the
// words for its kind and fields.
export function entryWords(eventType: string, summary: string, names: ReadonlyMap<string, string> = new Map()): string {
  if (summary !== eventType) return inWords(summary, names);
  const { name, fields } = readEventText(eventType);
  const f = (k: string) => fields.get(k) ?? "";
  switch (name) {
    case "TaskProgress": {
      const message = firstLine(progressWords(f("message"), names));
      return `Progress ${Math.round(Number(f("progress_pct")) || 0)}%${message ? `: ${message}` : ""}`;
    }
    case "TaskClaimed":
      return "An agent took the task";
    case "TaskCompleted": {
      const said = firstLine(inWords(f("summary"), names));
      return `${f("success") === "true" ? "Task done" : "Task failed"}${said ? `: ${said}` : ""}`;
    }
    case "FileModified":
      return `${f("change_type") || "Changed"}: ${f("path")}`;
    case "CheckpointCreated":
      return "Checkpoint made";
    case "SessionRecovered":
      return "Session recovered from a checkpoint";
    case "BuildStarted":
      return `Build started in ${f("project_path")}`;
    case "BuildCompleted":
      return `${f("success") === "true" ? "Build succeeded" : "Build failed"} after ${seconds(f("duration_ms"))}`;
    case "Error":
      return `Error ${f("code")}: ${firstLine(inWords(f("message"), names))}`;
    case "Custom":
      return f("name") || "Note";
    default:
      return inWords(summary, names);
  }
}
