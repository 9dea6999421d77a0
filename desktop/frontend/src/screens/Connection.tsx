// The Connection screen: the daemon's address and sign-in, a Ping, the
// desktop's view of the daemon, and its stop.
import { useState } from "react";
import { invoke } from "../bridge";
import { daemon } from "../daemon";
import { connectionWords } from "../app/StatusLine";
import { capitalized } from "../app/words";
import { useApp } from "../app/store";

// The desktop's view of the daemon in use ({alive, ready, version,
// uptime_secs, started_at, port, started_by_window}) in words.
export function daemonStatusWords(v: unknown): string {
  if (!v || typeof v !== "object" || Array.isArray(v)) return "The desktop's answer about the daemon is not one this window reads.";
  const o = v as Record<string, unknown>;
  const port = typeof o.port === "number" ? ` on port ${o.port}` : "";
  if (o.alive !== true) return `No daemon answers${port}.`;
  const parts: string[] = [];
  if (typeof o.version === "string") parts.push(`version ${o.version}`);
  if (typeof o.uptime_secs === "number") {
    const m = Math.floor(o.uptime_secs / 60);
    parts.push(m >= 60 ? `up ${Math.floor(m / 60)} h ${m % 60} min` : m > 0 ? `up ${m} min` : `up ${o.uptime_secs} s`);
  }
  if (o.started_by_window === true) parts.push("started by this window");
  else if (o.started_by_window === false) parts.push("found running");
  return `The daemon${port} is ${o.ready === true ? "ready" : "starting"}${parts.length ? ` (${parts.join(", ")})` : ""}.`;
}

export function ConnectionScreen() {
  const connection = useApp((s) => s.connection);
  const [answer, setAnswer] = useState("");
  const say = (e: unknown) => setAnswer(e instanceof Error ? `${e.name}: ${e.message}` : String(e));
  const ping = async () => {
    if (daemon.state !== "signed-in") {
      setAnswer("not connected");
      return;
    }
    try {
      await daemon.requestAs("Ping", undefined, "Pong");
      setAnswer("Pong");
    } catch (e) {
      say(e);
    }
  };
  const status = async () => {
    try {
      setAnswer(daemonStatusWords(await invoke("get_daemon_status")));
    } catch (e) {
      say(e);
    }
  };
  const restart = () => {
    daemon.stop();
    daemon.start();
  };
  const stop = async () => {
    daemon.stop();
    try {
      await invoke("stop_local_daemon");
    } catch (e) {
      // the stop's own refusal is the answer, not the status after it
      say(e);
      return;
    }
    await status();
  };
  return (
    <section>
      <h2>Connection</h2>
      <p className="status" id="connection-detail">
        {connectionWords(connection.state)}
        {connection.address ? ` · ${connection.address}` : ""}
        {connection.detail ? ` · ${capitalized(connection.detail)}` : ""}
      </p>
      <button onClick={restart}>Start / reuse daemon</button>
      <button onClick={status}>Status</button>
      <button id="ping" onClick={ping}>
        Ping
      </button>
      <button onClick={stop}>Stop</button>
      <pre id="connection-answer">{answer}</pre>
    </section>
  );
}
