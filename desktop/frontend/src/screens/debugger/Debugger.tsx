// The debugger screen: a program of the selected project started under an
// installed debug adapter, breakpoints set in the file view's gutter, and
// while it is stopped its location, call stack, variables (expandable) and
// evaluations; continue, step and stop. Loaded with the screen (lazy), with
// the editor's file view.
import { useEffect, useState, type FormEvent, type ReactNode } from "react";
import { ErrorText } from "../../app/errors";
import { useApp } from "../../app/store";
import { FileView } from "../../editor";
import { showFileName } from "../../daemon/fileName";
import type { DebugVariable, ProjectInfo } from "../../generated/protocol";
import { useProjects } from "../../projects/store";
import { projectRelative, stoppedAt, type DebugState } from "./debugState";
import { useDebugger } from "./session";
import { NoProject } from "../common/NoProject";
import "./debugger.css";

export default function DebuggerScreen(): ReactNode {
  const projectId = useApp((s) => s.projectId);
  const project = useProjects((s) => s.projects.find((p) => p.id === projectId));
  if (!project) {
    return <NoProject screen="Debugger">Pick a project in the sidebar: its programs are debugged in its folder.</NoProject>;
  }
  return <ProjectDebugger key={project.id} project={project} />;
}

function phaseText(s: DebugState, stoppedByUser: boolean, projectPath: string): string {
  if (stoppedByUser) return "stopped: the session was ended";
  switch (s.phase) {
    case "starting":
      return "starting…";
    case "running":
      return "running";
    case "exited":
      return s.exitCode === null ? "ended" : `exited with code ${s.exitCode}`;
    case "stopped": {
      const at = stoppedAt(s);
      const where = at ? ` at ${projectRelative(projectPath, at.sourcePath) ?? at.sourcePath}:${at.line}` : "";
      return `paused (${s.stop?.reason ?? "unknown"})${where}`;
    }
  }
}

