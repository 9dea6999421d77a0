// How a scan's findings are shown: the gravest first, and within one
// severity in the daemon's order (category, file, line).
import type { SecurityFinding, SecuritySeverity, SecurityVerdict } from "../../generated/protocol";

const RANK: Record<SecuritySeverity, number> = { critical: 0, high: 1, medium: 2, low: 3, info: 4 };

export function orderFindings(findings: readonly SecurityFinding[]): SecurityFinding[] {
  return findings
    .map((f, i) => ({ f, i }))
    .sort((a, b) => RANK[a.f.severity] - RANK[b.f.severity] || a.i - b.i)
    .map(({ f }) => f);
}

export function verdictTone(v: SecurityVerdict): "ok" | "warn" | "bad" {
  return v === "safe" ? "ok" : v === "blocked" ? "bad" : "warn";
}
