// The workspace search's hits (HybridSearch) grouped by kind for the
// screen: file contents, symbols, then the full-text kinds; within a
// group the daemon's order (best first) is kept. A hit of a project file
// carries where to open it.
import type { JsonValue, SearchHitInfo } from "../../generated/protocol";

export interface FileLocation {
  projectId: string;
  path: string;
  line: number;
}

export interface ResultHit {
  hit: SearchHitInfo;
  // the lines to show under the title
  context: string[];
  location: FileLocation | null;
}

export interface ResultGroup {
  category: string;
  title: string;
  hits: ResultHit[];
}

const ORDER = ["file", "symbol", "task", "plan", "chat", "changelog", "agent", "bot", "test_result"];
const TITLES: Record<string, string> = {
  file: "File contents",
  symbol: "Symbols",
  task: "Tasks",
  plan: "Plans",
  chat: "Chat messages",
  changelog: "Changelog",
  agent: "Agents",
  bot: "Bots",
  test_result: "Test results",
};

// Lines of context the screen shows of one hit at most.
export const CONTEXT_LINES = 4;

function member(meta: JsonValue | null, key: string): JsonValue | undefined {
  return meta !== null && typeof meta === "object" && !Array.isArray(meta) ? meta[key] : undefined;
}

// Where a file or symbol hit opens: its project (from the hit's metadata),
// its path relative to the project's folder and its line.
export function locationOf(hit: SearchHitInfo): FileLocation | null {
  if (hit.screen !== "files" || !hit.entity_id) return null;
  const projectId = member(hit.metadata, "project_id");
  const line = Number(hit.sub_id ?? member(hit.metadata, "line"));
  if (typeof projectId !== "string" || !Number.isInteger(line) || line < 1) return null;
  return { projectId, path: hit.entity_id, line };
}

export function contextOf(snippet: string): string[] {
  const lines = snippet.split("\n").map((l) => l.replace(/\s+$/, ""));
  while (lines.length && lines[0] === "") lines.shift();
  while (lines.length && lines[lines.length - 1] === "") lines.pop();
  return lines.length > CONTEXT_LINES ? [...lines.slice(0, CONTEXT_LINES), "…"] : lines;
}

export function groupResults(hits: readonly SearchHitInfo[]): ResultGroup[] {
  const groups = new Map<string, ResultGroup>();
  const seen = new Set<string>();
  for (const hit of hits) {
    if (seen.has(hit.id)) continue;
    seen.add(hit.id);
    let g = groups.get(hit.category);
    if (!g) groups.set(hit.category, (g = { category: hit.category, title: TITLES[hit.category] ?? hit.category, hits: [] }));
    g.hits.push({ hit, context: contextOf(hit.snippet), location: locationOf(hit) });
  }
  const rank = (c: string) => (ORDER.includes(c) ? ORDER.indexOf(c) : ORDER.length);
  return [...groups.values()].sort((a, b) => rank(a.category) - rank(b.category) || a.category.localeCompare(b.category));
}

// The kinds a filter of the box asks the daemon for (null: every kind).
export const FILTERS = [
  { id: "all", label: "Everything", categories: null },
  { id: "file", label: "File contents", categories: ["file"] },
  { id: "symbol", label: "Symbols", categories: ["symbol"] },
  { id: "text", label: "Tasks, plans, chats", categories: ["task", "plan", "chat", "changelog", "agent", "bot", "test_result"] },
] as const;
export type FilterId = (typeof FILTERS)[number]["id"];
