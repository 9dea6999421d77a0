// Who else has a session open: the selected session's present clients as
// the daemon lists them, kept up to date by PresenceUpdate on the session's
// channel; this window announces itself while the screen is shown.
import { useEffect, useState } from "react";
import { ErrorText, errorText } from "../../app/errors";
import { useApp } from "../../app/store";
import { daemon } from "../../daemon";
import type { ClientInfo } from "../../generated/protocol";
import { sessionTitle } from "../../projects/derive";
import { useProjects } from "../../projects/store";
import "../common/page.css";

// This window's name among the clients, for as long as it is open.
const WINDOW_ID = `window-${Math.random().toString(36).slice(2, 10)}`;

function SessionPresence({ sessionId }: { sessionId: string }) {
  const [clients, setClients] = useState<ClientInfo[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    const leave = daemon.subscribe([{ channel: "Session", id: sessionId }]);
    const off = daemon.on("PresenceUpdate", (d) => d.session_id === sessionId && setClients(d.clients));
    daemon
      .requestAs("JoinSession", { session_id: sessionId, client_id: WINDOW_ID }, "Ok")
      .then(() => daemon.requestAs("GetPresence", { session_id: sessionId }, "SessionPresence"))
      .then((r) => live && setClients(r.clients))
      .catch((e) => live && setError(`Presence could not be read: ${errorText(e)}`));
    return () => {
      live = false;
      off();
      // the screen is gone: a refused leave has nowhere on it to be shown
      void daemon
        .requestAs("LeaveSession", { session_id: sessionId, client_id: WINDOW_ID }, "Ok")
        .catch((e) => console.warn(`LeaveSession: ${errorText(e)}`));
      leave();
    };
  }, [sessionId]);
  return (
    <section className="card" aria-labelledby="presence-head">
      <h3 id="presence-head">Connected to this session</h3>
      <ErrorText error={error} />
      {clients && (
        <ul className="card-list" id="presence-list">
          {clients.map((c) => (
            <li key={c.client_id} className="row">
              <span className="dot dot-signed-in" aria-hidden="true" />
              <span className="mono">{c.client_id}</span>
              {c.client_id === WINDOW_ID && <span className="badge badge-off">this window</span>}
              <span className="hint">since {new Date(c.joined_at).toLocaleString()}</span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

export default function PresenceScreen() {
  const sessionId = useApp((s) => s.sessionId);
  const selectSession = useApp((s) => s.selectSession);
  const projectId = useApp((s) => s.projectId);
  const sessions = useProjects((s) => s.sessions);
  const [chosen, setChosen] = useState(sessionId ?? "");
  // the sessions as they are now, not as the sidebar last read them
  useEffect(() => {
    void useProjects.getState().loadSessions(projectId);
  }, [projectId]);
  const id = chosen || sessionId || sessions[0]?.id || "";
  return (
    <section className="page presence">
      <h2>Presence</h2>
      {!sessions.length && !sessionId ? (
        <p className="hint">Pick a project with sessions in the sidebar: presence is per session.</p>
      ) : (
        <>
          <div className="row">
            <label htmlFor="presence-session" className="muted">
              Session
            </label>
            <select id="presence-session" value={id} onChange={(e) => setChosen(e.target.value)}>
              {sessions.map((s) => (
                <option key={s.id} value={s.id}>
                  {sessionTitle(s)}
                </option>
              ))}
              {sessionId && !sessions.some((s) => s.id === sessionId) && <option value={sessionId}>{sessionId}</option>}
            </select>
            <button type="button" onClick={() => selectSession(id)}>
              Open in the chat
            </button>
          </div>
          {id && <SessionPresence key={id} sessionId={id} />}
        </>
      )}
    </section>
  );
}
