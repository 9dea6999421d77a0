// What many screens share: the screen shown, the connection, the project
// and chat session the user works in, and the event log of the developer
// screen. State a single screen uses stays in
// that screen.
import { create } from "zustand";
import type { ConnectionState } from "../daemon";
import type { ScreenId } from "./screens";

// Lines the event log keeps; older ones are dropped.
export const EVENT_LOG_LINES = 500;

export interface Connection {
  state: ConnectionState;
  detail: string;
  address: string;
  token: string;
}

interface AppState {
  screen: ScreenId;
  connection: Connection;
  eventLog: string[];
  // the selected project and chat session (ids as the daemon gives them)
  projectId: string | null;
  sessionId: string | null;
  show: (screen: ScreenId) => void;
  // another project drops the session of the one before
  selectProject: (id: string | null) => void;
  selectSession: (id: string | null) => void;
  setConnection: (c: Partial<Connection>) => void;
  log: (name: string, payload: unknown) => void;
}

export const useApp = create<AppState>((set) => ({
  screen: "connection",
  connection: { state: "idle", detail: "not connected", address: "", token: "" },
  eventLog: [],
  projectId: null,
  sessionId: null,
  show: (screen) => set({ screen }),
  selectProject: (id) => set((s) => (s.projectId === id ? {} : { projectId: id, sessionId: null })),
  selectSession: (id) => set({ sessionId: id }),
  setConnection: (c) => set((s) => ({ connection: { ...s.connection, ...c } })),
  log: (name, payload) =>
    set((s) => ({
      eventLog: [...s.eventLog.slice(-(EVENT_LOG_LINES - 1)), `${new Date().toISOString()} ${name} ${JSON.stringify(payload)}`],
    })),
}));
