// The Builds screen: start a build of the selected project (its default
// command or one typed), stop it, its lines and the diagnostics read from
// them (a click opens the file at its line), and the run error log.
import { useVirtualizer } from "@tanstack/react-virtual";
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { DoneText, ErrorText, useAction } from "../../app/errors";
import { useDaemonData } from "../common/useDaemonData";
import { FileView } from "../../editor";
import { countDiagnostics, parseDiagnostics, projectRelative, type Diagnostic } from "./diagnostics";
import { isRunning, type BuildView } from "./builds";
import { useSelectedProject } from "./project";
import { NoProject } from "../common/NoProject";
import { useBuilds } from "./useBuilds";
import "./builds.css";
import { count } from "../../app/words";

export default function BuildsScreen(): ReactNode {
  const project = useSelectedProject();
  return (
    <div className="page builds-page">
      <header className="screen-head">
        <h2>Builds</h2>
        {project && <span className="hint">{project.name}</span>}
      </header>
      {project ? (
        <ProjectBuilds key={project.id} projectId={project.id} projectPath={project.path} />
      ) : (
        <NoProject frame="card">Pick a project in the sidebar to see its builds.</NoProject>
      )}
      <ErrorLog />
    </div>
  );
}

const when = (iso: string | null) => (iso ? new Date(iso).toLocaleTimeString() : "");
const seconds = (s: number | null) => (s === null ? "" : `${s < 10 ? s.toFixed(2) : s.toFixed(1)} s`);

function StatusBadge({ status }: { status: string }) {
  const tone = status === "success" ? "ok" : status === "running" ? "run" : status === "cancelled" ? "warn" : "bad";
  return <span className={`badge build-badge badge-${tone}`}>{status}</span>;
}

function ProjectBuilds({ projectId, projectPath }: { projectId: string; projectPath: string }) {
  const { builds, readError, start, stop } = useBuilds(projectId);
  const [command, setCommand] = useState("");
  const [selected, setSelected] = useState<string | null>(null);
  const starting = useAction();
  const ids = builds.order.filter((id) => builds.byId[id]?.projectId === projectId);
  const shown = (selected && builds.byId[selected]) || (ids[0] ? builds.byId[ids[0]] : undefined);

  const run = () =>
    starting.run(async () => {
      const id = await start(command.trim() || null);
      setSelected(id);
    });

  return (
    <>
      <form
        className="card row"
        onSubmit={(e) => {
          e.preventDefault();
          void run();
        }}
      >
        <label htmlFor="build-command" className="visually-hidden">
          Build command
        </label>
        <input
          id="build-command"
          className="grow mono"
          placeholder="the project's own build (by its files), or a command such as: make test"
          value={command}
          onChange={(e) => setCommand(e.target.value)}
        />
        <button type="submit" className="primary" disabled={starting.busy}>
          Start build
        </button>
        <ErrorText error={starting.error && `Start build: ${starting.error}`} />
      </form>
      <ErrorText error={readError} />
      {ids.length === 0 ? (
        <p className="hint">No builds of this project yet in this window.</p>
      ) : (
        <div className="builds-split">
          <ul className="build-list" aria-label="Builds">
            {ids.map((id) => {
              const b = builds.byId[id]!;
              return (
                <li key={id}>
                  <button
                    type="button"
                    className="build-row"
                    aria-current={shown?.id === id ? "true" : undefined}
                    onClick={() => setSelected(id)}
                  >
                    <StatusBadge status={b.status} />
                    <span className="row-text">{b.phase && isRunning(b) ? b.phase : when(b.startedAt) || "started"}</span>
                    <span className="row-meta">{seconds(b.durationSecs)}</span>
                  </button>
                </li>
              );
            })}
          </ul>
          {shown && (
            <BuildDetail key={shown.id} build={shown} projectId={projectId} projectPath={projectPath} onStop={() => stop(shown.id)} />
          )}
        </div>
      )}
    </>
  );
}

interface Place {
  file: string;
  line: number;
}

