// A tool call's arguments as a person reads them: each argument that says
// what the call acts on or with what, under its own label ("File",
// "Command", "Pattern"), in the order that matters; the others by their
// names in words. Values that are records of their own are left to the
// whole input, which the card keeps under Details. Pure, with its tests
// beside it.
import type { JsonValue } from "../../generated/protocol";
import { enumWords } from "../../app/words";

export type CallField = { key: string; label: string; value: string; long: boolean };
export type CallArguments = {
  // the labelled arguments, the ones that name the target first
  fields: CallField[];
  // arguments too nested to read as one value (left to the whole input)
  nested: string[];
  // the whole input, pretty-printed when it is JSON, else as it came
  whole: string;
};

// The labels of the arguments tools name their targets and texts by, in the
// order a card shows them.
const LABELS: [string, string][] = [
  ["file_path", "File"],
  ["path", "Path"],
  ["paths", "Paths"],
  ["command", "Command"],
  ["cwd", "Folder"],
  ["working_dir", "Folder"],
  ["pattern", "Pattern"],
  ["glob", "Files"],
  ["include", "Files"],
  ["query", "Search"],
  ["url", "Address"],
  ["task_id", "Task"],
  ["checkpoint_id", "Checkpoint"],
  ["message", "Message"],
  ["name", "Name"],
  ["title", "Title"],
  ["description", "Description"],
  ["objective", "Objective"],
  ["old_string", "Old text"],
  ["new_string", "New text"],
  ["content", "Content"],
  ["script", "Script"],
  ["instructions", "Instructions"],
];
const LABEL = new Map(LABELS);
const ORDER = new Map(LABELS.map(([key], i) => [key, i]));

// "max_results" → "Max results", "timeoutMs" → "Timeout ms".
export function argumentLabel(key: string): string {
  const known = LABEL.get(key);
  if (known) return known;
  const words = enumWords(key.replace(/\./g, " "));
  return words ? words[0]!.toUpperCase() + words.slice(1) : key;
}

// One value as text: scalars as they read, a list of scalars joined; null
// for a record or a list that holds records.
function scalarText(v: JsonValue): string | null {
  if (v === null) return "none";
  if (typeof v === "string") return v;
  if (typeof v === "number") return String(v);
  if (typeof v === "boolean") return v ? "yes" : "no";
  if (Array.isArray(v)) {
    const parts = v.map((x) => (x !== null && typeof x === "object" ? null : scalarText(x)));
    return parts.every((p) => p !== null) ? parts.join(", ") : null;
  }
  return null;
}

// The parts of a call's input, which comes as JSON text, a JSON value, or
// text of the tool's own (shown as it came).
export function callArguments(input: JsonValue | string | undefined): CallArguments {
  if (input === undefined) return { fields: [], nested: [], whole: "" };
  let value: JsonValue;
  if (typeof input === "string") {
    try {
      value = JSON.parse(input) as JsonValue;
    } catch {
      return { fields: [{ key: "", label: "Input", value: input, long: input.includes("\n") }], nested: [], whole: "" };
    }
  } else {
    value = input;
  }
  if (value === null) return { fields: [], nested: [], whole: "" };
  const whole = JSON.stringify(value, null, 2);
  if (typeof value !== "object" || Array.isArray(value)) {
    const text = scalarText(value);
    return {
      fields: text === null || text === "" ? [] : [{ key: "", label: "Input", value: text, long: text.includes("\n") }],
      nested: [],
      whole,
    };
  }
  const fields: CallField[] = [];
  const nested: string[] = [];
  const keys = Object.keys(value).sort((a, b) => (ORDER.get(a) ?? LABELS.length) - (ORDER.get(b) ?? LABELS.length));
  for (const key of keys) {
    const text = scalarText(value[key] ?? null);
    if (text === null) {
      nested.push(argumentLabel(key));
      continue;
    }
    fields.push({ key, label: argumentLabel(key), value: text, long: text.includes("\n") || text.length > 120 });
  }
  return { fields, nested, whole };
}

// The arguments on one line, for a row of a table: "File: notes.md ·
// Lines: 10"; a long or many-line value cut to its start.
export function argumentsLine(input: JsonValue | string | undefined, most = 60): string {
  const args = callArguments(input);
  const parts = args.fields.map((f) => {
    const first = f.value.split("\n")[0]!;
    const cut = first.length > most ? `${first.slice(0, most)}…` : first !== f.value ? `${first}…` : first;
    return `${f.label}: ${cut}`;
  });
  if (args.nested.length > 0) parts.push(`${args.nested.join(", ")} (see the whole input)`);
  return parts.join(" · ");
}