function ProjectDebugger({ project }: { project: ProjectInfo }) {
  const st = useDebugger();
  const session = st.session?.projectId === project.id ? st.session : null;
  const live = session && session.phase !== "exited" && !st.stoppedByUser;
  const [adapter, setAdapter] = useState("debugpy");
  const [program, setProgram] = useState("");
  const [args, setArgs] = useState("");
  const [stopOnEntry, setStopOnEntry] = useState(false);
  const [fileInput, setFileInput] = useState("");
  const file = st.file[project.id] ?? null;
  const breakpoints = st.breakpoints[project.id] ?? {};

  useEffect(() => {
    void useDebugger.getState().loadAdapters(project.id);
  }, [project.id]);

  const start = (e: FormEvent) => {
    e.preventDefault();
    const rel = program.trim();
    if (!file && rel) st.showFile(project.id, rel);
    void st.start({
      projectId: project.id,
      projectPath: project.path,
      adapter,
      program: rel,
      args: args.trim() ? args.trim().split(/\s+/) : [],
      stopOnEntry,
    });
  };
  const open = (e: FormEvent) => {
    e.preventDefault();
    if (fileInput.trim()) st.showFile(project.id, fileInput.trim());
  };

  const at = session ? stoppedAt(session) : null;
  const stopLine = at && file && projectRelative(project.path, at.sourcePath) === file ? at.line : null;
  const chosen = st.adapters?.find((a) => a.id === adapter);

  return (
    <div className="debugger">
      <form className="debug-start" onSubmit={start} aria-label="Start a debug session">
        <h2>Debugger</h2>
        <label>
          Adapter
          <select value={adapter} onChange={(e) => setAdapter(e.target.value)} disabled={!st.adapters}>
            {!st.adapters && <option value={adapter}>asking the daemon…</option>}
            {(st.adapters ?? []).map((a) => (
              <option key={a.id} value={a.id}>
                {a.name}
                {a.available ? "" : " — not installed"}
              </option>
            ))}
          </select>
        </label>
        <label>
          Program
          <input value={program} onChange={(e) => setProgram(e.target.value)} placeholder="main.py" required spellCheck={false} size={18} />
        </label>
        <label>
          Arguments
          <input value={args} onChange={(e) => setArgs(e.target.value)} spellCheck={false} size={14} />
        </label>
        <label className="switch">
          <input type="checkbox" checked={stopOnEntry} onChange={(e) => setStopOnEntry(e.target.checked)} />
          Stop on entry
        </label>
        <button type="submit" className="primary" disabled={Boolean(live) || !st.adapters}>
          Start
        </button>
      </form>
      {chosen && !chosen.available && (
        <p className="hint">{chosen.name} was not found on this machine; the daemon says how to install it when asked to start.</p>
      )}
      <ErrorText error={st.adaptersError} />
      <ErrorText error={st.error} />

      {session && (
        <div className="debug-controls" role="toolbar" aria-label="Debug controls">
          <span className={`debug-phase ${session.phase}`} role="status" aria-label="Debug state">
            {phaseText(session, st.stoppedByUser, project.path)}
          </span>
          <button type="button" onClick={() => void st.command("DapContinue")} disabled={!live || session.phase !== "stopped"}>
            Continue
          </button>
          <button type="button" onClick={() => void st.command("DapNext")} disabled={!live || session.phase !== "stopped"}>
            Step over
          </button>
          <button type="button" onClick={() => void st.command("DapStepIn")} disabled={!live || session.phase !== "stopped"}>
            Step in
          </button>
          <button type="button" onClick={() => void st.command("DapStepOut")} disabled={!live || session.phase !== "stopped"}>
            Step out
          </button>
          <button type="button" onClick={() => void st.command("DapPause")} disabled={!live || session.phase !== "running"}>
            Pause
          </button>
          <button type="button" className="danger" onClick={() => void st.stop()} disabled={!live}>
            Stop
          </button>
        </div>
      )}

      <div className="debug-body">
        <div className="debug-source">
          <form className="row" onSubmit={open}>
            <label className="grow">
              <span className="visually-hidden">File to show</span>
              <input
                value={fileInput}
                onChange={(e) => setFileInput(e.target.value)}
                placeholder="a file of the project, e.g. app.py"
                spellCheck={false}
                aria-label="File to show"
              />
            </label>
            <button type="submit">Show</button>
          </form>
          {file ? (
            <FileView
              projectId={project.id}
              path={file}
              breakpoints={breakpoints[file] ?? []}
              currentLine={stopLine}
              onToggleBreakpoint={(line) => void st.toggleBreakpoint(project.id, file, line)}
            />
          ) : (
            <p className="hint">Show a file to set its breakpoints: click beside a line number, or press F9 on a line.</p>
          )}
          <Breakpoints lines={breakpoints} session={session} projectPath={project.path} />
        </div>
        {session && (
          <aside className="debug-side" aria-label="Program state">
            <CallStack session={session} selected={st.frameId} projectPath={project.path} onSelect={st.selectFrame} />
            <Variables session={session} frameId={st.frameId} onExpand={st.expand} />
            <Evaluate session={session} live={Boolean(live)} onEvaluate={st.evaluate} />
            <section aria-labelledby="output-heading">
              <h3 id="output-heading">Output</h3>
              {session.output ? (
                <pre className="debug-output" aria-label="Program output" tabIndex={0}>
                  {session.output}
                </pre>
              ) : (
                <p className="hint">Nothing printed yet.</p>
              )}
            </section>
          </aside>
        )}
      </div>
    </div>
  );
}

function Breakpoints({
  lines,
  session,
  projectPath,
}: {
  lines: Record<string, number[]>;
  session: DebugState | null;
  projectPath: string;
}) {
  const all = Object.entries(lines).flatMap(([file, ls]) => ls.map((line) => ({ file, line })));
  if (!all.length) return null;
  const verified = Object.values(session?.breakpoints ?? {});
  return (
    <section aria-labelledby="bp-heading" className="debug-breakpoints">
      <h3 id="bp-heading">Breakpoints</h3>
      <ul>
        {all.map(({ file, line }) => {
          const v = verified.find((b) => projectRelative(projectPath, b.source_path) === file && b.line === line);
          return (
            <li key={`${file}:${line}`}>
              {file}:{line}
              {v && <span className={v.verified ? "ok-text" : "hint"}>{v.verified ? " — verified" : " — not verified"}</span>}
            </li>
          );
        })}
      </ul>
    </section>
  );
}

