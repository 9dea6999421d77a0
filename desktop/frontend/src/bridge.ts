// The one way the page reaches the program: window.__corvanta, set by the
// program (or by desktop_bridge_host in a plain browser) before any page
// script runs. Without it every call fails with a clear text.

interface Host {
  invoke(cmd: string, args: unknown): Promise<unknown>;
  listen(name: string, fn: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    __corvanta?: Host;
  }
}

const host = (): Host | undefined => (typeof window === "undefined" ? undefined : window.__corvanta);

// Runs a desktop command; rejects with the command's error text.
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const h = host();
  if (!h) return Promise.reject(new Error("not running inside corvanta-desktop"));
  return h.invoke(cmd, args) as Promise<T>;
}

// Opens an http, https or mailto address in the user's browser; rejects
// with the program's text when it cannot.
export function openInBrowser(url: string): Promise<unknown> {
  return invoke("plugin:shell|open", { path: url });
}

// Calls fn with each payload of the program's event `name`; returns the
// function that stops it.
export function listen<T = unknown>(name: string, fn: (payload: T) => void): () => void {
  const h = host();
  if (!h) return () => {};
  return h.listen(name, fn as (payload: unknown) => void);
}

// What start_local_daemon answers: where the daemon listens and the token
// that signs in.
export interface LocalDaemon {
  address: string;
  token: string;
}

// What get_daemon_status answers: the health of the daemon in use (started_at
// and uptime_secs as it reports them; null from a daemon that does not),
// its port, and whether this window started it (null while none is in use).
export interface DaemonStatus {
  alive: boolean;
  ready: boolean;
  version: string | null;
  uptime_secs: number | null;
  started_at: string | null;
  port: number;
  started_by_window: boolean | null;
}

// The payload of the program's event "local-daemon": the launcher's state
// whenever it changes (restart_local_daemon answers a LocalDaemon).
export interface LauncherState {
  phase: "checking" | "starting" | "started" | "reused" | "failed" | "stopped";
  port: number | null;
  pid: number | null;
}
