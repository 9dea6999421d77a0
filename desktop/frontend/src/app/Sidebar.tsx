// The sidebar: the projects (colour, name, the folder in a tooltip), the
// selected project's sessions as the daemon lists and announces them (made,
// renamed or deleted by any client), with their search by title and the
// daemon's actions on them (fork, regenerate the title, delete), and the
// screens (Settings, the developer's screens under their ids).
import { useVirtualizer } from "@tanstack/react-virtual";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { isKidAccount, reachable, useAccount } from "../account/kidFrame";
import { daemon } from "../daemon";
import type { SessionInfo } from "../generated/protocol";
import { sessionSize, sessionTitle, visibleSessions } from "../projects/derive";
import { useProjects } from "../projects/store";
import { ChatFolders, MoveToFolderItems } from "../screens/prompts/ChatFolders";
import { ErrorText, useAction } from "./errors";
import { GROUPS, SCREENS } from "./screens";
import { useStartOver } from "./startTimeline";
import { useApp } from "./store";

// Opens a project: the sidebar shows its sessions at once, so that what is
// clicked next (New session) acts on the project the person chose, and the
// daemon stamps it as opened (so it heads the list once that is read again).
// A refusal shows where the project was clicked.
export async function openProject(id: string): Promise<void> {
  useApp.getState().selectProject(id);
  try {
    await daemon.requestAs("OpenProject", { id }, "Ok");
  } finally {
    await useProjects.getState().loadProjects();
  }
}

// Selects a session of any project (the palette's jump).
export function openSession(projectId: string, sessionId: string): void {
  useApp.getState().selectProject(projectId);
  useApp.getState().selectSession(sessionId);
}

function ProjectList() {
  const projects = useProjects((s) => s.projects);
  const loaded = useProjects((s) => s.projectsLoaded);
  const error = useProjects((s) => s.projectsError);
  const projectId = useApp((s) => s.projectId);
  const show = useApp((s) => s.show);
  const kid = useAccount((s) => isKidAccount(s.type));
  const action = useAction();
  return (
    <section className="side-section projects-section" aria-labelledby="side-projects">
      <div className="side-head">
        <h2 id="side-projects">Projects</h2>
        {!kid && (
          <button className="icon-button" aria-label="Add project" title="Add a project" onClick={() => show("projects")}>
            +
          </button>
        )}
      </div>
      <ErrorText error={error ?? action.error} />
      <ul className="side-list" aria-label="Projects">
        {projects.map((p) => (
          <li key={p.id}>
            <button
              className="side-row project-row"
              aria-current={p.id === projectId ? "true" : undefined}
              // its folder, in the window's tooltip (a native one is cut at
              // the window's edge for a row at the side)
              title={p.path}
              onClick={() => void action.run(() => openProject(p.id))}
            >
              <span className="swatch" style={{ background: p.color_hex ?? "transparent" }} aria-hidden="true" />
              <span className="row-text">{p.name}</span>
            </button>
          </li>
        ))}
      </ul>
      {/* until the daemon has answered, the list is not known to be empty */}
      {loaded && !projects.length && !error && <p className="hint">No project yet.</p>}
    </section>
  );
}

type Menu = { session: SessionInfo; x: number; y: number } | null;

