import { describe, expect, it } from "vitest";
import type { SecurityFinding } from "../../generated/protocol";
import { orderFindings, verdictTone } from "./scan";

const finding = (severity: SecurityFinding["severity"], file: string, line: number | null = 1): SecurityFinding => ({
  severity,
  category: "c",
  description: "d",
  file,
  line,
  recommendation: "r",
});

describe("orderFindings", () => {
  it("puts the gravest first and keeps the daemon's order within a severity", () => {
    const daemonOrder = [
      finding("low", "a.js"),
      finding("critical", "b.js"),
      finding("low", "c.js"),
      finding("critical", "package.json", null),
      finding("info", "d.js"),
    ];
    expect(orderFindings(daemonOrder).map((f) => `${f.severity}:${f.file}`)).toEqual([
      "critical:b.js",
      "critical:package.json",
      "low:a.js",
      "low:c.js",
      "info:d.js",
    ]);
  });
});

describe("verdictTone", () => {
  it.each([
    ["safe", "ok"],
    ["caution", "warn"],
    ["warning", "warn"],
    ["blocked", "bad"],
  ] as const)("%s is %s", (v, tone) => expect(verdictTone(v)).toBe(tone));
});
