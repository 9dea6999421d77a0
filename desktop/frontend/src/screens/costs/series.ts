// The spend series of the costs screen, from the ledger's entries as the
// daemon exports them (ExportCosts in "json"): per UTC day split by model,
// per model and per project; and the budget lines of GetBudgetStatus.
import type { JsonValue } from "../../generated/protocol";

export interface CostEntry {
  timestamp: number; // Unix seconds
  provider: string;
  model: string;
  projectId: string;
  sessionId: string;
  inputTokens: number;
  outputTokens: number;
  costUsd: number;
}

type Obj = { [key: string]: JsonValue };
const isObj = (v: JsonValue | undefined): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const num = (v: JsonValue | undefined) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const str = (v: JsonValue | undefined) => (typeof v === "string" ? v : "");

// The export's text read into entries; an element that is no entry is
// skipped, text that is no JSON array is an error with the reader's words.
export function parseCostExport(data: string): CostEntry[] {
  const parsed = JSON.parse(data) as JsonValue;
  if (!Array.isArray(parsed)) throw new Error("the cost export is not a list of entries");
  const out: CostEntry[] = [];
  for (const e of parsed) {
    if (!isObj(e) || typeof e.timestamp !== "number") continue;
    out.push({
      timestamp: e.timestamp,
      provider: str(e.provider),
      model: str(e.model),
      projectId: str(e.project_id),
      sessionId: str(e.session_id),
      inputTokens: num(e.input_tokens),
      outputTokens: num(e.output_tokens),
      costUsd: num(e.cost_usd),
    });
  }
  return out;
}

export const dayOf = (unixSecs: number): string => new Date(unixSecs * 1000).toISOString().slice(0, 10);

export interface Slice {
  key: string;
  label: string;
  costUsd: number;
  tokens: number;
}

export interface DaySeries {
  days: string[]; // every UTC day from the first entry's to the last's, gaps included
  // one cost per day, the costliest model first, each with the name it is shown by
  models: { model: string; label: string; costs: number[] }[];
  totals: number[];
}

export interface SpendSeries {
  total: number;
  byDay: DaySeries;
  byModel: Slice[];
  byProject: Slice[];
}

function slices(entries: readonly CostEntry[], keyOf: (e: CostEntry) => string, labelOf: (key: string) => string): Slice[] {
  const m = new Map<string, Slice>();
  for (const e of entries) {
    const key = keyOf(e);
    const s = m.get(key) ?? { key, label: labelOf(key), costUsd: 0, tokens: 0 };
    s.costUsd += e.costUsd;
    s.tokens += e.inputTokens + e.outputTokens;
    m.set(key, s);
  }
  return [...m.values()].sort((a, b) => b.costUsd - a.costUsd || a.label.localeCompare(b.label));
}

const DAY_MS = 86_400_000;

function daySeries(entries: readonly CostEntry[], models: readonly Slice[]): DaySeries {
  if (!entries.length) return { days: [], models: [], totals: [] };
  const first = Math.min(...entries.map((e) => e.timestamp));
  const last = Math.max(...entries.map((e) => e.timestamp));
  const days: string[] = [];
  for (let t = Date.parse(dayOf(first)); t <= Date.parse(dayOf(last)); t += DAY_MS) days.push(new Date(t).toISOString().slice(0, 10));
  const index = new Map(days.map((d, i) => [d, i]));
  const rows = new Map(models.map((m) => [m.key, new Array<number>(days.length).fill(0)]));
  const totals = new Array<number>(days.length).fill(0);
  for (const e of entries) {
    const i = index.get(dayOf(e.timestamp))!;
    rows.get(e.model)![i]! += e.costUsd;
    totals[i]! += e.costUsd;
  }
  return { days, models: models.map((m) => ({ model: m.key, label: m.label, costs: rows.get(m.key)! })), totals };
}

// `projectName` names a project id (the registry's name, else the id).
export function spendSeries(entries: readonly CostEntry[], projectName: (id: string) => string): SpendSeries {
  const byModel = slices(
    entries,
    (e) => e.model,
    (m) => m || "(unknown model)",
  );
  const byProject = slices(
    entries,
    (e) => e.projectId,
    (id) => (id ? projectName(id) : "(no project)"),
  );
  return {
    total: entries.reduce((s, e) => s + e.costUsd, 0),
    byDay: daySeries(entries, byModel),
    byModel,
    byProject,
  };
}

export interface BudgetLine {
  type: string; // "monthly", "project" or "provider"
  budgetUsd: number | null;
  spentUsd: number | null;
  remainingUsd: number | null;
  fraction: number | null; // 1 is the whole budget
  exceeded: boolean;
  warning: boolean;
}

const maybe = (v: JsonValue | undefined) => (typeof v === "number" ? v : null);

export function parseBudgetLines(statuses: JsonValue): BudgetLine[] {
  if (!Array.isArray(statuses)) return [];
  return statuses.filter(isObj).map((s) => ({
    type: str(s.budget_type),
    budgetUsd: maybe(s.budget_usd),
    spentUsd: maybe(s.spent_usd),
    remainingUsd: maybe(s.remaining_usd),
    fraction: maybe(s.percentage),
    exceeded: s.exceeded === true,
    warning: s.warning === true,
  }));
}

export function budgetState(line: BudgetLine): "exceeded" | "warning" | "ok" {
  return line.exceeded ? "exceeded" : line.warning ? "warning" : "ok";
}

// US dollars as the screen writes them: cents, or four places below one cent.
export function usd(v: number | null): string {
  if (v === null) return "—";
  const a = Math.abs(v);
  return `${v < 0 ? "-" : ""}$${a > 0 && a < 0.01 ? a.toFixed(4) : a.toFixed(2)}`;
}

// The labels of a money axis: as usd() writes them where that tells every
// step apart, else with as many places as the steps need ($0.00005 and
// $0.0001 are not both "$0.0001").
export function axisUsd(values: readonly number[]): string[] {
  const plain = values.map((v) => usd(v));
  if (new Set(plain).size === plain.length) return plain;
  for (let places = 2; places <= 8; places++) {
    const labels = values.map((v) => (v === 0 ? "$0" : `${v < 0 ? "-" : ""}$${Math.abs(v).toFixed(places)}`));
    if (new Set(labels).size === labels.length) return labels;
  }
  return values.map((v) => `${v < 0 ? "-" : ""}$${Math.abs(v).toPrecision(3)}`);
}

// NAME=amount lines as a map of budgets; a bad line is refused with its number.
export function parseAmounts(text: string): Record<string, number> {
  const out: Record<string, number> = {};
  text.split("\n").forEach((raw, i) => {
    const line = raw.trim();
    if (!line) return;
    const at = line.indexOf("=");
    const amount = Number(line.slice(at + 1).trim());
    if (at <= 0 || !line.slice(at + 1).trim() || !Number.isFinite(amount)) throw new Error(`Line ${i + 1} is not name=amount.`);
    out[line.slice(0, at).trim()] = amount;
  });
  return out;
}
