// The autopilot of the selected session (its state, started with its
// limits, paused, resumed, stopped, and what each iteration did) and what
// the swarm did: tasks released by their last dependency and the agents it
// started for them.
import { useEffect, useState, type FormEvent } from "react";
import { DoneText, ErrorText, errorText, useAction } from "../../app/errors";
import { useApp } from "../../app/store";
import { daemon } from "../../daemon";
import type { AutopilotConfig } from "../../generated/protocol";
import { useDaemonData } from "../common/useDaemonData";
import { count } from "../../app/words";

const AUTOPILOT_EVENTS = [
  "AutopilotIterationStarted",
  "AutopilotIterationCompleted",
  "AutopilotPaused",
  "AutopilotRetrying",
  "AutopilotStopped",
] as const;

export function AutopilotAndSwarm() {
  const sessionId = useApp((s) => s.sessionId);
  return (
    <>
      {sessionId ? (
        <Autopilot key={sessionId} sessionId={sessionId} />
      ) : (
        <p className="work-card hint">Select a session in the sidebar: the autopilot works through its pending tasks.</p>
      )}
      <Swarm />
    </>
  );
}

function Autopilot({ sessionId }: { sessionId: string }) {
  // each step of the autopilot changes its state: it is read again
  const status = useDaemonData(
    { kind: "GetAutopilotStatus", data: { session_id: sessionId }, answer: "AutopilotStatus" },
    { reloadOn: AUTOPILOT_EVENTS, reloadIf: (e) => e.data.session_id === sessionId, channels: [{ channel: "Session", id: sessionId }] },
  );
  const info = status.data?.status ?? null;
  const error = status.error ? `The autopilot's state could not be read: ${status.error}` : null;
  const read = status.reload;
  const [log, setLog] = useState<{ key: number; text: string }[]>([]);
  const [limits, setLimits] = useState({ max_iterations: "", max_cost: "", stall_timeout_secs: "", max_retries: "" });
  const [autoApprove, setAutoApprove] = useState(false);
  const action = useAction();
  const [note, setNote] = useState<string | null>(null);

  useEffect(() => {
    let n = 0;
    const say = (text: string) => setLog((l) => [...l.slice(-49), { key: ++n, text }]);
    return daemon.on(AUTOPILOT_EVENTS, (e) => {
      if (e.data.session_id !== sessionId) return;
      if (e.kind === "AutopilotIterationStarted") say(`Iteration ${e.data.iteration} started`);
      else if (e.kind === "AutopilotIterationCompleted") say(`Iteration ${e.data.iteration} done: ${e.data.summary}`);
      else if (e.kind === "AutopilotRetrying") say(`Retry ${e.data.retry_count} of ${e.data.max_retries}: ${e.data.reason}`);
      else say(`${e.kind === "AutopilotPaused" ? "Paused" : "Stopped"}: ${e.data.reason}`);
    });
  }, [sessionId]);

  const numberOf = (k: keyof typeof limits) => {
    const t = limits[k].trim();
    if (t === "") return null;
    const n = Number(t);
    if (!Number.isFinite(n) || n < 0) throw new Error(`${k.replace(/_/g, " ")} is not a number: ${t}`);
    return n;
  };
  const start = (e: FormEvent) => {
    e.preventDefault();
    setNote(null);
    void action.run(async () => {
      const config: AutopilotConfig = {
        max_iterations: numberOf("max_iterations"),
        auto_approve: autoApprove,
        model: null,
        stall_timeout_secs: numberOf("stall_timeout_secs"),
        max_retries: numberOf("max_retries"),
        max_backoff_ms: null,
        continue_thread: null,
        max_cost: numberOf("max_cost"),
      };
      const r = await daemon.requestAs("StartAutopilot", { session_id: sessionId, config }, "Ok");
      setNote(r.message);
      read();
    });
  };
  const act = (kind: "PauseAutopilot" | "ResumeAutopilot" | "StopAutopilot") =>
    void action.run(async () => {
      setNote(null);
      const r = await daemon.requestAs(kind, { session_id: sessionId }, "Ok");
      setNote(r.message);
      read();
    });
  const field = (k: keyof typeof limits, label: string) => (
    <label>
      {label}
      <input
        inputMode="decimal"
        placeholder="the daemon's"
        value={limits[k]}
        onChange={(e) => setLimits({ ...limits, [k]: e.target.value })}
      />
    </label>
  );
  const running = info?.status === "running";
  return (
    <section className="work-card" aria-labelledby="autopilot-head">
      <h3 id="autopilot-head">Autopilot</h3>
      <ErrorText error={error} />
      {info && (
        <p role="status">
          <span className="pill">{info.status}</span> iteration {info.iteration}
          {info.max_iterations !== null ? ` of ${info.max_iterations}` : ""} · ${info.total_cost.toFixed(4)} spent
          {info.retry_count ? ` · ${count(info.retry_count, "retry", "retries")}` : ""}
          {info.stall_detected ? " · stalled" : ""}
        </p>
      )}
      <form onSubmit={start}>
        <div className="agents-limits">
          {field("max_iterations", "Iterations at most")}
          {field("max_cost", "Cost limit ($)")}
          {field("stall_timeout_secs", "Stall after (s)")}
          {field("max_retries", "Retries")}
          <label className="switch">
            <input type="checkbox" checked={autoApprove} onChange={(e) => setAutoApprove(e.target.checked)} /> Approve actions by itself
          </label>
        </div>
        <div className="row">
          <button type="submit" className="primary" disabled={action.busy || running}>
            Start
          </button>
          <button type="button" onClick={() => act("PauseAutopilot")} disabled={action.busy}>
            Pause
          </button>
          <button type="button" onClick={() => act("ResumeAutopilot")} disabled={action.busy}>
            Resume
          </button>
          <button type="button" className="danger" onClick={() => act("StopAutopilot")} disabled={action.busy}>
            Stop
          </button>
          <DoneText note={note} />
        </div>
        <ErrorText error={action.error} />
      </form>
      {log.length > 0 && (
        <ol className="log-list" aria-label="Autopilot activity">
          {log.map((l) => (
            <li key={l.key}>{l.text}</li>
          ))}
        </ol>
      )}
    </section>
  );
}

