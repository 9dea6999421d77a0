// Whether a started dev server answers on its port, as the daemon's probe
// tells it: DevServerStarted (the probe begins), then DevServerReady or
// DevServerError. The probe runs after a detected start; a server started
// with a command of the user's gets none. Keyed by project and address; an
// event replayed after a lost connection never takes back a later answer.
import type { Events } from "../../generated/protocol";

export type Readiness = { state: "waiting" } | { state: "ready" } | { state: "failed"; message: string };

export type DevServerEvent =
  | { kind: "DevServerStarted"; data: Events["DevServerStarted"] }
  | { kind: "DevServerReady"; data: Events["DevServerReady"] }
  | { kind: "DevServerError"; data: Events["DevServerError"] };

export const DEV_SERVER_EVENTS = ["DevServerStarted", "DevServerReady", "DevServerError"] as const;

export type ReadinessMap = Readonly<Record<string, Readiness>>;

export const readinessKey = (projectId: string, url: string) => `${projectId} ${url}`;

// The port an address names, or null.
function portOf(url: string): string | null {
  return /:(\d+)\/?$/.exec(url)?.[1] ?? null;
}

export function applyDevServerEvent(map: ReadinessMap, e: DevServerEvent, replayed = false): ReadinessMap {
  switch (e.kind) {
    case "DevServerStarted": {
      const key = readinessKey(e.data.project_id, e.data.actual_url ?? e.data.url);
      if (replayed && map[key] && map[key].state !== "waiting") return map;
      return { ...map, [key]: { state: "waiting" } };
    }
    case "DevServerReady":
      return { ...map, [readinessKey(e.data.project_id, e.data.url)]: { state: "ready" } };
    case "DevServerError": {
      // the probe's text names the port: "… did not respond on port 5173 within 30s"
      const port = /\bport (\d+)\b/.exec(e.data.message)?.[1] ?? null;
      const prefix = `${e.data.project_id} `;
      const next: Record<string, Readiness> = { ...map };
      let changed = false;
      for (const [key, r] of Object.entries(map)) {
        if (!key.startsWith(prefix) || r.state !== "waiting") continue;
        if (port !== null && portOf(key.slice(prefix.length)) !== port) continue;
        next[key] = { state: "failed", message: e.data.message };
        changed = true;
      }
      return changed ? next : map;
    }
  }
}
