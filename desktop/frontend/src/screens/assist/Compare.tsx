// Several models answering one prompt side by side. The daemon hands out the
// comparison's id and runs no model itself, so each model is asked here as
// one quick question of its own, all at once; each column fills when its
// model answers (or shows why it did not), with the time it took.
import { useEffect, useId, useRef, useState } from "react";
import { daemon } from "../../daemon";
import { ErrorText, errorText, useAction } from "../../app/errors";
import { useApp } from "../../app/store";
import { AnswerMarkdown } from "../chat/AnswerMarkdown";
import { PlayAnswer } from "../speech/PlayAnswer";
import type { GatewayModelInfo } from "../../generated/protocol";
import { askQuickly, type QuickAnswer } from "./quick";
import "../bots/page.css";
import "./assist.css";

interface Pick {
  key: number;
  provider: string;
  model: string;
}
type Column = { pick: Pick; answer?: QuickAnswer; error?: string };

// Until the gateway's catalogue is read, and when it lists nothing: empty
// model fields, which ask the daemon's default model.
const FIRST: Pick[] = [
  { key: 1, provider: "anthropic", model: "" },
  { key: 2, provider: "anthropic", model: "" },
];

// The first two models the gateway lists, each with its own provider.
function listedPicks(models: GatewayModelInfo[]): Pick[] | null {
  const usable = models.filter((m) => (m.model_id || m.id) && m.provider);
  if (!usable.length) return null;
  return [usable[0]!, usable[1] ?? usable[0]!].map((m, i) => ({ key: i + 1, provider: m.provider, model: m.model_id || m.id }));
}

export default function CompareScreen() {
  const sessionId = useApp((s) => s.sessionId);
  const [prompt, setPrompt] = useState("");
  const [picks, setPicks] = useState<Pick[]>(FIRST);
  const [columns, setColumns] = useState<Column[]>([]);
  const [comparison, setComparison] = useState("");
  const next = useRef(3);
  const action = useAction();
  const id = useId();
  const [catalogue, setCatalogue] = useState<string | null>(null);
  // the defaults are models the gateway lists, as long as nobody typed one
  const touched = useRef(false);
  useEffect(() => {
    let live = true;
    daemon
      .requestAs("GetGatewayModels", undefined, "GatewayModels")
      .then((r) => {
        if (!live) return;
        const listed = listedPicks(r.models);
        if (listed && !touched.current) setPicks(listed);
        setCatalogue(listed ? null : "The gateway lists no model: an empty model field asks the daemon's default model.");
      })
      .catch(
        (e) =>
          live &&
          setCatalogue(`The gateway's models could not be read (${errorText(e)}): an empty model field asks the daemon's default model.`),
      );
    return () => {
      live = false;
    };
  }, []);

  const change = (key: number, part: Partial<Pick>) => {
    touched.current = true;
    setPicks((ps) => ps.map((p) => (p.key === key ? { ...p, ...part } : p)));
  };
  const compare = () =>
    action.run(async () => {
      const chosen = picks.filter((p) => p.provider.trim());
      const r = await daemon.requestAs(
        "CompareModels",
        { session_id: sessionId ?? "", prompt, models: chosen.map((p) => ({ provider: p.provider.trim(), model: p.model.trim() })) },
        "Data",
      );
      const started = String((r.data as { comparison_id?: unknown } | null)?.comparison_id ?? "");
      setComparison(started);
      setColumns(chosen.map((pick) => ({ pick })));
      // a column is written only while its comparison is the one shown
      const fill = (pick: Pick, part: Partial<Column>) =>
        setColumns((cs) => cs.map((c) => (c.pick.key === pick.key ? { ...c, ...part } : c)));
      await Promise.all(
        chosen.map((pick) =>
          askQuickly(daemon, { prompt, model: pick.model, provider: pick.provider }).then(
            (answer) => fill(pick, { answer }),
            (e) => fill(pick, { error: errorText(e) }),
          ),
        ),
      );
    });

  return (
    <section className="page assist-page">
      <h2>Compare models</h2>
      <form
        className="card"
        aria-label="Compare models"
        onSubmit={(e) => {
          e.preventDefault();
          void compare();
        }}
      >
        <label htmlFor={`${id}-prompt`}>Prompt</label>
        <textarea id={`${id}-prompt`} rows={3} value={prompt} onChange={(e) => setPrompt(e.target.value)} />
        <fieldset className="compare-picks">
          <legend>Models</legend>
          {picks.map((p, i) => (
            <div className="row" key={p.key}>
              <input aria-label={`Provider ${i + 1}`} value={p.provider} onChange={(e) => change(p.key, { provider: e.target.value })} />
              <input
                aria-label={`Model ${i + 1}`}
                value={p.model}
                placeholder="the daemon's default model"
                onChange={(e) => change(p.key, { model: e.target.value })}
              />
              <button
                type="button"
                aria-label={`Remove model ${i + 1}`}
                disabled={picks.length <= 1}
                onClick={() => setPicks((ps) => ps.filter((x) => x.key !== p.key))}
              >
                ✕
              </button>
            </div>
          ))}
          {catalogue && <p className="hint">{catalogue}</p>}
          <button
            type="button"
            onClick={() => setPicks((ps) => [...ps, { key: next.current++, provider: ps[0]?.provider ?? "anthropic", model: "" }])}
          >
            Add a model
          </button>
        </fieldset>
        <div className="row">
          <button type="submit" className="primary" disabled={action.busy || !prompt.trim()}>
            {action.busy ? "Comparing…" : "Compare"}
          </button>
          {comparison && (
            <span className="muted" data-comparison={comparison}>
              {columns.length === 1 ? "asked 1 model" : `asked ${columns.length} models`}
            </span>
          )}
        </div>
        <ErrorText error={action.error} />
      </form>
      {columns.length > 0 && (
        <div className="compare-columns" role="list" aria-label="Answers by model">
          {columns.map((c) => (
            <article
              className="card compare-column"
              role="listitem"
              key={c.pick.key}
              aria-label={`${c.pick.provider} ${c.pick.model || "default model"}`}
            >
              <h3>
                {c.pick.model || "default model"} <span className="muted">{c.pick.provider}</span>
              </h3>
              {!c.answer && !c.error && <p className="status">waiting for the answer…</p>}
              <ErrorText error={c.error} />
              {c.answer && (
                <>
                  <AnswerMarkdown text={c.answer.response || "(no text)"} />
                  <div className="row quick-meta">
                    <span className="muted">
                      {c.answer.model} · {c.answer.latencyMs} ms
                    </span>
                    {c.answer.response && <PlayAnswer text={c.answer.response} />}
                  </div>
                </>
              )}
            </article>
          ))}
        </div>
      )}
    </section>
  );
}
