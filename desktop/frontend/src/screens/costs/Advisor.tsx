// The project advisor: a model reads a summary of the project and answers
// a few suggestions; the last answer is kept by the daemon per project
// folder. Progress comes as AnalysisPhase events of the analysis' id.
import { useEffect, useState } from "react";
import { ErrorText, useAction } from "../../app/errors";
import { daemon } from "../../daemon";
import { ProjectPicker, useProjectChoice } from "../common/ProjectPicker";
import { useDaemonData } from "../common/useDaemonData";
import { parseSuggestions, type Suggestion } from "./advice";

function Suggestions({ items }: { items: Suggestion[] }) {
  if (!items.length) return <p className="hint">The advisor had no suggestion.</p>;
  return (
    <ul className="card-list suggestions">
      {items.map((s, i) => (
        <li key={s.id || i} className="card">
          <div className="section-head">
            <h4>{s.title}</h4>
            <span className="row">
              {s.category && <span className="badge badge-off">{s.category}</span>}
              {s.impact && <span className="badge badge-ok">impact {s.impact}</span>}
              {s.effort && <span className="badge badge-warn">effort {s.effort}</span>}
            </span>
          </div>
          <p>{s.description}</p>
          {s.rationale && <p className="hint">{s.rationale}</p>}
          {s.files.length > 0 && <p className="mono muted">{s.files.join(", ")}</p>}
        </li>
      ))}
    </ul>
  );
}

function ProjectAdvice({ path }: { path: string }) {
  // the stored analysis, until one runs here
  const stored = useDaemonData({ kind: "GetLastAnalysis", data: { project_path: path }, answer: "LastAnalysisResult" });
  const [fresh, setLast] = useState<{ at: string | null; items: Suggestion[] } | null>(null);
  const answer = stored.data;
  const last =
    fresh ?? (answer && answer.suggestions !== null ? { at: answer.analysed_at, items: parseSuggestions(answer.suggestions) } : null);
  const error = stored.error ? `The last analysis could not be read: ${stored.error}` : null;
  const [running, setRunning] = useState<string | null>(null);
  const [phase, setPhase] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const action = useAction();
  useEffect(() => {
    if (!running) return;
    const offPhase = daemon.on("AnalysisPhase", (d) => {
      if (d.analysis_id !== running) return;
      if (d.phase === "error") {
        setFailure(d.detail);
        setRunning(null);
      } else setPhase(d.detail);
    });
    const offDone = daemon.on("AnalysisComplete", (d) => {
      if (d.analysis_id !== running) return;
      setLast({ at: new Date().toISOString(), items: parseSuggestions(d.suggestions) });
      setRunning(null);
    });
    return () => {
      offPhase();
      offDone();
    };
  }, [running]);
  const start = () =>
    action.run(async () => {
      setFailure(null);
      setPhase(null);
      const r = await daemon.requestAs("AnalyseProject", { project_path: path, provider: null, model: null }, "ProjectAnalysisStarted");
      setRunning(r.analysis_id);
    });
  return (
    <div>
      <div className="row card-foot">
        <button type="button" className="primary" onClick={() => void start()} disabled={action.busy || running !== null}>
          {last ? "Analyse again" : "Analyse the project"}
        </button>
        {running && (
          <span role="status" className="hint">
            {phase ?? "Starting…"}
          </span>
        )}
      </div>
      <ErrorText error={action.error ?? error} />
      <ErrorText error={failure && `The analysis failed: ${failure}`} />
      {last && (
        <>
          <p className="hint">Last analysed {last.at ? new Date(last.at).toLocaleString() : "at an unknown time"}.</p>
          <Suggestions items={last.items} />
        </>
      )}
    </div>
  );
}

export function Advisor() {
  const choice = useProjectChoice();
  const project = choice.project;
  // the phases travel on the System channel
  useEffect(() => daemon.subscribe([{ channel: "System" }]), []);
  if (!project) return <p className="hint">Add a project first: the advisor reads a project's folder.</p>;
  return (
    <section className="card" aria-labelledby="advisor-head">
      <h3 id="advisor-head">Suggestions for a project</h3>
      <ProjectPicker id="advisor-project" choice={choice} />
      <ProjectAdvice key={project.path} path={project.path} />
    </section>
  );
}
