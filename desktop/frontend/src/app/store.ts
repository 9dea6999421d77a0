// What many screens share: the screen shown, the selected project and
// session, the connection, and the event log of the developer screen.
// State a single screen uses stays in that screen.
import { create } from "zustand";
import type { ConnectionState } from "../daemon";
import type { ScreenId } from "./screens";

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

export const useApp = create<AppState>((set) => ({
  screen: "projects",
  projectId: null,
  sessionId: null,
  connection: { state: "idle", detail: "not connected", address: "", token: "" },
  eventLog: [],
  shown: 0,
  show: (screen) => set((s) => ({ screen, shown: s.shown + 1 })),
  selectProject: (id) => set((s) => (s.projectId === id ? {} : { projectId: id, sessionId: null })),
  selectSession: (id) => set(id ? { sessionId: id, screen: "chat" } : { sessionId: id }),
  setConnection: (c) => set((s) => ({ connection: { ...s.connection, ...c } })),
  log: (name, payload) => {
    pending.push({ at: new Date().toISOString(), name, payload });
    if (pending.length === 1) setTimeout(() => set((s) => ({ eventLog: takePending(s.eventLog) })), LOG_FLUSH_MS);
  },
}));