function CallStack({
  session,
  selected,
  projectPath,
  onSelect,
}: {
  session: DebugState;
  selected: number | null;
  projectPath: string;
  onSelect: (id: number) => void;
}) {
  return (
    <section aria-labelledby="stack-heading">
      <h3 id="stack-heading">Call stack</h3>
      {session.phase !== "stopped" ? (
        <p className="hint">Shown while the program is paused.</p>
      ) : session.frames.length === 0 ? (
        <p className="hint">asking the adapter…</p>
      ) : (
        <ol className="debug-frames">
          {session.frames.map((f) => (
            <li key={f.id}>
              <button type="button" aria-current={f.id === selected ? "true" : undefined} onClick={() => onSelect(f.id)}>
                <span className="debug-frame-name">{f.name || "(no name)"}</span>
                <span className="hint">
                  {f.source_path ? showFileName(projectRelative(projectPath, f.source_path) ?? f.source_path) : "no source"}:{f.line}
                </span>
              </button>
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}

function Variables({ session, frameId, onExpand }: { session: DebugState; frameId: number | null; onExpand: (ref: number) => void }) {
  if (session.phase !== "stopped" || frameId === null) return null;
  const list = session.variables[frameId];
  return (
    <section aria-labelledby="vars-heading">
      <h3 id="vars-heading">Variables</h3>
      {list ? (
        <VariableTree list={list} session={session} onExpand={onExpand} depth={0} label="Variables of the frame" />
      ) : (
        <p className="hint">asking the adapter…</p>
      )}
    </section>
  );
}

function VariableTree({
  list,
  session,
  onExpand,
  depth,
  label,
}: {
  list: DebugVariable[];
  session: DebugState;
  onExpand: (ref: number) => void;
  depth: number;
  label: string;
}) {
  if (!list.length) return <p className="hint">none</p>;
  return (
    <ul className="debug-vars" aria-label={depth === 0 ? label : undefined}>
      {list.map((v, i) => (
        <VariableRow key={`${v.name}-${i}`} v={v} session={session} onExpand={onExpand} depth={depth} />
      ))}
    </ul>
  );
}

function VariableRow({
  v,
  session,
  onExpand,
  depth,
}: {
  v: DebugVariable;
  session: DebugState;
  onExpand: (ref: number) => void;
  depth: number;
}) {
  const [open, setOpen] = useState(false);
  const children = v.variables_reference ? session.variables[v.variables_reference] : undefined;
  const expandable = v.variables_reference > 0;
  const toggle = () => {
    if (!open) onExpand(v.variables_reference);
    setOpen(!open);
  };
  return (
    <li>
      <div className="debug-var-row">
        {expandable ? (
          <button type="button" className="debug-var-toggle" onClick={toggle} aria-expanded={open} aria-label={`Expand ${v.name}`}>
            {open ? "▾" : "▸"}
          </button>
        ) : (
          <span className="debug-var-toggle" aria-hidden="true" />
        )}
        <span className="debug-var-name">{v.name}</span>
        <span className="debug-var-value">{v.value}</span>
        {v.type_name && <span className="debug-var-type">{v.type_name}</span>}
      </div>
      {open &&
        expandable &&
        (children ? (
          <VariableTree list={children} session={session} onExpand={onExpand} depth={depth + 1} label="" />
        ) : (
          <p className="hint">asking the adapter…</p>
        ))}
    </li>
  );
}

function Evaluate({ session, live, onEvaluate }: { session: DebugState; live: boolean; onEvaluate: (e: string) => void }) {
  const [expression, setExpression] = useState("");
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!expression.trim()) return;
    onEvaluate(expression);
    setExpression("");
  };
  return (
    <section aria-labelledby="eval-heading">
      <h3 id="eval-heading">Evaluate</h3>
      <form className="row" onSubmit={submit}>
        <input
          className="grow"
          value={expression}
          onChange={(e) => setExpression(e.target.value)}
          aria-label="Expression"
          spellCheck={false}
          disabled={!live}
        />
        <button type="submit" disabled={!live}>
          Evaluate
        </button>
      </form>
      {session.evaluations.length > 0 && (
        <ul className="debug-evals" aria-label="Evaluations">
          {session.evaluations.map((ev, i) => (
            <li key={i} className={ev.failed ? "failed" : undefined}>
              <code>{ev.expression}</code> → <span className="debug-eval-result">{ev.result}</span>
              {ev.typeName && <span className="debug-var-type">{ev.typeName}</span>}
            </li>
          ))}
        </ul>
      )}
      {session.inFlight?.kind === "evaluate" && <p className="hint">evaluating {session.inFlight.expression}…</p>}
    </section>
  );
}