function BuildDetail({
  build,
  projectId,
  projectPath,
  onStop,
}: {
  build: BuildView;
  projectId: string;
  projectPath: string;
  onStop: () => Promise<string>;
}) {
  const stopping = useAction();
  const [stopped, setStopped] = useState<string | null>(null);
  const lines = useMemo(() => build.lines.map((l) => l.text), [build.lines]);
  const diagnostics = useMemo(() => parseDiagnostics(lines), [lines]);
  const counts = countDiagnostics(diagnostics);
  const [marked, setMarked] = useState<number | null>(null);
  const [place, setPlace] = useState<Place | null>(null);
  // the output line is marked; a diagnostic with a place opens its file there
  const open = (d: Diagnostic) => {
    setMarked(d.at);
    setPlace(d.file && d.line ? { file: projectRelative(d.file, projectPath), line: d.line } : null);
  };
  return (
    <section className="build-detail" aria-label="Build">
      <div className="card-head">
        <div>
          <h3>
            <StatusBadge status={build.status} /> {build.phase ?? "build"}
          </h3>
          <p className="hint">
            {build.startedAt ? `started ${when(build.startedAt)}` : "starting"}
            {build.durationSecs !== null && ` · took ${seconds(build.durationSecs)}`}
            {` · ${count(counts.errors, "error")}, ${count(counts.warnings, "warning")}`}
          </p>
        </div>
        {isRunning(build) && (
          <button
            type="button"
            className="danger"
            disabled={stopping.busy}
            onClick={() => void stopping.run(async () => setStopped(await onStop()))}
          >
            Stop build
          </button>
        )}
      </div>
      <ErrorText error={stopping.error && `Stop build: ${stopping.error}`} />
      <DoneText note={stopped} />
      {diagnostics.length > 0 && (
        <ul className="build-diagnostics" aria-label="Diagnostics">
          {diagnostics.map((d, i) => (
            <li key={i}>
              <button
                type="button"
                className={`build-diagnostic build-sev-${d.severity}`}
                onClick={() => open(d)}
                aria-current={marked === d.at ? "true" : undefined}
              >
                <span className="sev">{d.severity}</span>
                {d.file && (
                  <span className="place mono">
                    {d.file}
                    {d.line !== null && `:${d.line}`}
                    {d.column !== null && `:${d.column}`}
                  </span>
                )}
                {d.code && <span className="build-diagnostic-code mono">{d.code}</span>}
                <span className="message">{d.message}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
      {place && (
        <div className="build-source-view">
          <FileView projectId={projectId} path={place.file} line={place.line} />
          <button type="button" className="build-source-close" onClick={() => setPlace(null)}>
            Close file
          </button>
        </div>
      )}
      {isRunning(build) && build.lines.length === 0 ? (
        <p className="hint">Running… its lines come when the command has ended.</p>
      ) : (
        <OutputLines build={build} marked={marked} />
      )}
    </section>
  );
}

// The build's lines, virtualised: a build may print many thousands.
function OutputLines({ build, marked }: { build: BuildView; marked: number | null }) {
  const scroller = useRef<HTMLDivElement>(null);
  const rows = useVirtualizer({
    count: build.lines.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => 19,
    overscan: 20,
  });
  useEffect(() => {
    if (marked !== null) rows.scrollToIndex(marked, { align: "center" });
  }, [marked, rows]);
  return (
    <div className="build-output mono" ref={scroller} role="log" aria-label="Build output" tabIndex={0}>
      <div style={{ height: rows.getTotalSize(), position: "relative" }}>
        {rows.getVirtualItems().map((v) => {
          const line = build.lines[v.index]!;
          return (
            <div
              key={v.key}
              className={`build-out-line${line.stderr ? " stderr" : ""}${marked === v.index ? " marked" : ""}`}
              style={{ position: "absolute", top: 0, left: 0, right: 0, transform: `translateY(${v.start}px)` }}
            >
              {line.text || " "}
            </div>
          );
        })}
      </div>
    </div>
  );
}

// The run error log: the recent lines of the window's, the server's and the
// daemon's logs of this run, as the daemon reads them.
function ErrorLog() {
  const [count, setCount] = useState(60);
  // the count asked last; the lines shown stay until those of a new count come
  const [asked, setAsked] = useState(60);
  const reading = useDaemonData({ kind: "ReadRecentErrors", data: { lines: asked }, answer: "RecentErrorsResult" }, { keepPrevious: true });
  const answer = reading.data;
  const read = (lines: number) => (lines === asked ? void reading.reload() : setAsked(lines));
  return (
    <section className="card build-error-log" aria-labelledby="error-log-head">
      <div className="card-head">
        <div>
          <h3 id="error-log-head">Run error log</h3>
          <p className="hint">
            {answer ? (answer.sources.length ? `from ${answer.sources.join(", ")}` : "no log files in this run yet") : "reading…"}
          </p>
        </div>
        <form
          className="row"
          onSubmit={(e) => {
            e.preventDefault();
            read(count);
          }}
        >
          <label htmlFor="error-log-lines" className="hint">
            Lines
          </label>
          <input
            id="error-log-lines"
            type="number"
            min={0}
            max={5000}
            value={count}
            onChange={(e) => setCount(Math.max(0, Math.min(5000, Number(e.target.value) || 0)))}
            className="narrow"
          />
          <button type="submit" disabled={reading.loading}>
            Refresh
          </button>
        </form>
      </div>
      <ErrorText error={reading.error && `Reading the error log: ${reading.error}`} />
      {answer && answer.lines && (
        <pre className="build-error-lines mono" tabIndex={0} aria-label="Recent errors">
          {answer.lines}
        </pre>
      )}
      {answer && !answer.lines && answer.sources.length > 0 && <p className="hint">No lines.</p>}
    </section>
  );
}