function SessionActions({ menu, close }: { menu: NonNullable<Menu>; close: () => void }) {
  const { loadSessions } = useProjects.getState();
  const selectSession = useApp((s) => s.selectSession);
  const selected = useApp((s) => s.sessionId);
  const action = useAction();
  const [confirm, setConfirm] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  const s = menu.session;
  useLayoutEffect(() => {
    ref.current?.querySelector<HTMLElement>("[role=menuitem]")?.focus();
  }, [confirm]);
  useEffect(() => {
    const away = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) close();
    };
    // Escape closes it wherever the focus went (an item disabled while its
    // request runs loses it)
    const escape = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !e.defaultPrevented) close();
    };
    document.addEventListener("mousedown", away);
    document.addEventListener("keydown", escape);
    return () => {
      document.removeEventListener("mousedown", away);
      document.removeEventListener("keydown", escape);
    };
  }, [close]);
  const done = async (fn: () => Promise<unknown>) => {
    const ok = await action.run(async () => {
      await fn();
      return true;
    });
    if (ok) close();
  };
  const keys = (e: React.KeyboardEvent) => {
    if (e.key === "Escape") {
      e.stopPropagation();
      close();
      return;
    }
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    e.preventDefault();
    const items = [...(ref.current?.querySelectorAll<HTMLElement>("[role=menuitem]") ?? [])];
    const i = items.indexOf(document.activeElement as HTMLElement);
    items[(i + (e.key === "ArrowDown" ? 1 : items.length - 1)) % items.length]?.focus();
  };
  const project = s.project_id;
  return (
    <div
      className="menu"
      role="menu"
      aria-label={`Actions for ${sessionTitle(s)}`}
      ref={ref}
      style={{ left: menu.x, top: menu.y }}
      onKeyDown={keys}
    >
      {confirm ? (
        <>
          <p className="menu-note">Delete this session and its messages?</p>
          <button
            role="menuitem"
            className="danger"
            onClick={() =>
              void done(async () => {
                await daemon.requestAs("DeleteSession", { session_id: s.id }, "SessionDeleted");
                if (selected === s.id) selectSession(null);
                await loadSessions(project);
              })
            }
          >
            Delete for good
          </button>
          <button role="menuitem" onClick={() => setConfirm(false)}>
            Keep it
          </button>
        </>
      ) : (
        <>
          <button
            role="menuitem"
            onClick={() =>
              void done(async () => {
                const f = await daemon.requestAs("ForkSession", { session_id: s.id, from_message_id: "" }, "SessionForked");
                await loadSessions(project);
                selectSession(f.new_session_id);
              })
            }
          >
            Fork
          </button>
          <button
            role="menuitem"
            disabled={action.busy}
            onClick={() =>
              void done(async () => {
                // the daemon names the session from its messages and announces
                // the title (SessionTitleGenerated, which the chat follows); the
                // answer is that event's record
                const titled = await daemon.requestAs("RegenerateChatTitle", { session_id: s.id }, "SessionTitleRegenerated");
                useProjects.getState().applyEvent({ kind: "SessionTitleGenerated", data: titled });
              })
            }
          >
            Regenerate title
          </button>
          <MoveToFolderItems session={s} done={(fn) => void done(fn)} />
          <button role="menuitem" className="danger" onClick={() => setConfirm(true)}>
            Delete…
          </button>
        </>
      )}
      <ErrorText error={action.error} />
    </div>
  );
}

// a row's slot: its title and its line of figures, close enough that a
// window of 800 pixels shows eight or more
const ROW_HEIGHT = 40;

