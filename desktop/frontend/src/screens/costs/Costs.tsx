// Costs: the spend of a period by day, model and project (charts and
// tables from the ledger's export), the budgets with their state and a new
// budget, exports, each project's model strategy and the project advisor's
// suggestions.
import { useCallback, useEffect, useMemo, useState } from "react";
import { Tabs } from "../../app/Tabs";
import { DoneText, ErrorText, errorText, useAction } from "../../app/errors";
import { daemon, newestRead } from "../../daemon";
import { useProjects } from "../../projects/store";
import { Advisor } from "./Advisor";
import { SpendBy, SpendByDay } from "./Charts";
import { Strategy } from "./Strategy";
import { budgetState, parseAmounts, parseBudgetLines, parseCostExport, spendSeries, usd, type BudgetLine } from "./series";
import { useDaemonData } from "../common/useDaemonData";
import { create } from "zustand";
import "./costs.css";

const RANGES = [
  { id: "last_7_days", label: "Last 7 days" },
  { id: "last_30_days", label: "Last 30 days" },
  { id: "last_90_days", label: "Last 90 days" },
  { id: "all", label: "Everything" },
] as const;

// The budget lines, shared by the banner and the Budgets tab: read again
// after a new budget and on every BudgetAlert.
interface BudgetState {
  lines: BudgetLine[];
  // whether the daemon has answered once: until then no line is known
  loaded: boolean;
  error: string | null;
  load: () => Promise<void>;
}
const budgetReads = newestRead();
const useBudgets = create<BudgetState>((set) => ({
  lines: [],
  loaded: false,
  error: null,
  load: async () => {
    const current = budgetReads();
    try {
      const r = await daemon.requestAs("GetBudgetStatus", undefined, "BudgetStatusResult");
      if (current()) set({ lines: parseBudgetLines(r.statuses), loaded: true, error: null });
    } catch (e) {
      if (current()) set({ error: `The budgets could not be read: ${errorText(e)}` });
    }
  },
}));

const LINE_NAMES: Record<string, string> = { monthly: "This month", project: "Project budget", provider: "Provider budget" };

function BudgetBanner() {
  const lines = useBudgets((s) => s.lines);
  const reached = lines.filter((l) => l.exceeded);
  const near = lines.filter((l) => !l.exceeded && l.warning);
  if (!reached.length && !near.length) return null;
  return (
    <div className={`notice budget-banner ${reached.length ? "reached" : ""}`} role="alert" id="budget-banner">
      {reached.length > 0 && (
        <strong>
          Budget reached: {reached.map((l) => `${LINE_NAMES[l.type] ?? l.type} ${usd(l.spentUsd)} of ${usd(l.budgetUsd)}`).join("; ")}.
        </strong>
      )}{" "}
      {near.length > 0 && (
        <span>Close to the budget: {near.map((l) => `${LINE_NAMES[l.type] ?? l.type} ${pct(l.fraction)}`).join("; ")}.</span>
      )}
    </div>
  );
}

const pct = (f: number | null) => (f === null ? "—" : `${Math.round(f * 100)}%`);

function useCostReport(range: string) {
  // a turn's new cost reaches the ledger: read the report again
  const report = useDaemonData(
    {
      key: range,
      ask: () =>
        Promise.all([
          daemon.requestAs("ExportCosts", { format: "json", time_range: range }, "CostExportResult"),
          daemon.requestAs("GetCostSummary", { time_range: range }, "CostSummaryResult"),
        ]),
    },
    { reloadOn: ["CostUpdated"], keepPrevious: true },
  );
  const entries = useMemo(() => (report.data ? parseCostExport(report.data[0].data) : null), [report.data]);
  const summary = useMemo(() => {
    if (!report.data) return null;
    const s = report.data[1].summary;
    return typeof s === "object" && s !== null && !Array.isArray(s) ? s : {};
  }, [report.data]);
  const error = report.error ? `The cost report could not be read: ${report.error}` : null;
  return { entries, summary, error };
}

