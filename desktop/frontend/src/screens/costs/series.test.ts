import { describe, expect, it } from "vitest";
import { axisUsd, budgetState, parseAmounts, parseBudgetLines, parseCostExport, spendSeries, usd, type CostEntry } from "./series";

const DAY = 86_400;
const T0 = Date.parse("2025-03-01T10:00:00Z") / 1000;

function entry(dayOffset: number, model: string, projectId: string, costUsd: number): object {
  return {
    id: `e${dayOffset}${model}`,
    timestamp: T0 + dayOffset * DAY,
    provider: "anthropic",
    model,
    project_id: projectId,
    session_id: "s",
    agent_id: null,
    agent_role: null,
    input_tokens: 100,
    output_tokens: 50,
    cached_tokens: 7,
    cost_usd: costUsd,
    compute_minutes: 0,
  };
}

const names: Record<string, string> = { p1: "Shop" };
const name = (id: string) => names[id] ?? id;

describe("spendSeries", () => {
  // the export lists entries in ledger order, which need not be by time
  const entries: CostEntry[] = parseCostExport(
    JSON.stringify([
      entry(3, "claude-opus-4", "p1", 2),
      entry(0, "claude-sonnet-4", "p1", 0.5),
      entry(0, "claude-opus-4", "p2", 1),
      entry(3, "claude-sonnet-4", "", 0.25),
    ]),
  );

  it("spreads the spend over every day from the first to the last, gaps as zero, split by model", () => {
    const s = spendSeries(entries, name);
    expect(s.byDay.days).toEqual(["2025-03-01", "2025-03-02", "2025-03-03", "2025-03-04"]);
    expect(s.byDay.models).toEqual([
      { model: "claude-opus-4", label: "claude-opus-4", costs: [1, 0, 0, 2] },
      { model: "claude-sonnet-4", label: "claude-sonnet-4", costs: [0.5, 0, 0, 0.25] },
    ]);
    expect(s.byDay.totals).toEqual([1.5, 0, 0, 2.25]);
    expect(s.total).toBe(3.75);
  });

  it("sums by model and by project, costliest first, named from the registry", () => {
    const s = spendSeries(entries, name);
    expect(s.byModel.map((m) => [m.label, m.costUsd, m.tokens])).toEqual([
      ["claude-opus-4", 3, 300],
      ["claude-sonnet-4", 0.75, 300],
    ]);
    expect(s.byProject.map((p) => [p.label, p.costUsd])).toEqual([
      ["Shop", 2.5],
      ["p2", 1],
      ["(no project)", 0.25],
    ]);
  });

  it("gives empty series for an empty ledger and refuses an export that is no list", () => {
    expect(spendSeries(parseCostExport("[]"), name)).toEqual({
      total: 0,
      byDay: { days: [], models: [], totals: [] },
      byModel: [],
      byProject: [],
    });
    expect(() => parseCostExport('{"a":1}')).toThrow(/not a list/);
    expect(() => parseCostExport("[1,")).toThrow();
  });
});

describe("budget lines", () => {
  it("reads the daemon's lines with their state; a number that is not finite comes as null", () => {
    const lines = parseBudgetLines([
      { budget_type: "monthly", budget_usd: 1, spent_usd: 3.75, remaining_usd: -2.75, percentage: 3.75, exceeded: true, warning: false },
      { budget_type: "project", budget_usd: 10, spent_usd: 8.5, remaining_usd: 1.5, percentage: 0.85, exceeded: false, warning: true },
      { budget_type: "provider", budget_usd: 0, spent_usd: 0, remaining_usd: 0, percentage: null, exceeded: false, warning: false },
    ]);
    expect(lines.map(budgetState)).toEqual(["exceeded", "warning", "ok"]);
    expect(lines[2]!.fraction).toBeNull();
    expect(parseBudgetLines(null)).toEqual([]);
  });

  it.each([
    [12.345, "$12.35"],
    [0.0042, "$0.0042"],
    [0, "$0.00"],
    [-2.75, "-$2.75"],
    [null, "—"],
  ])("writes %s as %s", (v, text) => expect(usd(v)).toBe(text));
});

describe("parseAmounts", () => {
  it("reads name=amount lines and refuses a bad one by its number", () => {
    expect(parseAmounts("anthropic = 50\n\n openai=2.5 ")).toEqual({ anthropic: 50, openai: 2.5 });
    expect(() => parseAmounts("anthropic=50\nopenai=")).toThrow("Line 2 is not name=amount.");
    expect(() => parseAmounts("=5")).toThrow("Line 1");
    expect(() => parseAmounts("x=ten")).toThrow("Line 1");
  });
});

describe("the chart's words", () => {
  it("names a model the ledger left unnamed in the daily chart's legend as in the table", () => {
    const s = spendSeries(parseCostExport(JSON.stringify([entry(0, "", "p1", 0.5), entry(0, "claude-sonnet-4", "p1", 1)])), name);
    expect(s.byDay.models.map((m) => m.label)).toEqual(["claude-sonnet-4", "(unknown model)"]);
    expect(s.byModel.map((m) => m.label)).toEqual(["claude-sonnet-4", "(unknown model)"]);
  });

  it.each([
    ["steps below a cent", [0, 0.00005, 0.0001, 0.00015], ["$0", "$0.00005", "$0.00010", "$0.00015"]],
    ["steps of cents", [0, 0.5, 1, 1.5], ["$0.00", "$0.50", "$1.00", "$1.50"]],
    ["steps of tenths of a cent", [0, 0.002, 0.004], ["$0.00", "$0.0020", "$0.0040"]],
  ])("an axis of %s tells every step apart", (_, values, labels) => {
    expect(axisUsd(values)).toEqual(labels);
    expect(new Set(axisUsd(values)).size).toBe(values.length);
  });
});
