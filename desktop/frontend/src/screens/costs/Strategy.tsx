// A project's model strategy as the daemon stores it for the clients (its
// mode, primary and fallback models; other members kept as they are), and
// the daemon-wide routing, read only.
import { useEffect, useMemo, useState } from "react";
import { DoneText, ErrorText, useAction } from "../../app/errors";
import { daemon } from "../../daemon";
import type { JsonValue } from "../../generated/protocol";
import { ProjectPicker, useProjectChoice } from "../common/ProjectPicker";
import { useDaemonData } from "../common/useDaemonData";
import { count, enumWords } from "../../app/words";

type Obj = { [key: string]: JsonValue };
const asObj = (v: JsonValue): Obj => (typeof v === "object" && v !== null && !Array.isArray(v) ? v : {});
const str = (v: JsonValue | undefined) => (typeof v === "string" ? v : "");

const MODES = ["default", "cost", "balanced", "quality", "speed"];

function ProjectStrategy({ projectId, models }: { projectId: string; models: string[] }) {
  const answer = useDaemonData({ kind: "GetModelStrategy", data: { project_id: projectId }, answer: "ModelStrategyResult" });
  const read = useMemo(() => (answer.data ? asObj(answer.data.strategy) : null), [answer.data]);
  // what was saved here since, or else what the daemon stores
  const [saved, setSaved] = useState<Obj | null>(null);
  const stored = saved ?? read;
  const [mode, setMode] = useState("default");
  const [primary, setPrimary] = useState("");
  const [fallback, setFallback] = useState("");
  const error = answer.error ? `The strategy could not be read: ${answer.error}` : null;
  const [note, setNote] = useState<string | null>(null);
  const action = useAction();
  // the fields start from what the daemon stores
  useEffect(() => {
    if (!read) return;
    setMode(str(read.mode) || "default");
    setPrimary(str(read.primary_model));
    setFallback(str(read.fallback_model));
  }, [read]);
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
      setSaved(strategy);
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
        <span className="hint">{rules ? `${count(rules, "rule")}, kept as stored` : "none"}</span>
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

// The routing every project follows ({mode, provider_order, rules}) in words.
export function routingWords(routing: JsonValue): string {
  if (!routing || typeof routing !== "object" || Array.isArray(routing)) return "The routing is in a form this window cannot read.";
  const mode = typeof routing.mode === "string" ? enumWords(routing.mode) : "not set";
  const order = Array.isArray(routing.provider_order) ? routing.provider_order.filter((p): p is string => typeof p === "string") : [];
  const rules = Array.isArray(routing.rules) ? routing.rules.length : 0;
  return `Mode ${mode}; providers tried in the order ${order.length ? order.join(", ") : "of the settings"}; ${rules === 0 ? "no rule of its own" : count(rules, "rule")}.`;
}

export function Strategy() {
  const choice = useProjectChoice();
  const routingAnswer = useDaemonData({ kind: "GetModelRouting", data: undefined, answer: "ModelRoutingResult" });
  const routing = routingAnswer.data ? JSON.stringify(routingAnswer.data.routing, null, 2) : null;
  const error = routingAnswer.error ? `The routing could not be read: ${routingAnswer.error}` : null;
  // the gateway's catalogue only fills the model suggestions
  const gateway = useDaemonData({ kind: "GetGatewayModels", data: undefined, answer: "GatewayModels" });
  const models = useMemo(() => gateway.data?.models.filter((m) => m.enabled).map((m) => m.model_id) ?? [], [gateway.data]);
  const modelsError = gateway.error ? `The gateway's models could not be listed for suggestions: ${gateway.error}` : null;
  const chosen = choice.project?.id ?? "";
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
        {routingAnswer.data && (
          <>
            <p id="routing-words">{routingWords(routingAnswer.data.routing)}</p>
            <details>
              <summary>Details</summary>
              <pre className="command" id="routing">
                {routing}
              </pre>
            </details>
          </>
        )}
      </section>
    </div>
  );
}
