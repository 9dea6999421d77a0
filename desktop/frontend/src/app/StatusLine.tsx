// The status line: the daemon's own state (its health as the desktop
// reads it), the window's connection, and what today cost so far.
import { useEffect, useState } from "react";
import { invoke } from "../bridge";
import { daemon } from "../daemon";
import { usd } from "../screens/costs/series";
import type { JsonValue } from "../generated/protocol";
import { errorText } from "./errors";
import { useApp } from "./store";

// How often the health and the day's cost are read again while signed in.
const REFRESH_MS = 60_000;

interface DaemonStatus {
  alive: boolean;
  ready: boolean;
  version: string | null;
  uptime_secs: number | null;
}

// The cost window of today, local midnight to now, in the reports' grammar.
export function todayRange(now: Date): string {
  const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  return `${Math.floor(midnight.getTime() / 1000)}:${Math.floor(now.getTime() / 1000)}`;
}

const totalOf = (summary: JsonValue): number | null => {
  if (typeof summary !== "object" || summary === null || Array.isArray(summary)) return null;
  const t = summary.total_cost_usd;
  return typeof t === "number" ? t : null;
};

export function StatusLine() {
  const { state, detail } = useApp((s) => s.connection);
  const [health, setHealth] = useState<string>("…");
  const [cost, setCost] = useState<string>("…");
  useEffect(() => {
    if (state !== "signed-in") return;
    let live = true;
    const read = async () => {
      try {
        const s = await invoke<DaemonStatus>("get_daemon_status");
        if (live) setHealth(s.ready ? `ready${s.version ? ` · v${s.version}` : ""}` : s.alive ? "starting" : "not running");
      } catch (e) {
        if (live) setHealth(`unknown (${errorText(e)})`);
      }
      try {
        const { summary } = await daemon.requestAs("GetCostSummary", { time_range: todayRange(new Date()) }, "CostSummaryResult");
        const total = totalOf(summary);
        if (live) setCost(total === null ? "unreadable answer" : usd(total));
      } catch (e) {
        if (live) setCost(`unavailable (${errorText(e)})`);
      }
    };
    void read();
    const timer = setInterval(() => void read(), REFRESH_MS);
    // a turn's cost shows as soon as the daemon counts it
    const stop = daemon.on("CostUpdated", () => void read());
    return () => {
      live = false;
      clearInterval(timer);
      stop();
    };
  }, [state]);
  return (
    <footer className="status-line" role="status" aria-live="polite">
      <span className="status-item" id="daemon-health">
        daemon: {health}
      </span>
      <span className="status-item">
        <span className={`dot dot-${state}`} aria-hidden="true" />
        connection: {state}
      </span>
      <span className="status-detail" id="connection-status">
        {detail}
      </span>
      <span className="status-item status-cost" id="today-cost">
        today: {cost}
      </span>
    </footer>
  );
}
