// What the Organisation screen derives from the enterprise commands'
// answers: the audit export's JSON Lines as rows, an allow-list's lines as
// CIDR texts, the audit window's default bounds, and the answers' shapes.

export interface SsoConfig {
  orgId: string;
  entityId: string | null;
  ssoUrl: string | null;
  configured: boolean;
}

export interface ScimEvent {
  action: string;
  userId: string | null;
  occurredAt: string;
}

export interface KeyStatus {
  orgId: string;
  activeVersion: number | null;
  totalKeys: number;
}

export interface Rotation {
  orgId: string;
  newVersion: number;
  rowsRotated: number;
  rotatedAt: string;
}

export interface AuditRow {
  seq: number;
  org_id: string;
  ts: string;
  actor: string;
  action: string;
  resource: string;
  result: string;
  prev_hash: string;
  hash: string;
}

// The regions the residency command takes, in its own order.
export const REGIONS = ["us", "eu", "ap", "any"] as const;

// One audit row per line of the export (an empty export has none). A line
// that is not an object with the row's fields is refused with its number:
// a row is never shown half-read.
export function parseAuditLines(text: string): AuditRow[] {
  if (text.trim() === "") return [];
  return text.split("\n").map((line, i) => {
    let v: unknown;
    try {
      v = JSON.parse(line);
    } catch {
      throw new Error(`audit line ${i + 1} is not JSON`);
    }
    const o = v as Record<string, unknown>;
    const texts = ["org_id", "ts", "actor", "action", "resource", "result", "prev_hash", "hash"] as const;
    if (typeof v !== "object" || v === null || typeof o.seq !== "number" || texts.some((k) => typeof o[k] !== "string"))
      throw new Error(`audit line ${i + 1} is not an audit row`);
    return o as unknown as AuditRow;
  });
}

// The allow-list field's lines, trimmed, blank ones left out; the command
// judges each CIDR itself.
export function cidrLines(text: string): string[] {
  return text
    .split("\n")
    .map((l) => l.trim())
    .filter((l) => l.length > 0);
}

const second = (d: Date) => d.toISOString().replace(/\.\d{3}Z$/, "Z");

// The last `days` days up to now, in the form the audit rows' times have.
export function auditWindow(now: Date, days: number): { from: string; to: string } {
  return { from: second(new Date(now.getTime() - days * 86_400_000)), to: second(now) };
}

// The key ring in words.
export function keySummary(k: KeyStatus): string {
  if (k.activeVersion === null) return "No key yet.";
  return `Version ${k.activeVersion} active, ${k.totalKeys} ${k.totalKeys === 1 ? "key" : "keys"} held.`;
}
