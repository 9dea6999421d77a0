// The status line: the daemon's own state (its health as the desktop
// reads it, and whether this window started it), the window's connection,
// and what today cost so far.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke, listen, type DaemonStatus, type LauncherState } from "../bridge";
import { daemon } from "../daemon";
import { usd } from "../screens/costs/series";
import type { ConnectionState } from "../daemon";
import type { JsonValue } from "../generated/protocol";
import { ErrorText, errorText, useAction } from "./errors";
import { capitalized } from "./words";
import { useDaemonData } from "../screens/common/useDaemonData";
import "./statusline.css";
import { useStartOver } from "./startTimeline";
import { useApp } from "./store";

// How often the health and the day's cost are read again while signed in.
const REFRESH_MS = 60_000;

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

// The window's connection to the daemon as the status line says it.
export function connectionWords(state: ConnectionState): string {
  switch (state) {
    case "signed-in":
      return "Connected";
    case "signing-in":
      return "Signing in…";
    case "connecting":
      return "Connecting…";
    case "reconnecting":
      return "Reconnecting…";
    case "idle":
    case "stopped":
      return "Not connected";
  }
}

// Since when a daemon runs, in the reader's local time: the time of day
// when it started today, with the date otherwise; null when it does not say.
export function runningSince(s: Pick<DaemonStatus, "started_at" | "uptime_secs">, now: Date): string | null {
  const at =
    s.started_at !== null ? new Date(s.started_at) : s.uptime_secs !== null ? new Date(now.getTime() - s.uptime_secs * 1000) : null;
  if (at === null || Number.isNaN(at.getTime())) return null;
  const time = at.toLocaleTimeString([], { hour: "numeric", minute: "2-digit" });
  return at.toDateString() === now.toDateString() ? time : `${at.toLocaleDateString([], { day: "numeric", month: "short" })} ${time}`;
}

// The restart of a daemon the window did not start, asked first, saying
// what it does; Escape or "Keep using it" leaves it be.
function RestartQuestion({ status, close, restarted }: { status: DaemonStatus; close: () => void; restarted: () => void }) {
  const action = useAction();
  const confirm = useRef<HTMLButtonElement>(null);
  const since = runningSince(status, new Date());
  useEffect(() => confirm.current?.focus(), []);
  const restart = () =>
    action.run(async () => {
      await invoke("restart_local_daemon");
      close();
      restarted();
    });
  return (
    <div
      id="daemon-restart"
      className="daemon-restart"
      role="alertdialog"
      aria-labelledby="daemon-restart-text"
      onKeyDown={(e) => {
        if (e.key === "Escape" && !action.busy) close();
      }}
    >
      <p id="daemon-restart-text">
        This window uses a daemon it did not start: the one on port {status.port}
        {since ? `, running since ${since}` : ""}. It keeps the settings it was started with (its keys and provider addresses), not this
        window's. Restarting stops it — what runs in it, turns and terminals, ends — and starts this window's own daemon with this window's
        settings.
      </p>
      <ErrorText error={action.error} id="daemon-restart-error" />
      <div className="daemon-restart-actions">
        <button type="button" className="primary" ref={confirm} onClick={() => void restart()} disabled={action.busy}>
          {action.busy ? "Restarting…" : "Stop it and start this window's own"}
        </button>
        <button type="button" onClick={close} disabled={action.busy}>
          Keep using it
        </button>
      </div>
    </div>
  );
}

export function StatusLine() {
  const { state, detail, address } = useApp((s) => s.connection);
  const [health, setHealth] = useState<string>("…");
  const [found, setFound] = useState<DaemonStatus | null>(null);
  const [asking, setAsking] = useState(false);
  const readHealth = useCallback(async (live: () => boolean) => {
    try {
      const s = await invoke<DaemonStatus>("get_daemon_status");
      if (!live()) return;
      setHealth(s.ready ? `ready${s.version ? ` · v${s.version}` : ""}` : s.alive ? "starting" : "not running");
      setFound(s.alive && s.started_by_window === false ? s : null);
    } catch (e) {
      if (live()) setHealth(`unknown (${errorText(e)})`);
    }
  }, []);
  // the desktop says when the daemon in use changes (started, found, ended)
  useEffect(() => {
    let live = true;
    const stop = listen<LauncherState>("local-daemon", (s) => {
      if (s.phase !== "starting") void readHealth(() => live);
    });
    return () => {
      live = false;
      stop();
    };
  }, [readHealth]);
  // the day's cost while signed in, the last one kept meanwhile; read once
  // the window's first screen is drawn
  const started = useStartOver();
  const today = useDaemonData(
    state === "signed-in" && started
      ? { key: "today", ask: () => daemon.requestAs("GetCostSummary", { time_range: todayRange(new Date()) }, "CostSummaryResult") }
      : null,
    { keepPrevious: true },
  );
  const readCost = today.reload;
  const total = today.data ? totalOf(today.data.summary) : null;
  const cost = today.error ? `unavailable (${today.error})` : !today.data ? "…" : total === null ? "unreadable answer" : usd(total);
  useEffect(() => {
    if (state !== "signed-in") return;
    let live = true;
    // the health first, then the cost: a turn's cost is counted a moment
    // after the daemon says it changed
    const read = async () => {
      await readHealth(() => live);
      if (live) await readCost();
    };
    void readHealth(() => live);
    const timer = setInterval(() => void read(), REFRESH_MS);
    // a turn's cost shows as soon as the daemon counts it
    const stop = daemon.on("CostUpdated", () => void read());
    return () => {
      live = false;
      clearInterval(timer);
      stop();
    };
  }, [state, readHealth, readCost]);
  const since = found ? runningSince(found, new Date()) : null;
  return (
    <>
      {/* (the start's picture of the screen leaves it empty: what it says is
          of the connection now, which a picture cannot know) */}
      <footer className="status-line" role="status" aria-live="polite" data-not-kept="">
        <span className="status-item" id="daemon-health">
          daemon: {health}
        </span>
        {found && (
          <>
            <span className="status-item status-found" id="daemon-origin">
              not started by this window{since ? ` · running since ${since}` : ""} · port {found.port}
            </span>
            <button
              type="button"
              className="status-action"
              aria-expanded={asking}
              aria-controls="daemon-restart"
              onClick={() => setAsking(true)}
            >
              Restart…
            </button>
          </>
        )}
        {/* the state itself is data-state, for whatever waits on it; the
            words are the person's, the address the tooltip's */}
        <span
          className="status-connection"
          id="connection-status"
          data-state={state}
          title={address ? `The daemon at ${address}` : undefined}
        >
          <span className="status-item">
            <span className={`dot dot-${state}`} aria-hidden="true" />
            {connectionWords(state)}
          </span>
          {/* the space keeps the two apart when the line is read as text */}
          {detail && (
            <>
              {" "}
              <span className="status-detail">{capitalized(detail)}</span>
            </>
          )}
        </span>
        <span className="status-item status-cost" id="today-cost">
          today: {cost}
        </span>
      </footer>
      {found && asking && <RestartQuestion status={found} close={() => setAsking(false)} restarted={() => void readHealth(() => true)} />}
    </>
  );
}
