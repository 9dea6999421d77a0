// The Agents screen: the agent runs (live ones with their progress, the
// ones that ended with their reports), mission control's session board
// with its agents, spawning and concurrency limits, and the autopilot and
// the swarm.
import { useEffect, useMemo, useState, type FormEvent, type ReactNode } from "react";
import { DoneText, ErrorText, useAction } from "../../app/errors";
import { useApp } from "../../app/store";
import { daemon } from "../../daemon";
import type { TaskInfo } from "../../generated/protocol";
import { Markdown } from "../../markdown/Markdown";
import { AutopilotAndSwarm } from "./Autopilot";
import { agentKind, inWords, reportWords, runName } from "./names";
import { MissionControl } from "./MissionControl";
import { RUN_EVENTS, applyRunEvent, fromList, noRuns, ordered, stopped, withEnded, type Run, type Runs } from "./runs";
import { costWords } from "../../app/words";
import { useDaemonData } from "../common/useDaemonData";
import "./agents.css";
import { Tabs } from "../../app/Tabs";
import { statusWords } from "../tasks/board";

const NO_TASKS: TaskInfo[] = [];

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
  // a new run, an end: the daemon's list says which runs it still holds
  const agents = useDaemonData(
    { kind: "ListAgents", data: undefined, answer: "AgentList" },
    { reloadOn: RUN_EVENTS, reloadIf: (e) => e.kind !== "AgentReportProgress", channels: [{ channel: "System" }, { channel: "Agents" }] },
  );
  useEffect(() => {
    const listed = agents.data;
    if (listed) setRuns((s) => fromList(s, listed.agents));
  }, [agents.data]);
  // the runs that ended on the project's tasks, kept by the daemon with
  // their reports: there after leaving this screen, and after a restart
  const endedRuns = useDaemonData(
    { kind: "ListAgentRuns", data: { project_id: projectId ?? null }, answer: "AgentRunList" },
    {
      reloadOn: RUN_EVENTS,
      reloadIf: (e) => e.kind === "AgentReportComplete" || e.kind === "MissionAgentStatusChanged",
      channels: [{ channel: "System" }, { channel: "Agents" }],
    },
  );
  useEffect(() => {
    const kept = endedRuns.data;
    if (kept) setRuns((s) => withEnded(s, kept.runs));
  }, [endedRuns.data, agents.data]);
  useEffect(() => daemon.on(RUN_EVENTS, (e, meta) => setRuns((s) => applyRunEvent(s, e, meta))), []);
  // the tasks the runs work on, read again as runs come
  const taskList = useDaemonData(
    projectId ? { kind: "ListTasks", data: { project_id: projectId, filter: null }, answer: "TaskList" } : null,
    {
      refresh: runs.byId.size,
    },
  );
  const tasks = taskList.data?.tasks ?? NO_TASKS;
  const error = agents.error
    ? `The agents could not be listed: ${agents.error}`
    : endedRuns.error
      ? `The runs that ended could not be listed: ${endedRuns.error}`
      : taskList.error
        ? `The project's tasks could not be listed: ${taskList.error}`
        : null;

  const listAgain = () => {
    void agents.reload();
    void endedRuns.reload();
    void taskList.reload();
  };
  const relist = (stoppedId: string) => {
    setRuns((s) => stopped(s, stoppedId));
    listAgain();
  };
  const titles = useMemo(() => new Map(tasks.map((t) => [t.id, t.title])), [tasks]);
  // what a message may name: the project's tasks and the runs, by their names
  const names = useMemo(() => {
    const m = new Map(titles);
    for (const r of runs.byId.values()) m.set(r.id, runName(r.agentType, (r.taskId && titles.get(r.taskId)) || r.taskTitle));
    return m;
  }, [titles, runs]);
  const all = ordered(runs);
  const liveRuns = all.filter((r) => r.live);
  const ended = all.filter((r) => !r.live);
  // tasks an agent worked on before this window listened
  const earlier = tasks.filter((t) => t.assignee && !runs.byId.has(t.assignee));
  return (
    <>
      <StartRun tasks={tasks} onStarted={listAgain} />
      <ErrorText error={error} />
      <section className="work-card" aria-labelledby="live-runs">
        <h3 id="live-runs">Running</h3>
        {liveRuns.length > 0 ? (
          <RunList runs={liveRuns} titles={titles} names={names} changed={relist} />
        ) : (
          // until the daemon has listed its agents, none is known not to run
          agents.data && <p className="hint">No agent is running.</p>
        )}
      </section>
      <section className="work-card" aria-labelledby="past-runs">
        <h3 id="past-runs">Ended</h3>
        {ended.length === 0 && earlier.length === 0 && endedRuns.data && (taskList.data || !projectId) && (
          <p className="hint">No run has ended yet.</p>
        )}
        {ended.length > 0 && <RunList runs={ended} titles={titles} names={names} changed={relist} />}
        {earlier.length > 0 && (
          <>
            <h4 className="agents-sub-head">Earlier, on this project's tasks</h4>
            <ul className="plain-list agents-runs">
              {earlier.map((t) => (
                <li key={t.id} className="run agents-run-line">
                  <span className="agents-run-title">{t.title}</span>
                  <span className="muted">worked on by an agent</span>
                  <span className={`pill ${statusTone(t.status)}`}>{statusWords(t.status)}</span>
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
    <ul className="plain-list agents-runs" aria-label="Agent runs">
      {runs.map((r) => (
        <RunRow
          key={r.id}
          run={r}
          name={runName(r.agentType, (r.taskId && titles.get(r.taskId)) || r.taskTitle)}
          names={names}
          changed={changed}
        />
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
      <div className="agents-run-line">
        <span className="agents-run-title">{name}</span>
        <span className={`pill ${statusTone(run.status)}`}>{run.status}</span>
        <span className="muted">{agentKind(run.agentType)}</span>
        <span className="agents-run-cost">{costWords(run.costUsd, run.tokens)}</span>
        {run.model && <span className="muted">{run.model}</span>}
        {!run.live && run.endedAt && <span className="muted">ended {new Date(run.endedAt).toLocaleString()}</span>}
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
      {/* an ended run's report says what it did: its last progress would repeat it */}
      {(run.live || !run.summary) && (run.progress || percent !== null) && (
        <div className="agents-run-progress">
          {percent !== null && (
            <progress max={100} value={percent} aria-label={`Progress of ${name}`}>
              {percent}%
            </progress>
          )}
          <span className="agents-run-message">{run.progress && reportWords(run.progress, run.progressPercent, names)}</span>
        </div>
      )}
      {run.blocked && <p className="agents-blocked-note">Blocked: {inWords(run.blocked, names)}</p>}
      {run.summary && (
        <div className="agents-run-report" role="group" aria-label={`Report of ${name}`}>
          <span className="label">Report</span>
          <Markdown text={inWords(run.summary, names)} className="markdown agents-run-report-text" />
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
      <ErrorText error={action.error && `Start: ${inWords(action.error, new Map(tasks.map((t) => [t.id, t.title])), "a task")}`} />
    </form>
  );
}
