// The vault as the page knows it: scopes, and the entries VaultList
// answers read into names and metadata. A value never enters these
// records: whatever else an entry object holds is dropped here.
import type { JsonValue } from "../generated/protocol";

export type VaultScope = { type: "global" } | { type: "project"; project_id: string };

export const GLOBAL_SCOPE = { type: "global" } as const satisfies VaultScope;
export const projectScope = (project_id: string): VaultScope => ({ type: "project", project_id });

// The kinds VaultSet takes as secret_type, in the daemon's order.
export const SECRET_TYPES = ["api_key", "ssh_key", "token", "connection_string", "certificate", "secret"] as const;
export type SecretType = (typeof SECRET_TYPES)[number];

export interface SecretEntry {
  name: string;
  secretType: string;
  provider: string | null;
  createdAt: string | null;
  rotatedAt: string | null;
}

const text = (v: JsonValue | undefined): string | null => (typeof v === "string" ? v : null);

// The entries of a VaultSecretList's `secrets`, in the daemon's order; an
// element without a name is not a secret and is skipped.
export function parseSecretEntries(secrets: JsonValue): SecretEntry[] {
  if (!Array.isArray(secrets)) return [];
  const out: SecretEntry[] = [];
  for (const s of secrets) {
    if (typeof s !== "object" || s === null || Array.isArray(s) || typeof s.name !== "string") continue;
    out.push({
      name: s.name,
      secretType: text(s.secret_type) ?? "secret",
      provider: text(s.provider),
      createdAt: text(s.created_at),
      rotatedAt: text(s.rotated_at),
    });
  }
  return out;
}

// KEY=VALUE import's answer: {errors, imported, skipped}.
export interface ImportSummary {
  imported: number;
  skipped: number;
  errors: string[];
}

export function parseImportSummary(result: JsonValue): ImportSummary {
  const o = typeof result === "object" && result !== null && !Array.isArray(result) ? result : {};
  const count = (v: JsonValue | undefined) => (typeof v === "number" ? v : 0);
  const errors = Array.isArray(o.errors) ? o.errors.filter((e): e is string => typeof e === "string") : [];
  return { imported: count(o.imported), skipped: count(o.skipped), errors };
}
