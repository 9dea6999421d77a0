// What the Settings screen derives from the daemon's provider list: the
// kinds the daemon makes providers of, where a provider's key is kept, and
// whether the active provider, which new turns run on, can answer.
import type { JsonValue, ModelEntry, ProviderInfo } from "../generated/protocol";
import { fold } from "../projects/derive";
import { parseSecretEntries } from "./vault";

export interface ProviderKind {
  // what UpdateProvider takes as provider_type
  tag: string;
  // what GetProviders answers as provider_type
  label: string;
  needsKey: boolean;
  hasBaseUrl: boolean;
}

// The kinds UpdateProvider stores. "Anthropic API" entries come only from
// the daemon's file; an update stores them as "anthropic".
export const PROVIDER_KINDS: readonly ProviderKind[] = [
  { tag: "anthropic", label: "Anthropic", needsKey: true, hasBaseUrl: false },
  { tag: "openai", label: "OpenAI", needsKey: true, hasBaseUrl: false },
  { tag: "gemini", label: "Google Gemini", needsKey: true, hasBaseUrl: false },
  { tag: "minimax", label: "MiniMax", needsKey: true, hasBaseUrl: true },
  { tag: "claude-max", label: "Claude Max", needsKey: false, hasBaseUrl: false },
];

export function kindOf(p: ProviderInfo): ProviderKind {
  return PROVIDER_KINDS.find((k) => k.label === p.provider_type) ?? PROVIDER_KINDS[0]!;
}

// A provider as a person reads it: the name it was given, or its kind's
// ("Claude Max") where it has none or only the name the daemon gives its
// own entries, its kind's tag ("claude-max", "openai").
export function providerName(p: ProviderInfo): string {
  const kind = kindOf(p);
  return !p.name || (p.name === p.id && p.name === kind.tag) ? kind.label : p.name;
}

// A model's display name: as the provider's kind lists it, else as the
// daemon names the provider's own model, else (no table knows it) its id.
export function modelName(id: string, p: ProviderInfo | undefined, listed: readonly ModelEntry[]): string {
  const entry = listed.find((m) => m.id === id);
  if (entry?.name) return entry.name;
  const own = p ? p.models.indexOf(id) : -1;
  return (own >= 0 ? p?.model_names?.[own] : undefined) || id;
}

// The vault's name of a provider's key (global scope); the value never
// comes back to the page, only that the name is listed.
export const keyName = (providerId: string): string => `provider:${providerId}`;

// The command-line tool a "Claude Max" provider runs.
export const CLAUDE_CLI = "claude";

export interface Readiness {
  ready: boolean;
  why: string;
}

// The file the daemon keeps providers and their keys in (owner-only).
export const PROVIDERS_FILE = "~/.corvanta/providers.json";

// Whether the daemon has a key for the provider: its own in providers.json,
// or its engine's variable in the daemon's environment. The vault's copy of
// a key set here is no key for a turn.
export const hasKey = (p: ProviderInfo): boolean => p.key_source === "file" || p.key_source === "environment";

// Where the provider's key is, in plain words; null when there is none.
// `inVault`: the vault lists a copy under the provider's name.
export function keyPlace(p: ProviderInfo, inVault: boolean): string | null {
  if (p.key_source === "file") return `Kept in ${PROVIDERS_FILE} (only your user can read it)${inVault ? " and in the vault" : ""}.`;
  if (p.key_source === "environment")
    return `Taken from ${p.key_variable ?? "a variable"} in the daemon's environment; a key saved here is used instead.`;
  return null;
}

// What Settings says once a key is saved: both places it is kept.
export const KEY_SAVED = `Key saved in ${PROVIDERS_FILE} (only your user can read it) and in the vault.`;

// Why a provider cannot answer a chat, or null when it can: enabled with a
// key the daemon has, or a Claude Max provider with its tool installed.
export function whyNot(p: ProviderInfo, cliInstalled: boolean): string | null {
  if (!p.enabled) return "is turned off";
  if (kindOf(p).needsKey) return hasKey(p) ? null : "has no API key";
  return cliInstalled ? null : `needs the "${CLAUDE_CLI}" command, which is not installed`;
}

// Whether a chat can be answered: new turns run on the active provider, so
// set-up is done when that one can answer (another that could does not
// answer them).
export function readiness(providers: readonly ProviderInfo[], cliInstalled: boolean): Readiness {
  if (!providers.length) return { ready: false, why: "No model provider is set up yet: add one with its API key." };
  const active = providers.find((p) => p.active);
  const working = providers.filter((p) => !p.active && whyNot(p, cliInstalled) === null).map(providerName);
  // a key field shows only on a provider that takes one: until there is
  // such a provider, one is added first
  const keyed = providers.filter((p) => kindOf(p).needsKey && whyNot(p, cliInstalled) !== null);
  const others = working.length
    ? ` ${working.join(", ")} can answer: choose it with "Use for new turns".`
    : keyed.length
      ? ` Add the API key of ${keyed.map(providerName).join(" or ")} below.`
      : ' Add a provider below ("Add a provider"), then its API key.';
  if (!active) return { ready: false, why: `No provider is chosen for new turns.${others}` };
  const why = whyNot(active, cliInstalled);
  if (why === null) return { ready: true, why: `${providerName(active)} answers new turns` };
  return { ready: false, why: `${providerName(active)}, which is chosen for new turns, ${why}.${others}` };
}

// A provider id made from a display name: "My OpenAI" -> "my-openai".
export function providerId(name: string): string {
  return fold(name)
    .replace(/[^\p{L}\p{N}]+/gu, "-")
    .replace(/^-+|-+$/g, "");
}

// The names of the vault's global secrets (never their values).
export function secretNames(secrets: JsonValue): Set<string> {
  return new Set(parseSecretEntries(secrets).map((e) => e.name));
}
