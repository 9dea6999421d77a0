// The selected project's tool-use hooks (before and after a tool runs),
// each with its on/off switch, and the event log of one of its sessions,
// filtered by kind and read a page at a time.
import { useEffect, useId, useState } from "react";
import { daemon } from "../../daemon";
import { ErrorText, useAction } from "../../app/errors";
import { useApp } from "../../app/store";
import type { JsonValue } from "../../generated/protocol";
import { useProjects } from "../../projects/store";
import { sessionTitle } from "../../projects/derive";
import { useDaemonData } from "../common/useDaemonData";
import "./toolbox.css";
import { TableHead } from "../../app/TableHead";
import { NoProject } from "../common/NoProject";
import { count } from "../../app/words";

const PAGE = 50;

export default function HooksScreen() {
  const projectId = useApp((s) => s.projectId);
  const project = useProjects((s) => s.projects.find((p) => p.id === projectId));
  if (!project) {
    return <NoProject screen="Hooks and event log">Pick a project in the sidebar: hooks and sessions belong to a project.</NoProject>;
  }
  return (
    <section className="page toolbox-page">
      <h2>Hooks and event log of {project.name}</h2>
      <HookList key={project.path} projectPath={project.path} />
      <EventLog projectId={project.id} />
    </section>
  );
}

function HookList({ projectPath }: { projectPath: string }) {
  const { data, error, reload: load } = useDaemonData({ kind: "ListHooks", data: { project_path: projectPath }, answer: "HookList" });
  const hooks = data?.hooks;
  const action = useAction();
  return (
    <div className="card">
      <h3>Tool-use hooks</h3>
      <ErrorText error={error && `The hooks could not be listed: ${error}`} />
      <ErrorText error={action.error} />
      {hooks?.length === 0 && (
        <p className="hint">
          No hook: put scripts into <code>.corvanta/hooks/pre-tool-use/</code> or <code>.corvanta/hooks/post-tool-use/</code> of the
          project.
        </p>
      )}
      {hooks && hooks.length > 0 && (
        <table className="tool-table" aria-label="Hooks">
          <TableHead columns={["Hook", "When", "On"]} />
          <tbody>
            {hooks.map((h) => (
              <tr key={h.path}>
                <td>
                  <code>{h.name}</code>
                  <div className="hint">{h.path}</div>
                </td>
                <td>{h.hook_type === "pre-tool-use" ? "before a tool runs" : "after a tool ran"}</td>
                <td>
                  <input
                    type="checkbox"
                    aria-label={`${h.name} (${h.hook_type}) enabled`}
                    checked={h.enabled}
                    disabled={action.busy}
                    onChange={(e) =>
                      void action.run(async () => {
                        await daemon.requestAs(
                          "ToggleHook",
                          { project_path: projectPath, name: h.name, enabled: e.target.checked },
                          "HookToggled",
                        );
                        await load();
                      })
                    }
                  />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}

// One entry's members as the daemon writes them ({content, id, role,
// session_id, timestamp}): who said it, when, and its text; the id only
// keys the row.
// The texts of a message's content blocks ([{type: "text", text}, …]).
function blocksText(v: JsonValue): string {
  if (!Array.isArray(v)) return "";
  return v
    .map((b) => (b && typeof b === "object" && !Array.isArray(b) && typeof b.text === "string" ? b.text : ""))
    .filter(Boolean)
    .join("\n");
}
const ROLES: Record<string, string> = { user: "You", assistant: "The model", system: "The system", tool: "A tool" };
function entryOf(e: JsonValue): { id: string; role: string; at: string; content: string } {
  const o = e && typeof e === "object" && !Array.isArray(e) ? e : {};
  const text = (k: string) => (typeof o[k] === "string" ? (o[k] as string) : "");
  const at = Date.parse(text("timestamp"));
  return {
    id: typeof o.id === "string" || typeof o.id === "number" ? String(o.id) : "",
    role: ROLES[text("role")] ?? text("role"),
    at: Number.isNaN(at) ? text("timestamp") : new Date(at).toLocaleString(),
    content: typeof o.content === "string" ? o.content : blocksText(o.content ?? null) || "(no text)",
  };
}

function EventLog({ projectId }: { projectId: string }) {
  const sessions = useProjects((s) => (s.sessionsOf === projectId ? s.sessions : []));
  const selected = useApp((s) => s.sessionId);
  const [sessionId, setSessionId] = useState(selected ?? "");
  const [role, setRole] = useState("");
  const [offset, setOffset] = useState(0);
  const id = useId();
  useEffect(() => {
    if (!sessionId && sessions[0]) setSessionId(sessions[0].id);
  }, [sessions, sessionId]);
  // the page shown stays until the next one is read
  const { data: page, error } = useDaemonData(
    sessionId
      ? {
          kind: "GetEventLog",
          data: { session_id: sessionId, filter: role ? { role } : null, offset, limit: PAGE },
          answer: "EventLogResult",
        }
      : null,
    { keepPrevious: true },
  );
  return (
    <div className="card">
      <h3>Session event log</h3>
      <div className="row">
        <label htmlFor={`${id}-session`}>Session</label>
        <select id={`${id}-session`} value={sessionId} onChange={(e) => (setSessionId(e.target.value), setOffset(0))}>
          {sessions.length === 0 && <option value="">no session</option>}
          {sessions.map((s) => (
            <option key={s.id} value={s.id}>
              {sessionTitle(s)}
            </option>
          ))}
        </select>
        <label htmlFor={`${id}-role`}>From</label>
        <select id={`${id}-role`} value={role} onChange={(e) => (setRole(e.target.value), setOffset(0))}>
          <option value="">everyone</option>
          <option value="user">user</option>
          <option value="assistant">assistant</option>
          <option value="tool">tool</option>
          <option value="system">system</option>
        </select>
      </div>
      <ErrorText error={error && `The event log could not be read: ${error}`} />
      {page && (
        <>
          <p className="hint">
            {count(page.total, "message")}
            {page.total ? `, ${offset + 1}–${offset + page.events.length} shown` : ""}
          </p>
          {page.events.length > 0 && (
            <table className="tool-table tool-event-log" aria-label="Session events">
              <TableHead columns={["From", "When", "What"]} />
              <tbody>
                {page.events.map((raw, i) => {
                  const e = entryOf(raw);
                  return (
                    <tr key={`${e.id}:${offset + i}`}>
                      <td>{e.role}</td>
                      <td>{e.at}</td>
                      <td className="tool-event-text">{e.content}</td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          )}
          <div className="row">
            <button type="button" disabled={offset === 0} onClick={() => setOffset(Math.max(0, offset - PAGE))}>
              Newer
            </button>
            <button type="button" disabled={!page.has_more} onClick={() => setOffset(offset + PAGE)}>
              Older
            </button>
          </div>
        </>
      )}
    </div>
  );
}
