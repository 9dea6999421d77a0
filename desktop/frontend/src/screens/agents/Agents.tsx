// The Agents screen: the agent runs (live ones with their progress, the
// ones that ended with their reports), mission control's session board
// with its agents, spawning and concurrency limits, and the autopilot and
// the swarm.
import { useEffect, useMemo, useState, type FormEvent, type ReactNode } from "react";
import { DoneText, ErrorText, errorText, useAction } from "../../app/errors";
import { useApp } from "../../app/store";
import { daemon, type EventMeta } from "../../daemon";
import type { TaskInfo } from "../../generated/protocol";
import { Markdown } from "../../markdown/Markdown";
import { AutopilotAndSwarm } from "./Autopilot";
import { agentKind, inWords, progressWords, runName } from "./names";
import { MissionControl } from "./MissionControl";
import { RUN_EVENTS, applyRunEvent, fromList, noRuns, ordered, stopped, type Run, type RunEvent, type Runs } from "./runs";
import "./agents.css";
import { Tabs } from "../../app/Tabs";

const TABS = [
  { id: "runs", label: "Agent runs", panel: AgentRuns },
  { id: "mission", label: "Mission control", panel: MissionControl },
  { id: "autopilot", label: "Autopilot & swarm", panel: AutopilotAndSwarm },
];

export default function AgentsScreen(): ReactNode {
  return (
    <div className="page wide agents">
      <h2>Agents</h2>
      <Tabs label="Agents" tabs={TABS} />
    </div>
  );
}

