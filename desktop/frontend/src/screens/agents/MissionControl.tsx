// Mission control of one session (the selected chat session, or an id
// typed here): its board of agents and tasks with the summary, an agent
// spawned into a column, each agent paused, resumed or stopped, a task
// moved, and the session's concurrency limits.
import { useEffect, useMemo, useState, type FormEvent } from "react";
import { DoneText, ErrorText, useAction } from "../../app/errors";
import { useApp } from "../../app/store";
import { daemon } from "../../daemon";
import { useProjects } from "../../projects/store";
import { inWords, statusWord } from "./names";
import { MISSION_COLUMNS, controlsOf, missionColumnOf, readBoard, type MissionAgent, type MissionControlKind } from "./mission";
import { costWords } from "../../app/words";
import { useDaemonData } from "../common/useDaemonData";
import { clearSent } from "../../app/fields";

const ROLES = ["coder", "planner", "tester", "reviewer", "security", "performance"];
// events that change what the board shows
const BOARD_EVENTS = ["MissionAgentStatusChanged", "TaskCreated", "AgentReportComplete"] as const;

export function MissionControl() {
  const selected = useApp((s) => s.sessionId);
  const selectedTitle = useProjects((s) => s.sessions.find((x) => x.id === selected)?.title);
  const [typed, setTyped] = useState("");
  const sessionId = typed.trim() || selected || "";
  return (
    <>
      <div className="work-card row">
        <label htmlFor="mission-session">Session</label>
        <input
          id="mission-session"
          className="grow"
          value={typed}
          placeholder={selected ? `the selected session${selectedTitle ? ` (${selectedTitle})` : ""}` : "a session id"}
          onChange={(e) => setTyped(e.target.value)}
        />
      </div>
      {sessionId ? (
        <Session key={sessionId} sessionId={sessionId} />
      ) : (
        <p className="hint">Select a session in the sidebar or type a session id.</p>
      )}
    </>
  );
}

function Session({ sessionId }: { sessionId: string }) {
  const state = useDaemonData(
    { kind: "GetMissionControl", data: { session_id: sessionId }, answer: "MissionControlState" },
    { reloadOn: BOARD_EVENTS, channels: [{ channel: "Agents" }, { channel: "Tasks" }, { channel: "System" }] },
  );
  const board = useMemo(() => (state.data ? readBoard(state.data) : null), [state.data]);
  const error = state.error ? `The board could not be read: ${state.error}` : null;
  const reload = state.reload;
  return (
    <>
      <ErrorText error={error} />
      {board && board.unreadable.length > 0 && (
        <p className="error" role="alert">
          The daemon could not write the board's {board.unreadable.join(", ")}.
        </p>
      )}
      {board && (
        <section className="work-card" aria-labelledby="mission-summary">
          <h3 id="mission-summary">Summary</h3>
          <dl className="agents-figures">
            <div>
              <dt>Agents</dt>
              <dd>{board.summary.totalAgents}</dd>
            </div>
            <div>
              <dt>Active</dt>
              <dd>{board.summary.activeAgents}</dd>
            </div>
            <div>
              <dt>Tasks</dt>
              <dd>{board.summary.totalTasks}</dd>
            </div>
            <div>
              <dt>Cost and tokens</dt>
              <dd>{costWords(board.summary.totalCostUsd, board.summary.totalTokens)}</dd>
            </div>
          </dl>
        </section>
      )}
      <Spawn sessionId={sessionId} done={reload} />
      {board && (
        <section className="work-card" aria-labelledby="mission-agents">
          <h3 id="mission-agents">Agents</h3>
          {board.agents.length === 0 ? (
            <p className="hint">No agent in this session yet.</p>
          ) : (
            <ul className="plain-list agents-runs">
              {board.agents.map((a) => (
                <AgentRow key={a.id} agent={a} done={reload} />
              ))}
            </ul>
          )}
        </section>
      )}
      {board && board.tasks.length > 0 && (
        <section className="work-card" aria-labelledby="mission-tasks">
          <h3 id="mission-tasks">Tasks</h3>
          <div className="mission-columns">
            {MISSION_COLUMNS.map((c) => (
              <div key={c.id} className="mission-column" aria-label={c.title} role="group">
                <h4 className="agents-sub-head">{c.title}</h4>
                {board.tasks
                  .filter((t) => missionColumnOf(t.status) === c.id)
                  .map((t) => (
                    <MoveTask key={t.id} id={t.id} title={t.title} column={c.id} done={reload} />
                  ))}
              </div>
            ))}
          </div>
        </section>
      )}
      <Limits sessionId={sessionId} />
    </>
  );
}

const CONTROL_LABELS: Record<MissionControlKind, string> = {
  MissionPauseAgent: "Pause",
  MissionResumeAgent: "Resume",
  MissionStopAgent: "Stop",
};

function AgentRow({ agent, done }: { agent: MissionAgent; done: () => void }) {
  const action = useAction();
  const [note, setNote] = useState<string | null>(null);
  const act = (kind: MissionControlKind) =>
    void action.run(async () => {
      const r = await daemon.requestAs(kind, { agent_id: agent.id }, "Ok");
      setNote(inWords(r.message, new Map([[agent.id, agent.name]])));
      done();
    });
  return (
    <li className="run">
      <div className="agents-run-line">
        <span className="agents-run-title">{agent.name}</span>
        <span className="pill">{agent.role}</span>
        <span className="pill">{statusWord(agent.status)}</span>
        {agent.statusDetail && <span className="muted">{agent.statusDetail}</span>}
        <span className="agents-run-cost">{costWords(agent.costUsd, agent.tokensUsed)}</span>
        {controlsOf(agent.status).map((kind) => (
          <button
            key={kind}
            type="button"
            className={kind === "MissionStopAgent" ? "danger" : undefined}
            onClick={() => act(kind)}
            disabled={action.busy}
            aria-label={`${CONTROL_LABELS[kind]} ${agent.name}`}
          >
            {CONTROL_LABELS[kind]}
          </button>
        ))}
      </div>
      <DoneText note={note} />
      <ErrorText error={action.error} />
    </li>
  );
}