// The swarm runs inside the daemon on its own; what it does shows here.
function Swarm() {
  const [log, setLog] = useState<{ key: number; text: string }[]>([]);
  useEffect(() => {
    let n = 0;
    const say = (text: string) => setLog((l) => [...l.slice(-49), { key: ++n, text }]);
    // tasks by their titles, asked for once each; a title not read says why
    const titles = new Map<string, Promise<string>>();
    const title = (id: string) => {
      if (!titles.has(id))
        titles.set(
          id,
          daemon.requestAs("GetTask", { task_id: id }, "Task").then(
            (r) => `“${r.task.title}”`,
            (e) => `a task (not read: ${errorText(e)})`,
          ),
        );
      return titles.get(id)!;
    };
    const stops = [
      daemon.on(
        "TaskDependencyUnblocked",
        (d) =>
          void Promise.all([title(d.task_id), title(d.unblocked_by)]).then(([task, by]) =>
            say(d.ready_to_spawn ? `${task} released by ${by}: starting its agent` : `${task} blocked: ${by} failed`),
          ),
      ),
      daemon.on("AgentSpawned", (d) => {
        if (d.agent_type === "swarm") void title(d.task_id).then((task) => say(`An agent started on ${task}`));
      }),
    ];
    const leave = daemon.subscribe([{ channel: "Tasks" }, { channel: "System" }, { channel: "Agents" }]);
    return () => {
      stops.forEach((s) => s());
      leave();
    };
  }, []);
  return (
    <section className="work-card" aria-labelledby="swarm-head">
      <h3 id="swarm-head">Swarm</h3>
      <p className="hint">
        When a task's last dependency completes, the daemon's swarm starts an agent for it; when one fails, the tasks waiting on it are
        marked blocked. The daemon has no request that turns the swarm off or changes how many agents it starts at once.
      </p>
      {log.length === 0 ? (
        <p className="hint">Nothing since this screen opened.</p>
      ) : (
        <ol className="log-list" aria-label="Swarm activity">
          {log.map((l) => (
            <li key={l.key}>{l.text}</li>
          ))}
        </ol>
      )}
    </section>
  );
}
