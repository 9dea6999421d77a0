// Slash commands in the chat box: which part of the draft names a command,
// the commands that match it, and the draft once a command is taken (its
// prompt in place of "/name", the words written after it kept below).
import type { SlashCommandInfo } from "../../generated/protocol";

// The name being typed when the draft begins with "/" and nothing but the
// name follows yet; null otherwise.
export function slashQuery(draft: string): string | null {
  const m = /^\/(\S*)$/.exec(draft);
  return m ? m[1]! : null;
}

// Commands whose name begins with the query, then those that hold it, each
// group in the daemon's order.
export function matchCommands(all: readonly SlashCommandInfo[], query: string): SlashCommandInfo[] {
  const q = query.toLowerCase();
  const starts = all.filter((c) => c.name.toLowerCase().startsWith(q));
  const holds = all.filter((c) => !c.name.toLowerCase().startsWith(q) && c.name.toLowerCase().includes(q));
  return [...starts, ...holds];
}

// The draft with "/name" replaced by the command's prompt; what followed the
// name stays, after a blank line.
export function expandCommand(draft: string, name: string, prompt: string): string {
  const rest = draft.startsWith(`/${name}`) ? draft.slice(name.length + 1).trim() : "";
  return rest ? `${prompt}\n\n${rest}` : prompt;
}