function AgentRuns() {
  const projectId = useApp((s) => s.projectId);
  const [runs, setRuns] = useState<Runs>(noRuns);
  const [tasks, setTasks] = useState<TaskInfo[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [generation, setGeneration] = useState(0);

  useEffect(() => {
    let live = true;
    const list = () =>
      daemon
        .requestAs("ListAgents", undefined, "AgentList")
        .then((r) => live && (setRuns((s) => fromList(s, r.agents)), setError(null)))
        .catch((e) => live && setError(`The agents could not be listed: ${errorText(e)}`));
    const stops = RUN_EVENTS.map((kind) =>
      daemon.on(kind, (data, meta: EventMeta) => {
        if (!live) return;
        setRuns((s) => applyRunEvent(s, { kind, data } as RunEvent, meta));
        // a new run, an end: the daemon's list says which runs it still holds
        if (kind !== "AgentReportProgress") void list();
      }),
    );
    const leave = daemon.subscribe([{ channel: "System" }, { channel: "Agents" }]);
    void list();
    return () => {
      live = false;
      stops.forEach((s) => s());
      leave();
    };
  }, [generation]);

  useEffect(() => {
    if (!projectId) {
      setTasks([]);
      return;
    }
    let live = true;
    daemon
      .requestAs("ListTasks", { project_id: projectId, filter: null }, "TaskList")
      .then((r) => live && setTasks(r.tasks))
      .catch((e) => live && setError(`The project's tasks could not be listed: ${errorText(e)}`));
    return () => {
      live = false;
    };
  }, [projectId, generation, runs.byId.size]);

  const relist = (stoppedId: string) => {
    setRuns((s) => stopped(s, stoppedId));
    setGeneration((g) => g + 1);
  };
  const titles = useMemo(() => new Map(tasks.map((t) => [t.id, t.title])), [tasks]);
  // what a message may name: the project's tasks and the runs, by their names
  const names = useMemo(() => {
    const m = new Map(titles);
    for (const r of runs.byId.values()) m.set(r.id, runName(r.agentType, r.taskId ? titles.get(r.taskId) : null));
    return m;
  }, [titles, runs]);
  const all = ordered(runs);
  const liveRuns = all.filter((r) => r.live);
  const ended = all.filter((r) => !r.live);
  // tasks an agent worked on before this window listened
  const earlier = tasks.filter((t) => t.assignee && !runs.byId.has(t.assignee));
  return (
    <>
      <StartRun tasks={tasks} onStarted={() => setGeneration((g) => g + 1)} />
      <ErrorText error={error} />
      <section className="work-card" aria-labelledby="live-runs">
        <h3 id="live-runs">Running</h3>
        {liveRuns.length === 0 ? (
          <p className="hint">No agent is running.</p>
        ) : (
          <RunList runs={liveRuns} titles={titles} names={names} changed={relist} />
        )}
      </section>
      <section className="work-card" aria-labelledby="past-runs">
        <h3 id="past-runs">Ended</h3>
        {ended.length === 0 && earlier.length === 0 && <p className="hint">No run has ended yet.</p>}
        {ended.length > 0 && <RunList runs={ended} titles={titles} names={names} changed={relist} />}
        {earlier.length > 0 && (
          <>
            <h4 className="sub-head">Earlier, on this project's tasks</h4>
            <ul className="plain-list run-list">
              {earlier.map((t) => (
                <li key={t.id} className="run run-line">
                  <span className="run-title">{t.title}</span>
                  <span className="muted">worked on by an agent</span>
                  <span className={`pill ${statusTone(t.status)}`}>{t.status.replace("_", " ")}</span>
                </li>
              ))}
            </ul>
          </>
        )}
      </section>
    </>
  );
}

const statusTone = (s: string) => {
  const l = s.toLowerCase();
  if (l.startsWith("completed")) return "ok";
  if (l.startsWith("failed") || l.startsWith("error")) return "bad";
  if (l.startsWith("paused") || l.startsWith("blocked") || l === "review") return "warn";
  return "";
};

function RunList({
  runs,
  titles,
  names,
  changed,
}: {
  runs: Run[];
  titles: Map<string, string>;
  names: ReadonlyMap<string, string>;
  changed: (id: string) => void;
}) {
  return (
    <ul className="plain-list run-list" aria-label="Agent runs">
      {runs.map((r) => (
        <RunRow key={r.id} run={r} name={runName(r.agentType, r.taskId ? titles.get(r.taskId) : null)} names={names} changed={changed} />
      ))}
    </ul>
  );
}

function RunRow({
  run,
  name,
  names,
  changed,
}: {
  run: Run;
  name: string;
  names: ReadonlyMap<string, string>;
  changed: (id: string) => void;
}) {
  const stop = useAction();
  const [note, setNote] = useState<string | null>(null);
  const percent = run.percent === null ? null : Math.max(0, Math.min(100, Math.round(run.percent)));
  return (
    <li className="run" data-agent={run.id}>
      <div className="run-line">
        <span className="run-title">{name}</span>
        <span className={`pill ${statusTone(run.status)}`}>{run.status}</span>
        <span className="muted">{agentKind(run.agentType)}</span>
        <span className="run-cost">{run.costUsd === null ? "cost not reported" : `$${run.costUsd.toFixed(4)}`}</span>
        {run.live && (
          <button
            type="button"
            className="danger"
            disabled={stop.busy}
            aria-label={`Stop ${name}`}
            onClick={() =>
              void stop.run(async () => {
                const r = await daemon.requestAs("StopAgent", { agent_id: run.id }, "Ok");
                setNote(inWords(r.message, names));
                changed(run.id);
              })
            }
          >
            Stop
          </button>
        )}
      </div>
      {(run.progress || percent !== null) && (
        <div className="run-progress">
          {percent !== null && (
            <progress max={100} value={percent} aria-label={`Progress of ${name}`}>
              {percent}%
            </progress>
          )}
          <span className="run-message">{run.progress && progressWords(run.progress, names)}</span>
        </div>
      )}
      {run.blocked && <p className="blocked-note">Blocked: {inWords(run.blocked, names)}</p>}
      {run.summary && (
        <div className="run-report" role="group" aria-label={`Report of ${name}`}>
          <span className="label">Report</span>
          <Markdown text={inWords(run.summary, names)} className="markdown run-report-text" />
        </div>
      )}
      <DoneText note={note} />
      <ErrorText error={stop.error} />
    </li>
  );
}

function StartRun({ tasks, onStarted }: { tasks: TaskInfo[]; onStarted: () => void }) {
  const [taskId, setTaskId] = useState("");
  const [type, setType] = useState("coder");
  const action = useAction();
  const [note, setNote] = useState<string | null>(null);
  const open = tasks.filter((t) => t.status !== "completed");
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!taskId) return;
    setNote(null);
    void action.run(async () => {
      await daemon.requestAs("SpawnAgent", { task_id: taskId, agent_type: type, config: null }, "AgentSpawned");
      const title = tasks.find((t) => t.id === taskId)?.title;
      setNote(`${agentKind(type)} started${title ? ` on “${title}”` : ""}`);
      onStarted();
    });
  };
  return (
    <form className="work-card row" onSubmit={submit} aria-label="Start an agent">
      <label htmlFor="run-task">Task</label>
      <select id="run-task" className="grow" value={taskId} onChange={(e) => setTaskId(e.target.value)}>
        <option value="">{open.length ? "Choose a task of the project…" : "No open task in the selected project"}</option>
        {open.map((t) => (
          <option key={t.id} value={t.id}>
            {t.title}
          </option>
        ))}
      </select>
      <label htmlFor="run-type">Agent</label>
      <select id="run-type" value={type} onChange={(e) => setType(e.target.value)}>
        {["coder", "planner", "tester", "reviewer"].map((t) => (
          <option key={t} value={t}>
            {t}
          </option>
        ))}
      </select>
      <button type="submit" className="primary" disabled={!taskId || action.busy}>
        Start an agent
      </button>
      <DoneText note={note} />
      <ErrorText error={action.error && `Start: ${action.error}`} />
    </form>
  );
}
