import { describe, expect, it } from "vitest";
import { auditWindow, cidrLines, keySummary, parseAuditLines } from "./org";

const row = (seq: number) =>
  JSON.stringify({
    seq,
    org_id: "acme",
    ts: `2026-01-0${seq}T00:00:00Z`,
    actor: "user",
    action: "portal.session_created",
    resource: "billing",
    result: "ok",
    prev_hash: "p",
    hash: `h${seq}`,
  });

describe("the audit export", () => {
  it("reads one row a line, in the export's order, and none from an empty export", () => {
    expect(parseAuditLines("")).toEqual([]);
    const rows = parseAuditLines(`${row(1)}\n${row(2)}`);
    expect(rows.map((r) => [r.seq, r.hash])).toEqual([
      [1, "h1"],
      [2, "h2"],
    ]);
  });

  it.each([
    ["not JSON", `${row(1)}\n{"seq":`, "audit line 2 is not JSON"],
    [
      "a row without its hash",
      JSON.stringify({ seq: 1, org_id: "a", ts: "t", actor: "u", action: "x", resource: "r", result: "ok", prev_hash: "" }),
      "audit line 1 is not an audit row",
    ],
    ["a number where a text belongs", row(1).replace('"actor":"user"', '"actor":7'), "audit line 1 is not an audit row"],
    ["a list", "[1]", "audit line 1 is not an audit row"],
  ])("refuses %s with the line's number", (_what, text, message) => {
    expect(() => parseAuditLines(text)).toThrow(message);
  });
});

describe("the allow-list field", () => {
  it("sends each non-blank line trimmed, in order, and judges none itself", () => {
    expect(cidrLines(" 10.0.0.0/8 \n\n::1/128\r\nnot-a-cidr\n")).toEqual(["10.0.0.0/8", "::1/128", "not-a-cidr"]);
    expect(cidrLines("\n  \n")).toEqual([]);
  });
});

describe("the audit window", () => {
  it("ends now and starts the days before, to the second, in UTC", () => {
    expect(auditWindow(new Date("2026-03-31T12:34:56.789Z"), 30)).toEqual({ from: "2026-03-01T12:34:56Z", to: "2026-03-31T12:34:56Z" });
  });
});

describe("the key ring in words", () => {
  it.each([
    [{ orgId: "a", activeVersion: null, totalKeys: 0 }, "No key yet."],
    [{ orgId: "a", activeVersion: 1, totalKeys: 1 }, "Version 1 active, 1 key held."],
    [{ orgId: "a", activeVersion: 3, totalKeys: 3 }, "Version 3 active, 3 keys held."],
  ])("%o", (status, text) => {
    expect(keySummary(status)).toBe(text);
  });
});
