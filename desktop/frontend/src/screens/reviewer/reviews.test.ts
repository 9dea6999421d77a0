import { describe, expect, it } from "vitest";
import { applyReviewerEvent, keptChoice, progressText, type Reviews } from "./reviews";

const finding = (id: string, severity: string, file = "a.c", line = 1) => ({
  id,
  file_path: file,
  line_start: line,
  line_end: line,
  severity,
  rule_id: null,
  title: `T ${id}`,
  body_md: "b",
  suggested_edit: null,
});

const run = (events: [string, unknown][]): Reviews => events.reduce<Reviews>((r, [name, p]) => applyReviewerEvent(r, name, p), {});

describe("applyReviewerEvent", () => {
  it("keeps a finding heard twice once and orders the gravest first", () => {
    const r = run([
      ["reviewer:progress", { review_id: "r", phase: "llm", files_done: 0, total_files: 2 }],
      ["reviewer:finding", { review_id: "r", finding: finding("n", "nit") }],
      ["reviewer:finding", { review_id: "r", finding: finding("w", "warning", "b.c") }],
      ["reviewer:finding", { review_id: "r", finding: finding("c", "critical", "z.c") }],
      ["reviewer:finding", { review_id: "r", finding: { ...finding("n", "nit"), title: "again" } }],
    ])["r"]!;
    expect(r.findings.map((f) => f.id)).toEqual(["c", "w", "n"]);
    expect(r.findings[2]!.title).toBe("again");
    expect(progressText(r)).toBe("Reviewing (0/2 files)");
  });

  it("does not reopen an ended review on a late progress event", () => {
    const stats = { total_findings: 1, critical: 1, warnings: 0, nits: 0, overflow_count: 0 };
    const done = run([
      ["reviewer:complete", { review_id: "r", stats }],
      ["reviewer:progress", { review_id: "r", phase: "llm", files_done: 0, total_files: 1 }],
    ]);
    expect(done["r"]!.state).toBe("done");
    expect(done["r"]!.stats).toEqual(stats);
    const failed = run([
      ["reviewer:error", { review_id: "r", message: "GitHub said no" }],
      ["reviewer:progress", { review_id: "r", phase: "fetch" }],
    ]);
    expect(failed["r"]!.state).toBe("failed");
    expect(failed["r"]!.error).toBe("GitHub said no");
  });

  it("ignores what is not a reviewer event of the known shape", () => {
    const start = run([["reviewer:finding", { review_id: "r", finding: finding("a", "nit") }]]);
    for (const [name, p] of [
      ["reviewer:finding", { review_id: "r", finding: { id: 3 } }],
      ["reviewer:finding", null],
      ["reviewer:progress", { phase: "llm" }],
      ["other", { review_id: "r" }],
      ["reviewer:complete", { review_id: "r" }],
    ] as const)
      expect(applyReviewerEvent(start, name, p)).toBe(start);
  });

  it("keeps apart the reviews of different ids", () => {
    const r = run([
      ["reviewer:finding", { review_id: "a", finding: finding("x", "nit") }],
      ["reviewer:error", { review_id: "b", message: "m" }],
    ]);
    expect(r["a"]!.state).toBe("running");
    expect(r["a"]!.findings).toHaveLength(1);
    expect(r["b"]!.findings).toHaveLength(0);
  });
});

describe("keptChoice", () => {
  it("drops chosen ids that are no longer findings", () => {
    expect([...keptChoice(new Set(["a", "gone"]), [finding("a", "nit"), finding("b", "nit")])]).toEqual(["a"]);
  });
});
