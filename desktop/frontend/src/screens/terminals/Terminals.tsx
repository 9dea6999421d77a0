// The terminals screen: the selected project's shells, in tabs or side by
// side, each started in the project's folder on a pseudo-terminal of the
// daemon. Loaded with the screen (lazy), with xterm.js and its styles.
import { useEffect, useRef, type KeyboardEvent, type ReactNode } from "react";
import { useShallow } from "zustand/react/shallow";
import { ErrorText } from "../../app/errors";
import { useApp } from "../../app/store";
import type { ProjectInfo } from "../../generated/protocol";
import { useProjects } from "../../projects/store";
import { TERMINAL_KEYS_HINT } from "./keys";
import { terminalView, useTerminals, type TerminalTab } from "./sessions";
import { NoProject } from "../common/NoProject";
import "@xterm/xterm/css/xterm.css";
import "./terminals.css";

export default function TerminalsScreen(): ReactNode {
  const projectId = useApp((s) => s.projectId);
  const project = useProjects((s) => s.projects.find((p) => p.id === projectId));
  if (!project) {
    return <NoProject screen="Terminals">Pick a project in the sidebar: its terminals start in its folder.</NoProject>;
  }
  return <ProjectTerminals project={project} />;
}

const STATE_TEXT: Record<TerminalTab["state"], string> = {
  starting: "starting",
  running: "running",
  exited: "shell ended",
  failed: "did not start",
};

function ProjectTerminals({ project }: { project: ProjectInfo }) {
  const tabs = useTerminals(useShallow((s) => s.tabs.filter((t) => t.projectId === project.id)));
  const activeId = useTerminals((s) => s.active[project.id]);
  const grid = useTerminals((s) => s.grid[project.id] ?? false);
  const shell = useTerminals((s) => s.shell);
  const { open, select, setGrid, setShell } = useTerminals.getState();
  const active = tabs.find((t) => t.id === activeId) ?? tabs[tabs.length - 1];
  const tabRefs = useRef(new Map<string, HTMLButtonElement>());

  const start = () => open(project.id, project.path);

  // arrow keys move along the tabs, as in every tab list
  const onTabKey = (e: KeyboardEvent, index: number) => {
    const to =
      e.key === "ArrowRight"
        ? index + 1
        : e.key === "ArrowLeft"
          ? index - 1
          : e.key === "Home"
            ? 0
            : e.key === "End"
              ? tabs.length - 1
              : null;
    if (to === null || !tabs.length) return;
    e.preventDefault();
    const next = tabs[(to + tabs.length) % tabs.length]!;
    select(project.id, next.id);
    tabRefs.current.get(next.id)?.focus();
  };

  return (
    <div className="terminals">
      <div className="term-bar">
        <h2>Terminals</h2>
        <span className="hint term-where" title={project.path}>
          {project.name} · {project.path}
        </span>
        <label className="term-shell">
          Shell
          <input value={shell} onChange={(e) => setShell(e.target.value)} spellCheck={false} size={10} />
        </label>
        <button type="button" className="primary" onClick={start}>
          New terminal
        </button>
        <label className="switch">
          <input type="checkbox" checked={grid} onChange={(e) => setGrid(project.id, e.target.checked)} />
          Side by side
        </label>
      </div>
      {tabs.length === 0 ? (
        <div className="term-empty">
          <p>No terminal is open in {project.name}.</p>
          <button type="button" onClick={start}>
            Open a terminal
          </button>
        </div>
      ) : grid ? (
        <div className={`term-grid count-${Math.min(tabs.length, 4)}`}>
          {tabs.map((t) => (
            <Pane key={t.id} tab={t} focused={t.id === active?.id} />
          ))}
        </div>
      ) : (
        <>
          <div role="tablist" aria-label="Terminals of the project" className="term-tabs">
            {tabs.map((t, i) => (
              <button
                key={t.id}
                ref={(b) => {
                  if (b) tabRefs.current.set(t.id, b);
                  else tabRefs.current.delete(t.id);
                }}
                type="button"
                role="tab"
                id={`tab-${t.id}`}
                aria-selected={t.id === active?.id}
                aria-controls={`pane-${t.id}`}
                tabIndex={t.id === active?.id ? 0 : -1}
                className={`term-tab ${t.state}`}
                onClick={() => select(project.id, t.id)}
                onKeyDown={(e) => onTabKey(e, i)}
              >
                <span className={`term-dot ${t.state}`} aria-hidden="true" />
                {t.title}
              </button>
            ))}
          </div>
          {active && <Pane key={active.id} tab={active} focused asTabPanel />}
        </>
      )}
    </div>
  );
}

// One terminal shown: its heading with its state and Close, the daemon's
// last refusal, and the terminal itself.
function Pane({ tab, focused, asTabPanel = false }: { tab: TerminalTab; focused: boolean; asTabPanel?: boolean }) {
  const host = useRef<HTMLDivElement>(null);
  const close = useTerminals((s) => s.close);
  const select = useTerminals((s) => s.select);

  useEffect(() => {
    const view = terminalView(tab.id);
    if (!view || !host.current) return;
    view.attach(host.current);
    if (focused) view.focus();
    return () => view.detach();
    // eslint-disable-next-line react-hooks/exhaustive-deps -- attached once per pane; focus follows the selection below
  }, [tab.id]);

  useEffect(() => {
    if (focused) terminalView(tab.id)?.focus();
  }, [focused, tab.id]);

  return (
    <section
      className={`term-pane${focused ? " focused" : ""}`}
      id={`pane-${tab.id}`}
      role={asTabPanel ? "tabpanel" : "region"}
      aria-labelledby={asTabPanel ? `tab-${tab.id}` : undefined}
      aria-label={asTabPanel ? undefined : tab.title}
      onFocus={() => select(tab.projectId, tab.id)}
    >
      <div className="term-head">
        <span className="term-title">{tab.title}</span>
        <span className={`term-state ${tab.state}`} role="status" aria-label={`${tab.title} state`}>
          {STATE_TEXT[tab.state]}
        </span>
        <span className="term-shell-name">{tab.shell}</span>
        <button type="button" className="term-close" onClick={() => void close(tab.id)} aria-label={`Close ${tab.title}`}>
          Close
        </button>
      </div>
      <p className="hint term-keys" id={`keys-${tab.id}`}>
        {TERMINAL_KEYS_HINT}
      </p>
      <ErrorText error={tab.problem} />
      <div className="term-host" ref={host} aria-label={`${tab.title} screen`} aria-describedby={`keys-${tab.id}`} role="group" />
    </section>
  );
}
