// What many screens share: the screen shown, the selected project and
// session, the connection, and the event log of the developer screen.
// State a single screen uses stays in that screen.
import { create } from "zustand";
import type { ConnectionState } from "../daemon";
import type { ScreenId } from "./screens";
import { pageStorage } from "./storage";

// Lines the event log keeps; older ones are dropped.
export const EVENT_LOG_LINES = 500;

// One line of the event log; its text is made only when the log is shown.
export interface LogEntry {
  at: string;
  name: string;
  payload: unknown;
}

// Entries come in batches: a stream of thousands of events must not copy
// the log (and wake every reader of the store) once per event.
const LOG_FLUSH_MS = 100;
let pending: LogEntry[] = [];
function takePending(log: readonly LogEntry[]): LogEntry[] {
  const next = [...log, ...pending].slice(-EVENT_LOG_LINES);
  pending = [];
  return next;
}

export interface Connection {
  state: ConnectionState;
  detail: string;
  address: string;
  token: string;
}

interface AppState {
  screen: ScreenId;
  projectId: string | null;
  sessionId: string | null;
  connection: Connection;
  eventLog: readonly LogEntry[];
  show: (screen: ScreenId) => void;
  // a tab asked for by name (Jump to…'s "Configuration"): the tab bar
  // labelled `bar` shows it, once, when it is drawn or is already
  tabAsked: { bar: string; tab: string; n: number } | null;
  showTab: (screen: ScreenId, bar: string, tab: string) => void;
  // how many times a screen was asked for: a check that finishes later
  // leaves the screen alone once the user went anywhere, even back
  shown: number;
  // a project's sessions in the sidebar; no session selected
  selectProject: (id: string | null) => void;
  // the session the chat shows, and the chat
  selectSession: (id: string | null) => void;
  setConnection: (c: Partial<Connection>) => void;
  log: (name: string, payload: unknown) => void;
}

// The project and session selected last, kept in the page's storage so
// that a reopened window shows them again. Unreadable: none.
const SELECTION_KEY = "corvanta.selection";
export function rememberedSelection(text: string | null): { projectId: string | null; sessionId: string | null } {
  try {
    const v: unknown = JSON.parse(text ?? "null");
    if (!v || typeof v !== "object") return { projectId: null, sessionId: null };
    const { projectId, sessionId } = v as Record<string, unknown>;
    if (typeof projectId !== "string" || !projectId) return { projectId: null, sessionId: null };
    return { projectId, sessionId: typeof sessionId === "string" && sessionId ? sessionId : null };
  } catch {
    return { projectId: null, sessionId: null };
  }
}
const remembered = rememberedSelection(pageStorage()?.getItem(SELECTION_KEY) ?? null);

export const useApp = create<AppState>((set) => ({
  screen: remembered.sessionId ? "chat" : "projects",
  projectId: remembered.projectId,
  sessionId: remembered.sessionId,
  connection: { state: "idle", detail: "", address: "", token: "" },
  eventLog: [],
  shown: 0,
  show: (screen) => set((s) => ({ screen, shown: s.shown + 1 })),
  tabAsked: null,
  showTab: (screen, bar, tab) => set((s) => ({ screen, shown: s.shown + 1, tabAsked: { bar, tab, n: (s.tabAsked?.n ?? 0) + 1 } })),
  selectProject: (id) => set((s) => (s.projectId === id ? {} : { projectId: id, sessionId: null })),
  selectSession: (id) => set(id ? { sessionId: id, screen: "chat" } : { sessionId: id }),
  setConnection: (c) => set((s) => ({ connection: { ...s.connection, ...c } })),
  log: (name, payload) => {
    pending.push({ at: new Date().toISOString(), name, payload });
    if (pending.length === 1) setTimeout(() => set((s) => ({ eventLog: takePending(s.eventLog) })), LOG_FLUSH_MS);
  },
}));

useApp.subscribe((s, before) => {
  if (s.projectId === before.projectId && s.sessionId === before.sessionId) return;
  try {
    pageStorage()?.setItem(SELECTION_KEY, JSON.stringify({ projectId: s.projectId, sessionId: s.sessionId }));
  } catch {
    // a full or refused storage only forgets the selection
  }
});
