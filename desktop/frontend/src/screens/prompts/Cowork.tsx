// Cowork pairing: a peer model put beside the selected chat session (or the
// project's own cowork session), and the peer's outputs, each accepted or
// rejected by the user.
import { useId, useState } from "react";
import { daemon } from "../../daemon";
import { DoneText, ErrorText, useAction } from "../../app/errors";
import { useDaemonData } from "../common/useDaemonData";
import { useApp } from "../../app/store";
import { useProjects } from "../../projects/store";
import { sessionTitle } from "../../projects/derive";
import type { CoworkOutput } from "../../generated/protocol";
import { NoProject } from "../common/NoProject";
import "./prompts.css";

export default function CoworkScreen() {
  const projectId = useApp((s) => s.projectId);
  const sessionId = useApp((s) => s.sessionId);
  if (!projectId) {
    return <NoProject screen="Cowork">Pick a project in the sidebar to pair a peer model with its chat.</NoProject>;
  }
  return <Pairing key={`${projectId}:${sessionId ?? ""}`} projectId={projectId} sessionId={sessionId} />;
}

function Pairing({ projectId, sessionId }: { projectId: string; sessionId: string | null }) {
  const [mode, setMode] = useState("review");
  const [prompt, setPrompt] = useState("");
  const [peer, setPeer] = useState("");
  const {
    data: answer,
    error: loadError,
    reload: load,
  } = useDaemonData({ kind: "GetCoworkOutputs", data: { project_id: projectId, session_id: sessionId }, answer: "CoworkOutputs" });
  const outputs = answer?.outputs;
  // sessions by their titles, as the sidebar names them
  const sessions = useProjects((s) => (s.sessionsOf === projectId ? s.sessions : []));
  const titleOf = (id: string) => {
    const found = sessions.find((s) => s.id === id);
    return found ? `“${sessionTitle(found)}”` : null;
  };
  const shownSession = answer?.session_id ? (titleOf(answer.session_id) ?? "the project's cowork session") : "";
  const [note, setNote] = useState("");
  const action = useAction();
  const id = useId();

  const start = () =>
    action.run(async () => {
      const r = await daemon.requestAs(
        "StartCowork",
        { project_id: projectId, mode, prompt, session_id: sessionId, peer_model: peer.trim() || null },
        "CoworkStarted",
      );
      setNote(
        `Paired ${titleOf(r.session_id) ?? "the project's cowork session"} with ${peer.trim() || "the peer model"}, in a session of its own`,
      );
      await load();
    });
  const decide = (o: CoworkOutput, accepted: boolean) =>
    action.run(async () => {
      await daemon.requestAs("SaveCoworkOutput", { session_id: o.session_id, output_id: o.id, accepted }, "CoworkOutputSaved");
      setNote(`${accepted ? "Accepted" : "Rejected"} the output of ${new Date(o.created_at).toLocaleString()}`);
      await load();
    });

  return (
    <section className="page">
      <h2>Cowork</h2>
      <p className="hint">
        {sessionId
          ? `Beside the session ${titleOf(sessionId) ?? "selected in the sidebar"}.`
          : "No session selected: the project's own cowork session."}
      </p>
      <form
        className="card"
        aria-label="Pair a peer model"
        onSubmit={(e) => {
          e.preventDefault();
          void start();
        }}
      >
        <div className="field-grid">
          <label htmlFor={`${id}-mode`}>Mode</label>
          <select id={`${id}-mode`} value={mode} onChange={(e) => setMode(e.target.value)}>
            <option value="review">review</option>
            <option value="pair">pair</option>
            <option value="second_opinion">second opinion</option>
          </select>
          <label htmlFor={`${id}-peer`}>Peer model</label>
          <input id={`${id}-peer`} value={peer} onChange={(e) => setPeer(e.target.value)} placeholder="auto" />
          <label htmlFor={`${id}-prompt`}>Brief</label>
          <textarea id={`${id}-prompt`} rows={3} value={prompt} onChange={(e) => setPrompt(e.target.value)} />
        </div>
        <button type="submit" className="primary" disabled={action.busy}>
          Pair
        </button>
      </form>
      <ErrorText error={action.error} />
      <DoneText note={note} />
      <h3>Outputs{shownSession ? ` of ${shownSession}` : ""}</h3>
      <ErrorText error={loadError && `The outputs could not be read: ${loadError}`} />
      {outputs?.length === 0 && <p className="hint">The peer has no output yet.</p>}
      <ul className="card-list" aria-label="Peer outputs">
        {outputs?.map((o) => (
          <li key={o.id} className="card">
            <div className="card-head">
              <span>
                <span className="hint">
                  {o.peer_model || o.role} · {new Date(o.created_at).toLocaleString()}
                </span>{" "}
                <span className="badge">{o.accepted === null ? "undecided" : o.accepted ? "accepted" : "rejected"}</span>
              </span>
              <div className="row">
                <button
                  type="button"
                  onClick={() => void decide(o, true)}
                  aria-label={`Accept the output of ${new Date(o.created_at).toLocaleString()}`}
                >
                  Accept
                </button>
                <button
                  type="button"
                  className="danger"
                  onClick={() => void decide(o, false)}
                  aria-label={`Reject the output of ${new Date(o.created_at).toLocaleString()}`}
                >
                  Reject
                </button>
              </div>
            </div>
            {o.content && <pre className="prompt-text">{o.content}</pre>}
          </li>
        ))}
      </ul>
    </section>
  );
}
