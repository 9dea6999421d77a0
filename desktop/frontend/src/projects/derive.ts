// What the sidebar and the palette derive from the daemon's answers and
// events: the order of the projects, the sessions shown for a search, and
// the session list as events change it.
import type { Event, ProjectInfo, SessionInfo } from "../generated/protocol";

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

// The title a session is shown with: the daemon's, else the time it was
// started.
export function sessionTitle(s: SessionInfo): string {
  const started = new Date(time(s.created_at)).toLocaleString([], { dateStyle: "short", timeStyle: "short" });
  return s.title || `New session · ${started}`;
}

// How much a session holds, as a person counts it: the questions asked
// (the daemon's count of rows has each reply, and the error row of a turn
// that failed, besides).
export function sessionSize(s: SessionInfo): string {
  if (s.question_count === undefined) return s.message_count === 1 ? "1 message" : `${s.message_count} messages`;
  if (s.question_count === 0) return "no questions yet";
  return s.question_count === 1 ? "1 question" : `${s.question_count} questions`;
}

// The sessions of the list for a search by title, the most recently active
// first.
export function visibleSessions(sessions: readonly SessionInfo[], query: string): SessionInfo[] {
  const q = fold(query.trim());
  return sessions.filter((s) => !q || fold(sessionTitle(s)).includes(q)).sort((a, b) => time(b.updated_at) - time(a.updated_at));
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
