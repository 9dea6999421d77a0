// What the sidebar and the palette derive from the daemon's answers and
// events: the order of the projects, the labels the user gave sessions,
// the sessions shown for a search, and the session list as events change it.
import type { Event, JsonValue, ProjectInfo, SessionInfo } from "../generated/protocol";

// Text compared the way a person reads it: "Ｄｅｍｏ" finds "demo".
export function fold(text: string): string {
  return text.normalize("NFKC").toLocaleLowerCase();
}

const time = (t: string): number => {
  const ms = Date.parse(t);
  return Number.isNaN(ms) ? 0 : ms;
};

// Most recently opened first (the daemon's updated_at is the last open);
// equal times by name, so the order never depends on the answer's order.
export function orderProjects(projects: readonly ProjectInfo[]): ProjectInfo[] {
  return [...projects].sort((a, b) => time(b.updated_at) - time(a.updated_at) || a.name.localeCompare(b.name));
}

// What the user set on a session beyond what the daemon keeps of it. The
// labels live in the "global" configuration section under this member.
export const LABELS_MEMBER = "session_labels";
export interface SessionLabel {
  title?: string;
  pinned?: boolean;
  archived?: boolean;
}
export type SessionLabels = Record<string, SessionLabel>;

const isObject = (v: JsonValue | undefined): v is { [key: string]: JsonValue } =>
  typeof v === "object" && v !== null && !Array.isArray(v);

// The labels of the "global" section's value; members of another shape are
// left out rather than trusted.
export function readLabels(global: JsonValue | undefined): SessionLabels {
  const out: SessionLabels = {};
  const all = isObject(global) ? global[LABELS_MEMBER] : undefined;
  if (!isObject(all)) return out;
  for (const [id, v] of Object.entries(all)) {
    if (!isObject(v)) continue;
    const label: SessionLabel = {};
    if (typeof v.title === "string" && v.title.trim()) label.title = v.title;
    if (v.pinned === true) label.pinned = true;
    if (v.archived === true) label.archived = true;
    if (Object.keys(label).length) out[id] = label;
  }
  return out;
}

// The "global" section with one session's label changed; the section's other
// members are kept as they were. An empty label is removed.
export function withLabel(global: JsonValue | undefined, id: string, patch: SessionLabel): { [key: string]: JsonValue } {
  const section = isObject(global) ? { ...global } : {};
  const labels = readLabels(global);
  const next: SessionLabel = { ...labels[id], ...patch };
  const kept: { [key: string]: JsonValue } = {};
  if (next.title && next.title.trim()) kept.title = next.title.trim();
  if (next.pinned) kept.pinned = true;
  if (next.archived) kept.archived = true;
  const all: { [key: string]: JsonValue } = {};
  for (const [other, label] of Object.entries(labels)) if (other !== id) all[other] = label as { [key: string]: JsonValue };
  if (Object.keys(kept).length) all[id] = kept;
  section[LABELS_MEMBER] = all;
  return section;
}

// The title a session is shown with: the user's, else the daemon's, else
// the time it was started.
export function sessionTitle(s: SessionInfo, labels: SessionLabels): string {
  return labels[s.id]?.title ?? s.title ?? `New session · ${new Date(time(s.created_at)).toLocaleString()}`;
}

export interface SessionFilter {
  query: string;
  showArchived: boolean;
}

// The sessions of the list for a search by title: pinned first, then the
// most recently active; archived ones only when asked for.
export function visibleSessions(sessions: readonly SessionInfo[], labels: SessionLabels, f: SessionFilter): SessionInfo[] {
  const q = fold(f.query.trim());
  return sessions
    .filter((s) => (f.showArchived ? true : !labels[s.id]?.archived))
    .filter((s) => !q || fold(sessionTitle(s, labels)).includes(q))
    .sort(
      (a, b) =>
        Number(!!labels[b.id]?.pinned) - Number(!!labels[a.id]?.pinned) || time(b.updated_at) - time(a.updated_at),
    );
}

// The session list after one event of the daemon; the same array when the
// event changes nothing of it.
export function applySessionEvent(sessions: SessionInfo[], event: Event): SessionInfo[] {
  const update = (id: string, change: (s: SessionInfo) => SessionInfo): SessionInfo[] => {
    const i = sessions.findIndex((s) => s.id === id);
    if (i < 0) return sessions;
    const next = [...sessions];
    next[i] = change(sessions[i]!);
    return next;
  };
  switch (event.kind) {
    case "SessionStateChanged":
      if (event.data.new_state === "deleted") {
        const rest = sessions.filter((s) => s.id !== event.data.session_id);
        return rest.length === sessions.length ? sessions : rest;
      }
      return update(event.data.session_id, (s) => ({ ...s, state: event.data.new_state }));
    case "SessionTitleGenerated":
      return update(event.data.session_id, (s) => ({ ...s, title: event.data.title }));
    case "CostUpdated":
      return update(event.data.session_id, (s) => ({ ...s, total_cost: event.data.total_cost }));
    case "ChatMessageComplete":
      return update(event.data.session_id, (s) => ({ ...s, updated_at: new Date().toISOString() }));
    default:
      return sessions;
  }
}
