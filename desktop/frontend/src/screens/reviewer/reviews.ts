// The reviews this window has heard of, built from the program's reviewer
// events. Events are kept by review id (the first ones can arrive before
// run's answer names the review) and applied idempotently: a finding heard
// twice is one finding, and a late progress event does not reopen a review
// that has ended.
import { count } from "../../app/words";

export interface SuggestedEdit {
  replacement: string;
  line_range: [number, number];
}

export interface Finding {
  id: string;
  file_path: string;
  line_start: number;
  line_end: number;
  severity: string;
  rule_id: string | null;
  title: string;
  body_md: string;
  suggested_edit: SuggestedEdit | null;
}

export interface ReviewStats {
  total_findings: number;
  critical: number;
  warnings: number;
  nits: number;
  overflow_count: number;
}

export type ReviewState = "running" | "done" | "failed";

export interface Review {
  id: string;
  state: ReviewState;
  phase: string;
  filesDone: number;
  totalFiles: number;
  findings: Finding[];
  stats: ReviewStats | null;
  error: string | null;
}

export type Reviews = Readonly<Record<string, Review>>;

const SEVERITY_ORDER: Record<string, number> = { critical: 0, warning: 1, nit: 2 };

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null;
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

function emptyReview(id: string): Review {
  return { id, state: "running", phase: "", filesDone: 0, totalFiles: 0, findings: [], stats: null, error: null };
}

function asFinding(v: unknown): Finding | null {
  if (!isObject(v) || typeof v.id !== "string" || typeof v.title !== "string") return null;
  const edit =
    isObject(v.suggested_edit) && typeof v.suggested_edit.replacement === "string" && Array.isArray(v.suggested_edit.line_range)
      ? {
          replacement: v.suggested_edit.replacement,
          line_range: [num(v.suggested_edit.line_range[0]), num(v.suggested_edit.line_range[1])] as [number, number],
        }
      : null;
  return {
    id: v.id,
    file_path: typeof v.file_path === "string" ? v.file_path : "",
    line_start: num(v.line_start),
    line_end: num(v.line_end),
    severity: typeof v.severity === "string" ? v.severity : "",
    rule_id: typeof v.rule_id === "string" ? v.rule_id : null,
    title: v.title,
    body_md: typeof v.body_md === "string" ? v.body_md : "",
    suggested_edit: edit,
  };
}

// Findings in the order a reader takes them: the gravest first, then by
// file and line.
export function ordered(findings: readonly Finding[]): Finding[] {
  const rank = (f: Finding) => SEVERITY_ORDER[f.severity] ?? 3;
  return [...findings].sort(
    (a, b) => rank(a) - rank(b) || a.file_path.localeCompare(b.file_path) || a.line_start - b.line_start || a.id.localeCompare(b.id),
  );
}

// The reviews after one event; the same object when the event changes
// nothing or is not a reviewer event of the known shape.
export function applyReviewerEvent(reviews: Reviews, name: string, payload: unknown): Reviews {
  if (!isObject(payload) || typeof payload.review_id !== "string") return reviews;
  const id = payload.review_id;
  const before = reviews[id] ?? emptyReview(id);
  let after: Review;
  switch (name) {
    case "reviewer:progress":
      if (before.state !== "running") return reviews;
      after = {
        ...before,
        phase: typeof payload.phase === "string" ? payload.phase : before.phase,
        filesDone: num(payload.files_done),
        totalFiles: num(payload.total_files),
      };
      break;
    case "reviewer:finding": {
      const f = asFinding(payload.finding);
      if (!f) return reviews;
      const at = before.findings.findIndex((g) => g.id === f.id);
      const findings = at < 0 ? [...before.findings, f] : before.findings.map((g, i) => (i === at ? f : g));
      after = { ...before, findings: ordered(findings) };
      break;
    }
    case "reviewer:complete":
      if (!isObject(payload.stats)) return reviews;
      after = {
        ...before,
        state: "done",
        phase: "done",
        stats: {
          total_findings: num(payload.stats.total_findings),
          critical: num(payload.stats.critical),
          warnings: num(payload.stats.warnings),
          nits: num(payload.stats.nits),
          overflow_count: num(payload.stats.overflow_count),
        },
      };
      break;
    case "reviewer:error":
      after = {
        ...before,
        state: "failed",
        phase: "failed",
        error: typeof payload.message === "string" ? payload.message : "the review failed",
      };
      break;
    default:
      return reviews;
  }
  return { ...reviews, [id]: after };
}

// The chosen findings that are still findings of the review: a choice does
// not outlive what it chose.
export function keptChoice(chosen: ReadonlySet<string>, findings: readonly Finding[]): Set<string> {
  const ids = new Set(findings.map((f) => f.id));
  return new Set([...chosen].filter((id) => ids.has(id)));
}

// What one line says about a review's totals.
export function totalsText(s: ReviewStats): string {
  return (
    `${count(s.total_findings, "finding")}: ${s.critical} critical, ${count(s.warnings, "warning")}, ${count(s.nits, "nit")}` +
    (s.overflow_count ? `, ${s.overflow_count} not shown` : "")
  );
}

export function progressText(r: Review): string {
  if (r.state === "done") return "Done";
  if (r.state === "failed") return "Failed";
  const phase = { fetch: "Reading the pull request", llm: "Reviewing", post: "Collecting the findings" }[r.phase] ?? "Starting";
  return r.totalFiles ? `${phase} (${r.filesDone}/${r.totalFiles} files)` : phase;
}