function ago(t: string): string {
  const s = Math.max(0, (Date.now() - Date.parse(t)) / 1000);
  if (!Number.isFinite(s)) return "";
  if (s < 60) return "just now";
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ago`;
  return new Date(Date.parse(t)).toLocaleDateString();
}

function SessionList({ projectId }: { projectId: string }) {
  const all = useProjects((s) => s.sessions);
  const loaded = useProjects((s) => s.sessionsLoaded && s.sessionsOf === projectId);
  const error = useProjects((s) => s.sessionsError);
  const sessionId = useApp((s) => s.sessionId);
  const selectSession = useApp((s) => s.selectSession);
  const [query, setQuery] = useState("");
  const [menu, setMenu] = useState<Menu>(null);
  const action = useAction();
  const sessions = useMemo(() => visibleSessions(all, query), [all, query]);
  const scroller = useRef<HTMLDivElement>(null);
  const rows = useVirtualizer({
    count: sessions.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: 8,
  });

  // read once the window's first screen is drawn: a later start draws its
  // conversation first
  const started = useStartOver();
  useEffect(() => {
    if (started) void useProjects.getState().loadSessions(projectId);
  }, [projectId, started]);

  // sessions made anywhere (another window, a script, a fork) are announced
  // on the project's channel
  useEffect(() => daemon.subscribe([{ channel: "Project", id: projectId }]), [projectId]);

  // the sessions' own events (a deletion elsewhere, a new state) reach the list
  const ids = all.map((s) => s.id).join(" ");
  useEffect(() => {
    if (!ids) return;
    return daemon.subscribe(ids.split(" ").map((id) => ({ channel: "Session" as const, id })));
  }, [ids]);

  const create = () =>
    action.run(async () => {
      const id = await useProjects.getState().createSession(projectId);
      setQuery("");
      selectSession(id);
    });

  return (
    <section className="side-section sessions-section" aria-labelledby="side-sessions">
      <div className="side-head">
        <h2 id="side-sessions">Sessions</h2>
        <button
          className="icon-button"
          aria-label="New session"
          title="Start a new session in this project"
          disabled={action.busy}
          onClick={() => void create()}
        >
          +
        </button>
      </div>
      <input
        type="search"
        className="side-search"
        placeholder="Search by title"
        aria-label="Search sessions by title"
        value={query}
        onChange={(e) => setQuery(e.target.value)}
      />
      <ChatFolders projectId={projectId} />
      <ErrorText error={error ?? action.error} />
      <div className="session-scroller" ref={scroller}>
        <ul className="side-list" aria-label="Sessions" style={{ height: rows.getTotalSize(), position: "relative" }}>
          {rows.getVirtualItems().map((row) => {
            const s = sessions[row.index]!;
            const title = sessionTitle(s);
            return (
              <li
                key={s.id}
                className="session-item"
                data-session={s.id}
                style={{ position: "absolute", top: 0, left: 0, right: 0, height: ROW_HEIGHT, transform: `translateY(${row.start}px)` }}
              >
                <button
                  className="side-row session-row"
                  aria-current={s.id === sessionId ? "true" : undefined}
                  onClick={() => selectSession(s.id)}
                >
                  <span className="row-text">{title}</span>
                  <span className="row-meta">
                    {ago(s.updated_at)} · {sessionSize(s)}
                  </span>
                </button>
                <button
                  className="icon-button row-more"
                  aria-label={`Actions for ${title}`}
                  aria-haspopup="menu"
                  aria-expanded={menu?.session.id === s.id}
                  onClick={(e) => {
                    const r = e.currentTarget.getBoundingClientRect();
                    setMenu(menu?.session.id === s.id ? null : { session: s, x: r.left, y: r.bottom + 4 });
                  }}
                >
                  ⋯
                </button>
              </li>
            );
          })}
        </ul>
        {loaded && !sessions.length && !error && (
          <p className="hint">{all.length ? "No session matches." : "No session yet: start one with +."}</p>
        )}
      </div>
      {menu && <SessionActions menu={menu} close={() => setMenu(null)} />}
    </section>
  );
}

export function Sidebar() {
  const projectId = useApp((s) => s.projectId);
  const screen = useApp((s) => s.screen);
  const show = useApp((s) => s.show);
  const account = useAccount((s) => s.type);
  const offered = reachable(account, SCREENS);
  const nav = useRef<HTMLElement>(null);
  // on a short window the nav scrolls: keep the shown screen's entry in view
  // (after layout: the group holding it may have opened in this render)
  useEffect(() => {
    const frame = requestAnimationFrame(() => {
      const current = nav.current?.querySelector<HTMLElement>('[aria-current="page"]');
      current?.scrollIntoView?.({ block: "nearest" });
    });
    return () => cancelAnimationFrame(frame);
  }, [screen]);
  const grouped = GROUPS.map((g) => ({
    ...g,
    screens: offered.filter((s): boolean => "group" in s && s.group === g.id),
  })).filter((g) => g.screens.length > 0);
  return (
    <aside className="sidebar">
      <ProjectList />
      {projectId && <SessionList key={projectId} projectId={projectId} />}
      <nav className="side-nav" aria-label="Screens" ref={nav}>
        {offered.some((s) => s.id === "settings") && (
          <button aria-current={screen === "settings" ? "page" : undefined} onClick={() => show("settings")}>
            Settings
          </button>
        )}
        {grouped.map((g) => (
          <details
            key={g.id}
            className={`side-group ${g.id}`}
            open={g.id === "work" || (g.id === "kids" && isKidAccount(account)) || g.screens.some((s) => s.id === screen)}
          >
            <summary>{g.title}</summary>
            {g.screens.map((s) => (
              <button key={s.id} aria-current={s.id === screen ? "page" : undefined} onClick={() => show(s.id)}>
                {g.id === "developer" ? s.id : s.title}
              </button>
            ))}
          </details>
        ))}
      </nav>
    </aside>
  );
}
