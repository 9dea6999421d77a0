// The learning path: the certification tracks the account keeps, each as
// a step with its state and score, and the tracks' modules in full.
import { AccountGate } from "../../account/AccountGate";
import { ErrorText } from "../../app/errors";
import { useDaemonData } from "../common/useDaemonData";
import "./learning.css";

export default function LearningPathScreen() {
  return (
    <AccountGate title="Learning path" what="The learning path (your steps and certifications)">
      <LearningPath />
    </AccountGate>
  );
}

function LearningPath() {
  const path = useDaemonData({ kind: "GetLearningPath", data: { user_id: null }, answer: "LearningPathResult" });
  const tracks = useDaemonData({ kind: "GetCertificationProgress", data: undefined, answer: "CertificationProgressResult" });
  return (
    <section className="page learning-page">
      <h2>Learning path</h2>
      <ErrorText error={path.error} />
      {path.data && !path.data.nodes.length && <p className="hint">No step on the path yet.</p>}
      <ol className="path" aria-label="Steps">
        {path.data?.nodes.map((n) => (
          <li key={n.id} className={`path-step ${n.status}`}>
            <span className="step-topic">{n.topic}</span>
            <span className="badge">{n.status.replace(/_/g, " ")}</span>
            {n.quiz_score != null && <span className="muted">score {Math.round(n.quiz_score)}</span>}
          </li>
        ))}
      </ol>
      <h3>Certifications</h3>
      <ErrorText error={tracks.error} />
      {tracks.data && !tracks.data.tracks.length && <p className="hint">No certification started.</p>}
      {tracks.data?.tracks.map((t) => {
        const done = t.modules.filter((m) => m.completed).length;
        return (
          <article key={t.id} className="card" aria-label={t.name}>
            <h4>{t.name}</h4>
            <p className="hint">{t.description}</p>
            <progress max={Math.max(1, t.modules.length)} value={done} aria-label={`${t.name}: ${done} of ${t.modules.length} modules`} />
            <ul className="modules">
              {t.modules.map((m) => (
                <li key={m.name}>
                  {m.completed ? "✓" : "○"} {m.name}
                </li>
              ))}
            </ul>
          </article>
        );
      })}
    </section>
  );
}