function Spend() {
  const [range, setRange] = useState<string>("last_30_days");
  const { entries, summary, error } = useCostReport(range);
  const projects = useProjects((s) => s.projects);
  const series = useMemo(() => {
    if (!entries) return null;
    // a chat turn's cost names its project by folder, other costs by id
    const names = new Map(projects.flatMap((p) => [[p.id, p.name] as const, [p.path, p.name] as const]));
    return spendSeries(entries, (id) => names.get(id) ?? id);
  }, [entries, projects]);
  const n = (k: string) => (summary && typeof summary[k] === "number" ? (summary[k] as number) : 0);
  return (
    <div>
      <div className="row costs-bar">
        <label htmlFor="cost-range">Period</label>
        <select id="cost-range" value={range} onChange={(e) => setRange(e.target.value)}>
          {RANGES.map((r) => (
            <option key={r.id} value={r.id}>
              {r.label}
            </option>
          ))}
        </select>
        <Exports range={range} />
      </div>
      <ErrorText error={error} />
      {summary && (
        <dl className="figures" aria-label="Totals of the period">
          <div>
            <dt>Spend</dt>
            <dd id="cost-total">{usd(n("total_cost_usd"))}</dd>
          </div>
          <div>
            <dt>Input tokens</dt>
            <dd>{n("total_input_tokens").toLocaleString()}</dd>
          </div>
          <div>
            <dt>Output tokens</dt>
            <dd>{n("total_output_tokens").toLocaleString()}</dd>
          </div>
          <div>
            <dt>Cached tokens</dt>
            <dd>{n("total_cached_tokens").toLocaleString()}</dd>
          </div>
          <div>
            <dt>Priced calls</dt>
            <dd>{n("entry_count").toLocaleString()}</dd>
          </div>
        </dl>
      )}
      {series && series.byDay.days.length === 0 && <p className="hint">Nothing was spent in this period.</p>}
      {series && series.byDay.days.length > 0 && (
        <>
          <section className="card">
            <SpendByDay series={series.byDay} />
          </section>
          <div className="chart-pair">
            <section className="card">
              <SpendBy id="by-model" title="Spend by model" slices={series.byModel} />
            </section>
            <section className="card">
              <SpendBy id="by-project" title="Spend by project" slices={series.byProject} />
            </section>
          </div>
        </>
      )}
    </div>
  );
}

// The ledger of the period as a file: the daemon writes the text, the page
// offers it for saving.
function Exports({ range }: { range: string }) {
  const action = useAction();
  const [file, setFile] = useState<{ url: string; name: string } | null>(null);
  useEffect(() => () => void (file && URL.revokeObjectURL(file.url)), [file]);
  const make = (format: "csv" | "json") =>
    action.run(async () => {
      const r = await daemon.requestAs("ExportCosts", { format, time_range: range }, "CostExportResult");
      const blob = new Blob([r.data], { type: format === "csv" ? "text/csv" : "application/json" });
      const name = `costs-${range}.${format}`;
      setFile({ url: URL.createObjectURL(blob), name });
    });
  return (
    <span className="row exports">
      <button type="button" onClick={() => void make("csv")} disabled={action.busy}>
        Export CSV
      </button>
      <button type="button" onClick={() => void make("json")} disabled={action.busy}>
        Export JSON
      </button>
      {file && (
        <a href={file.url} download={file.name} id="export-link">
          Save {file.name}
        </a>
      )}
      <ErrorText error={action.error} />
    </span>
  );
}

function amount(text: string, what: string): number | null {
  if (!text.trim()) return null;
  const v = Number(text);
  if (!Number.isFinite(v)) throw new Error(`${what} is not a number.`);
  return v;
}

