// What the developer's screens (Speech, Tools, the command console) derive
// from the desktop's answers, kept apart from their components.
import type { KeyboardEvent } from "react";

// Ctrl+Enter (Cmd+Enter) in a text area sends its form, as its button does.
export function submitOnCtrlEnter(e: KeyboardEvent<HTMLTextAreaElement>) {
  if (e.key !== "Enter" || !(e.ctrlKey || e.metaKey)) return;
  e.preventDefault();
  e.currentTarget.form?.requestSubmit();
}

// The command-line tools the desktop looks up, as its tool check lists them.
export const CLI_TOOLS = [
  "claude",
  "codex",
  "gemini",
  "aider",
  "goose",
  "opencode",
  "amp",
  "cody",
  "q",
  "qwen-code",
  "mentat",
  "cline",
  "git",
  "gh",
  "node",
  "npm",
  "pnpm",
  "bun",
  "yarn",
  "npx",
  "cargo",
  "rustc",
  "rustup",
  "python",
  "python3",
  "pip",
  "pip3",
  "docker",
  "kubectl",
  "code",
  "cursor",
  "which",
  "brew",
] as const;

// A remote daemon of the node list, as the desktop stores it.
export interface NodeEntry {
  id: string;
  name: string;
  address: string;
  token: string | null;
}

// The list with one more node; a node without id or address, or with an
// id already listed, is refused with why.
export function withNode(list: readonly NodeEntry[], node: NodeEntry): NodeEntry[] {
  const entry = {
    id: node.id.trim(),
    name: node.name.trim() || node.id.trim(),
    address: node.address.trim(),
    token: node.token?.trim() ? node.token.trim() : null,
  };
  if (!entry.id) throw new Error("A node needs an id.");
  if (!entry.address) throw new Error("A node needs an address.");
  if (list.some((n) => n.id === entry.id)) throw new Error(`A node with the id ${entry.id} is listed already.`);
  return [...list, entry];
}

export function withoutNode(list: readonly NodeEntry[], id: string): NodeEntry[] {
  return list.filter((n) => n.id !== id);
}

// What the project database console answers.
export interface SqlResult {
  columns: string[];
  rows: unknown[][];
  row_count: number;
}

// A cell as the table shows it: NULL apart from the text "NULL".
export function cellText(v: unknown): { text: string; isNull: boolean } {
  if (v === null || v === undefined) return { text: "NULL", isNull: true };
  if (typeof v === "string") return { text: v, isNull: false };
  return { text: JSON.stringify(v), isNull: false };
}

// The arguments of a command typed in the console: one JSON object.
export function parseArguments(text: string): Record<string, unknown> {
  if (!text.trim()) return {};
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (e) {
    throw new Error(`The arguments are not JSON: ${e instanceof Error ? e.message : String(e)}`);
  }
  if (value === null || typeof value !== "object" || Array.isArray(value))
    throw new Error('The arguments must be one JSON object, such as {"size": "tiny"}.');
  return value as Record<string, unknown>;
}

// An answer as the console shows it: JSON, two spaces a level (a command
// that answers nothing answers null).
export function answerText(value: unknown): string {
  if (value === undefined) return "null";
  return JSON.stringify(value, null, 2);
}

// One call of the console, newest first in its history.
export interface ConsoleCall {
  seq: number;
  command: string;
  args: string;
  ok: boolean | null; // null while it runs
  answer: string;
}

export const HISTORY_LIMIT = 50;

// The history with a call started or finished: a finished call replaces
// its running entry, and only the newest calls are kept.
export function recordCall(history: readonly ConsoleCall[], call: ConsoleCall): ConsoleCall[] {
  const rest = history.filter((c) => c.seq !== call.seq);
  return [call, ...rest].sort((a, b) => b.seq - a.seq).slice(0, HISTORY_LIMIT);
}

// The optional numbers of a cloud deployment: blank is absent; otherwise a
// whole number from 0 to 4294967295.
export function optionalCount(label: string, text: string): number | null {
  const t = text.trim();
  if (!t) return null;
  if (!/^\d+$/.test(t) || Number(t) > 4294967295) throw new Error(`${label} must be a whole number from 0 to 4294967295.`);
  return Number(t);
}
