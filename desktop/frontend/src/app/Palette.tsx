// The command palette (Ctrl+K): jump to any project, any session of any
// project, or any screen, by typing part of its name.
import { useEffect, useMemo, useRef, useState } from "react";
import type { SessionInfo } from "../generated/protocol";
import { reachable, useAccount } from "../account/kidFrame";
import { fold, sessionTitle } from "../projects/derive";
import { useProjects } from "../projects/store";
import { ErrorText, errorText } from "./errors";
import { useDaemonData } from "../screens/common/useDaemonData";
import { SCREENS } from "./screens";
import { SETTINGS_BAR, SETTINGS_TABS } from "../screens/settings/tabs";
import { openProject, openSession } from "./Sidebar";
import { useApp } from "./store";
import { focusComposer } from "./fields";

interface Entry {
  id: string;
  kind: "Project" | "Session" | "Screen";
  label: string;
  detail: string;
  go: () => Promise<void> | void;
}

// Entries whose label or detail holds the query, in the order given.
export function matchEntries<T extends { label: string; detail: string }>(entries: readonly T[], query: string, limit = 50): T[] {
  const q = fold(query.trim());
  return entries.filter((e) => !q || fold(`${e.label} ${e.detail}`).includes(q)).slice(0, limit);
}

const NO_SESSIONS: SessionInfo[] = [];

// The screen's main content takes the focus (the next Tab reaches its first
// control, not the sidebar's).
export function focusMain(): void {
  document.getElementById("main")?.focus({ preventScroll: true });
}

// After a jump to a session what is typed next goes to its composer, as
// when the session is opened in the sidebar; a composer not drawn yet takes
// the focus itself once it is.
function focusComposerOrMain(): void {
  if (!focusComposer()) focusMain();
}

export function Palette({ close }: { close: () => void }) {
  const projects = useProjects((s) => s.projects);
  const show = useApp((s) => s.show);
  const showTab = useApp((s) => s.showTab);
  const account = useAccount((s) => s.type);
  const listed = useDaemonData({ kind: "ListSessions", data: {}, answer: "SessionList" });
  const sessions = listed.data?.sessions ?? NO_SESSIONS;
  const [failed, setError] = useState<string | null>(null);
  const error = failed ?? (listed.error ? `Sessions could not be listed: ${listed.error}` : null);
  const [query, setQuery] = useState("");
  const [active, setActive] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const before = useRef<Element | null>(document.activeElement);
  // after a jump the screen jumped to has the focus (a session's composer);
  // else where it was
  const jumped = useRef<Entry["kind"] | null>(null);

  useEffect(() => {
    input.current?.focus();
    const back = before.current;
    return () => {
      if (jumped.current === "Session") focusComposerOrMain();
      else if (jumped.current) focusMain();
      else if (back instanceof HTMLElement) back.focus();
    };
  }, []);

  const entries = useMemo<Entry[]>(() => {
    const names = new Map(projects.map((p) => [p.id, p.name]));
    return [
      ...projects.map((p) => ({ id: `p:${p.id}`, kind: "Project" as const, label: p.name, detail: p.path, go: () => openProject(p.id) })),
      ...sessions.map((s) => ({
        id: `s:${s.id}`,
        kind: "Session" as const,
        label: sessionTitle(s),
        detail: names.get(s.project_id) ?? s.project_id,
        go: () => openSession(s.project_id, s.id),
      })),
      ...reachable(account, SCREENS).flatMap((s) => [
        { id: `v:${s.id}`, kind: "Screen" as const, label: s.title, detail: s.id, go: () => show(s.id) },
        // a screen's tabs are places of their own
        ...(s.id === "settings"
          ? SETTINGS_TABS.map((t) => ({
              id: `v:${s.id}:${t.id}`,
              kind: "Screen" as const,
              label: t.label,
              detail: s.title,
              go: () => showTab(s.id, SETTINGS_BAR, t.id),
            }))
          : []),
      ]),
    ];
  }, [projects, sessions, show, showTab, account]);
  const shown = matchEntries(entries, query);
  const current = Math.min(active, Math.max(0, shown.length - 1));

  const choose = async (e: Entry | undefined) => {
    if (!e) return;
    try {
      await e.go();
      jumped.current = e.kind;
      close();
    } catch (err) {
      setError(errorText(err));
    }
  };
  const keys = (e: React.KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      close();
    } else if (e.key === "ArrowDown") {
      e.preventDefault();
      setActive((current + 1) % Math.max(1, shown.length));
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      setActive((current - 1 + shown.length) % Math.max(1, shown.length));
    } else if (e.key === "Enter") {
      e.preventDefault();
      void choose(shown[current]);
    }
  };
  return (
    <div className="palette-backdrop" onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <div className="palette" role="dialog" aria-modal="true" aria-label="Jump to" onKeyDown={keys}>
        <input
          ref={input}
          role="combobox"
          aria-expanded="true"
          aria-controls="palette-list"
          aria-activedescendant={shown[current] ? `palette-${shown[current]!.id}` : undefined}
          aria-label="Jump to a project, session or screen"
          placeholder="Jump to a project, session or screen…"
          value={query}
          onChange={(e) => {
            setQuery(e.target.value);
            setActive(0);
          }}
        />
        <ErrorText error={error} />
        <ul id="palette-list" role="listbox" aria-label="Matches">
          {shown.map((e, i) => (
            <li
              key={e.id}
              id={`palette-${e.id}`}
              role="option"
              aria-selected={i === current}
              onMouseEnter={() => setActive(i)}
              onClick={() => void choose(e)}
            >
              <span className="palette-kind">{e.kind}</span>
              <span className="palette-label">{e.label}</span>
              <span className="palette-detail">{e.detail}</span>
            </li>
          ))}
          {!shown.length && (
            <li className="hint" role="option" aria-selected={false} aria-disabled="true">
              Nothing matches.
            </li>
          )}
        </ul>
      </div>
    </div>
  );
}