function MoveTask({ id, title, column, done }: { id: string; title: string; column: string; done: () => void }) {
  const action = useAction();
  return (
    <div className="mission-task">
      <span>{title}</span>
      <label className="visually-hidden" htmlFor={`move-${id}`}>
        Column of {title}
      </label>
      <select
        id={`move-${id}`}
        value={column}
        disabled={action.busy}
        onChange={(e) => {
          const to = e.target.value;
          void action.run(async () => {
            await daemon.requestAs("MissionMoveTask", { task_id: id, column: to }, "Ok");
            done();
          });
        }}
      >
        {MISSION_COLUMNS.map((c) => (
          <option key={c.id} value={c.id}>
            {c.title}
          </option>
        ))}
      </select>
      <ErrorText error={action.error && inWords(action.error, new Map([[id, title]]), "a task")} />
    </div>
  );
}

function Spawn({ sessionId, done }: { sessionId: string; done: () => void }) {
  const [name, setName] = useState("");
  const [role, setRole] = useState("coder");
  const [column, setColumn] = useState("InProgress");
  const action = useAction();
  const [note, setNote] = useState<string | null>(null);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    setNote(null);
    void action.run(async () => {
      const r = await daemon.request("MissionSpawnAgent", { session_id: sessionId, role, name: name.trim(), target_column: column });
      if (r.kind === "MissionDispatchRejected") throw new Error(r.data.reason);
      if (r.kind !== "MissionAgentSpawned") throw new Error(`unexpected answer ${r.kind}`);
      setNote(`${r.data.name} spawned`);
      clearSent(setName, name);
      done();
    });
  };
  return (
    <form className="work-card row" onSubmit={submit} aria-label="Spawn an agent">
      <label htmlFor="spawn-name">Name</label>
      <input id="spawn-name" value={name} onChange={(e) => setName(e.target.value)} />
      <label htmlFor="spawn-role">Role</label>
      <select id="spawn-role" value={role} onChange={(e) => setRole(e.target.value)}>
        {ROLES.map((r) => (
          <option key={r}>{r}</option>
        ))}
      </select>
      <label htmlFor="spawn-column">Column</label>
      <select id="spawn-column" value={column} onChange={(e) => setColumn(e.target.value)}>
        {MISSION_COLUMNS.map((c) => (
          <option key={c.id} value={c.id}>
            {c.title}
          </option>
        ))}
      </select>
      <button type="submit" className="primary" disabled={!name.trim() || action.busy}>
        Spawn
      </button>
      <DoneText note={note} />
      <ErrorText error={action.error && `Spawn: ${action.error}`} />
    </form>
  );
}

function Limits({ sessionId }: { sessionId: string }) {
  const [perColumn, setPerColumn] = useState<Record<string, string>>({});
  const [global, setGlobal] = useState("");
  const action = useAction();
  const [note, setNote] = useState<string | null>(null);
  const limits = useDaemonData({
    kind: "GetMissionConcurrencyLimits",
    data: { session_id: sessionId },
    answer: "MissionConcurrencyLimitsResult",
  });
  const loadError = limits.error ? `The limits could not be read: ${limits.error}` : null;
  // the fields start from what the daemon holds, and take typing only once
  // it is read: its answer would put back what was typed before it came
  useEffect(() => {
    const r = limits.data;
    if (!r) return;
    setPerColumn(Object.fromEntries(Object.entries(r.per_column).map(([k, v]) => [k, String(v)])));
    setGlobal(r.global === null ? "" : String(r.global));
  }, [limits.data]);
  const save = (e: FormEvent) => {
    e.preventDefault();
    setNote(null);
    void action.run(async () => {
      const per: Record<string, number> = {};
      for (const [k, v] of Object.entries(perColumn)) {
        if (v.trim() === "") continue;
        const n = Number(v);
        if (!Number.isInteger(n) || n < 0) throw new Error(`the limit of ${k} is not a whole number: ${v}`);
        per[k] = n;
      }
      const g = global.trim() === "" ? null : Number(global);
      if (g !== null && (!Number.isInteger(g) || g < 0)) throw new Error(`the session's limit is not a whole number: ${global}`);
      const r = await daemon.requestAs("MissionSetConcurrencyLimits", { session_id: sessionId, per_column: per, global: g }, "Ok");
      setNote(r.message);
    });
  };
  return (
    <form className="work-card" onSubmit={save} aria-labelledby="limits-head">
      <h3 id="limits-head">Concurrency limits</h3>
      <p className="hint">Running agents allowed at once; empty means no limit.</p>
      <ErrorText error={loadError} />
      <fieldset className="plain-fields" disabled={limits.loading} aria-busy={limits.loading}>
        <div className="agents-limits">
          {MISSION_COLUMNS.map((c) => (
            <label key={c.id}>
              {c.title}
              <input
                inputMode="numeric"
                value={perColumn[c.id] ?? ""}
                onChange={(e) => setPerColumn({ ...perColumn, [c.id]: e.target.value })}
              />
            </label>
          ))}
          <label>
            Whole session
            <input inputMode="numeric" value={global} onChange={(e) => setGlobal(e.target.value)} />
          </label>
        </div>
        <div className="row">
          <button type="submit" disabled={action.busy}>
            Save the limits
          </button>
          <DoneText note={note} />
        </div>
      </fieldset>
      <ErrorText error={action.error} />
    </form>
  );
}