function Budgets() {
  const { lines, loaded, error, load } = useBudgets();
  const projects = useProjects((s) => s.projects);
  const [monthly, setMonthly] = useState("");
  const [session, setSession] = useState("");
  const [threshold, setThreshold] = useState("80");
  const [perProject, setPerProject] = useState<Record<string, string>>({});
  const [providers, setProviders] = useState("");
  const [note, setNote] = useState<string | null>(null);
  const action = useAction();
  const save = () =>
    action.run(async () => {
      setNote(null);
      const project_budgets: Record<string, number> = {};
      for (const p of projects) {
        const v = amount(perProject[p.id] ?? "", `The budget of ${p.name}`);
        if (v !== null) project_budgets[p.id] = v;
      }
      const warn = amount(threshold, "The warning threshold");
      const config = {
        monthly_budget_usd: amount(monthly, "The monthly budget"),
        session_budget_usd: amount(session, "The session budget"),
        project_budgets,
        provider_budgets: parseAmounts(providers),
        warning_threshold: warn === null ? 0.8 : warn / 100,
      };
      const r = await daemon.requestAs("SetBudgetConfig", { config: JSON.stringify(config) }, "Ok");
      setNote(r.message);
      await load();
    });
  return (
    <div>
      <ErrorText error={error} />
      <section className="card" aria-labelledby="budget-lines">
        <h3 id="budget-lines">Budgets now</h3>
        {lines.length === 0 ? (
          loaded && <p className="hint">No budget is set.</p>
        ) : (
          <ul className="budget-lines">
            {lines.map((l, i) => {
              const state = budgetState(l);
              return (
                <li key={i} className={`budget-line ${state}`} data-state={state}>
                  <div className="section-head">
                    <span>{LINE_NAMES[l.type] ?? l.type}</span>
                    <span className={`badge ${state === "exceeded" ? "badge-bad" : state === "warning" ? "badge-warn" : "badge-ok"}`}>
                      {state === "exceeded" ? "reached" : state === "warning" ? "close" : "within"}
                    </span>
                  </div>
                  <meter
                    min={0}
                    max={1}
                    low={0.8}
                    high={0.99}
                    optimum={0}
                    value={Math.min(1, Math.max(0, l.fraction ?? 0))}
                    aria-label={`${LINE_NAMES[l.type] ?? l.type}: ${pct(l.fraction)} used`}
                  />
                  <span className="hint">
                    {usd(l.spentUsd)} of {usd(l.budgetUsd)} spent ({pct(l.fraction)}), {usd(l.remainingUsd)} left
                  </span>
                </li>
              );
            })}
          </ul>
        )}
      </section>
      <form
        className="card"
        aria-labelledby="budget-form"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <h3 id="budget-form">Set the budgets</h3>
        <p className="hint">Saving replaces every budget with these; an empty field sets none.</p>
        <div className="field-grid">
          <label htmlFor="budget-monthly">Monthly (USD)</label>
          <input id="budget-monthly" inputMode="decimal" value={monthly} onChange={(e) => setMonthly(e.target.value)} />
          <label htmlFor="budget-session">Per session (USD)</label>
          <input id="budget-session" inputMode="decimal" value={session} onChange={(e) => setSession(e.target.value)} />
          <label htmlFor="budget-threshold">Warn at (%)</label>
          <input id="budget-threshold" inputMode="decimal" value={threshold} onChange={(e) => setThreshold(e.target.value)} />
          {projects.map((p) => (
            <ProjectBudget
              key={p.id}
              id={p.id}
              name={p.name}
              value={perProject[p.id] ?? ""}
              set={(v) => setPerProject((m) => ({ ...m, [p.id]: v }))}
            />
          ))}
          <label htmlFor="budget-providers">Per provider</label>
          <textarea
            id="budget-providers"
            rows={2}
            placeholder={"anthropic=50\nopenai=20"}
            value={providers}
            onChange={(e) => setProviders(e.target.value)}
          />
        </div>
        <div className="row card-foot">
          <button type="submit" className="primary" disabled={action.busy}>
            Save budgets
          </button>
          <DoneText note={note} />
        </div>
        <ErrorText error={action.error} />
      </form>
    </div>
  );
}

function ProjectBudget({ id, name, value, set }: { id: string; name: string; value: string; set: (v: string) => void }) {
  return (
    <>
      <label htmlFor={`budget-project-${id}`}>{name} (USD)</label>
      <input id={`budget-project-${id}`} inputMode="decimal" value={value} onChange={(e) => set(e.target.value)} />
    </>
  );
}

const TABS = [
  { id: "spend", label: "Spend", panel: Spend },
  { id: "budgets", label: "Budgets", panel: Budgets },
  { id: "strategy", label: "Model strategy", panel: Strategy },
  { id: "advisor", label: "Advisor", panel: Advisor },
] as const;

export default function CostsScreen() {
  const load = useBudgets((s) => s.load);
  const refresh = useCallback(() => void load(), [load]);
  useEffect(() => {
    refresh();
    void useProjects.getState().loadProjects();
    const leave = daemon.subscribe([{ channel: "System" }]);
    const offCost = daemon.on("CostUpdated", refresh);
    return () => {
      offCost();
      leave();
    };
  }, [refresh]);
  return (
    <section className="page costs">
      <h2>Costs</h2>
      <BudgetBanner />
      <Tabs label="Costs" tabs={TABS} />
    </section>
  );
}
