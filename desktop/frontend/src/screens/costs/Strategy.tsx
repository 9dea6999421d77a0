// A project's model strategy as the daemon stores it for the clients (its
// mode, primary and fallback models; other members kept as they are), and
// the daemon-wide routing, read only.
import { useEffect, useState } from "react";
import { DoneText, ErrorText, errorText, useAction } from "../../app/errors";
import { daemon } from "../../daemon";
import type { JsonValue } from "../../generated/protocol";
import { ProjectPicker, useProjectChoice } from "../common/ProjectPicker";

type Obj = { [key: string]: JsonValue };
const asObj = (v: JsonValue): Obj => (typeof v === "object" && v !== null && !Array.isArray(v) ? v : {});
const str = (v: JsonValue | undefined) => (typeof v === "string" ? v : "");

const MODES = ["default", "cost", "balanced", "quality", "speed"];

function ProjectStrategy({ projectId, models }: { projectId: string; models: string[] }) {
  const [stored, setStored] = useState<Obj | null>(null);
  const [mode, setMode] = useState("default");
  const [primary, setPrimary] = useState("");
  const [fallback, setFallback] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const action = useAction();
  useEffect(() => {
    let live = true;
    setStored(null);
    daemon
      .requestAs("GetModelStrategy", { project_id: projectId }, "ModelStrategyResult")
      .then((r) => {
        if (!live) return;
        const s = asObj(r.strategy);
        setStored(s);
        setMode(str(s.mode) || "default");
        setPrimary(str(s.primary_model));
        setFallback(str(s.fallback_model));
        setError(null);
      })
      .catch((e) => live && setError(`The strategy could not be read: ${errorText(e)}`));
    return () => {
      live = false;
    };
  }, [projectId]);
  const save = () =>
    action.run(async () => {
      setNote(null);
      const strategy = {
        ...(stored ?? {}),
        project_id: projectId,
        mode,
        primary_model: primary.trim() || null,
        fallback_model: fallback.trim() || null,
      };
      const r = await daemon.requestAs("SetModelStrategy", { project_id: projectId, strategy }, "Ok");
      setStored(strategy);
      setNote(r.message);
    });
  const rules = Array.isArray(stored?.routing_rules) ? stored.routing_rules.length : 0;
  return (
    <form
      className="card"
      aria-labelledby="strategy-head"
      onSubmit={(e) => {
        e.preventDefault();
        void save();
      }}
    >
      <h3 id="strategy-head">The project's strategy</h3>
      <ErrorText error={error} />
      <datalist id="strategy-models">
        {models.map((m) => (
          <option key={m} value={m} />
        ))}
      </datalist>
      <div className="field-grid">
        <label htmlFor="strategy-mode">Mode</label>
        <select id="strategy-mode" value={mode} onChange={(e) => setMode(e.target.value)}>
          {[...new Set([...MODES, mode])].map((m) => (
            <option key={m} value={m}>
              {m}
            </option>
          ))}
        </select>
        <label htmlFor="strategy-primary">Primary model</label>
        <input
          id="strategy-primary"
          list="strategy-models"
          value={primary}
          onChange={(e) => setPrimary(e.target.value)}
          placeholder="the provider's model"
        />
        <label htmlFor="strategy-fallback">Fallback model</label>
        <input
          id="strategy-fallback"
          list="strategy-models"
          value={fallback}
          onChange={(e) => setFallback(e.target.value)}
          placeholder="none"
        />
        <span className="label">Routing rules</span>
        <span className="hint">{rules ? `${rules} rule${rules === 1 ? "" : "s"}, kept as stored` : "none"}</span>
      </div>
      <div className="row card-foot">
        <button type="submit" className="primary" disabled={action.busy || !stored}>
          Save strategy
        </button>
        <DoneText note={note} />
      </div>
      <ErrorText error={action.error} />
    </form>
  );
}

export function Strategy() {
  const choice = useProjectChoice();
  const [routing, setRouting] = useState<string | null>(null);
  const [models, setModels] = useState<string[]>([]);
  const [modelsError, setModelsError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const chosen = choice.project?.id ?? "";
  useEffect(() => {
    daemon
      .requestAs("GetModelRouting", undefined, "ModelRoutingResult")
      .then((r) => setRouting(JSON.stringify(r.routing, null, 2)))
      .catch((e) => setError(`The routing could not be read: ${errorText(e)}`));
    // the gateway's catalogue only fills the model suggestions
    daemon
      .requestAs("GetGatewayModels", undefined, "GatewayModels")
      .then((r) => setModels(r.models.filter((m) => m.enabled).map((m) => m.model_id)))
      .catch((e) => setModelsError(`The gateway's models could not be listed for suggestions: ${errorText(e)}`));
  }, []);
  return (
    <div>
      {choice.projects.length === 0 ? (
        <p className="hint">Add a project first: a strategy belongs to a project.</p>
      ) : (
        <>
          <ProjectPicker id="strategy-project" choice={choice} />
          {chosen && <ProjectStrategy key={chosen} projectId={chosen} models={models} />}
          {modelsError && <p className="hint">{modelsError}</p>}
        </>
      )}
      <section className="card" aria-labelledby="routing-head">
        <h3 id="routing-head">Routing of every project</h3>
        <ErrorText error={error} />
        {routing && (
          <pre className="command" id="routing">
            {routing}
          </pre>
        )}
      </section>
    </div>
  );
}
