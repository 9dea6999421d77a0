// Whether the active provider can answer, from the daemon's provider list (where
// each key comes from) and whether the Claude command is installed.
import { describe, expect, it } from "vitest";
import type { ProviderInfo } from "../generated/protocol";
import { keyPlace, modelName, providerId, providerName, readiness, secretNames } from "./providers";

const provider = (id: string, provider_type: string, enabled = true, key_source?: string, active = true): ProviderInfo => ({
  id,
  name: id,
  provider_type,
  enabled,
  models: [""],
  active,
  ...(key_source ? { key_source } : {}),
});

describe("readiness", () => {
  const inactive = (p: ProviderInfo): ProviderInfo => ({ ...p, active: false });
  const cases: [string, ProviderInfo[], boolean, boolean, RegExp][] = [
    ["the defaults without the command", [provider("claude-max", "Claude Max")], false, false, /needs the "claude" command/],
    // no key field shows until a provider that takes a key is added
    [
      "only the command's provider, missing",
      [provider("claude-max", "Claude Max")],
      false,
      false,
      /command, which is not installed\. Add a provider below \("Add a provider"\), then its API key\.$/,
    ],
    [
      "a keyed provider without its key beside the missing command",
      [provider("claude-max", "Claude Max"), inactive(provider("mine", "OpenAI"))],
      false,
      false,
      /is not installed\. Add the API key of mine below\.$/,
    ],
    ["the defaults with the command", [provider("claude-max", "Claude Max")], true, true, /^Claude Max answers new turns/],
    ["a keyed provider without its key", [provider("work", "OpenAI")], true, false, /work, which is chosen for new turns, has no API key/],
    ["a key in providers.json", [provider("work", "OpenAI", true, "file")], false, true, /work answers/],
    ["a key in the daemon's environment", [provider("work", "Anthropic API", true, "environment")], false, true, /work answers/],
    ["a key for a provider that is off", [provider("work", "Anthropic", false, "file")], false, false, /is turned off/],
    ["no provider", [], true, false, /No model provider is set up/],
    // a key saved for another provider does not make the active one answer
    [
      "the active Claude command missing while another has its key",
      [provider("claude-max", "Claude Max"), inactive(provider("mine", "Anthropic", true, "file"))],
      false,
      false,
      /^Claude Max, which is chosen for new turns, needs the "claude" command.*mine can answer: choose it with "Use for new turns"/,
    ],
    [
      "the keyed one active, the command missing",
      [inactive(provider("claude-max", "Claude Max")), provider("mine", "Anthropic", true, "file")],
      false,
      true,
      /mine answers/,
    ],
    [
      "none active",
      [inactive(provider("mine", "Anthropic", true, "file"))],
      false,
      false,
      /No provider is chosen for new turns. mine can answer/,
    ],
  ];
  it.each(cases)("%s", (_, providers, cli, ready, why) => {
    const r = readiness(providers, cli);
    expect(r.ready).toBe(ready);
    expect(r.why).toMatch(why);
  });
});

describe("keyPlace", () => {
  it("says where the daemon takes the key from, and both places of a key set here", () => {
    expect(keyPlace(provider("w", "OpenAI", true, "file"), true)).toBe(
      "Kept in ~/.corvanta/providers.json (only your user can read it) and in the vault.",
    );
    expect(keyPlace(provider("w", "OpenAI", true, "file"), false)).toBe("Kept in ~/.corvanta/providers.json (only your user can read it).");
    expect(keyPlace({ ...provider("w", "OpenAI", true, "environment"), key_variable: "OPENAI_API_KEY" }, true)).toMatch(
      /^Taken from OPENAI_API_KEY in the daemon's environment/,
    );
    // a copy in the vault alone is no key for a turn
    expect(keyPlace(provider("w", "OpenAI"), true)).toBeNull();
  });
});

describe("names", () => {
  it("makes provider ids from names and reads only the vault's names", () => {
    expect(providerId("  My Ｗork OpenAI! ")).toBe("my-work-openai");
    expect(providerId("***")).toBe("");
    expect(secretNames([{ name: "provider:a", value: "never here" }, { nope: 1 }, "x"])).toEqual(new Set(["provider:a"]));
    expect(secretNames({ name: "x" })).toEqual(new Set());
  });
});

describe("a provider and its model as a person reads them", () => {
  it.each([
    ["the daemon's own entry, named by its tag", { id: "claude-max", name: "claude-max", provider_type: "Claude Max" }, "Claude Max"],
    ["an entry without a name", { id: "x", name: "", provider_type: "OpenAI" }, "OpenAI"],
    ["a name the user gave", { id: "work", name: "work", provider_type: "Anthropic" }, "work"],
    ["a name apart from its id", { id: "my-openai", name: "My OpenAI", provider_type: "OpenAI" }, "My OpenAI"],
  ])("%s", (_, p, name) => {
    expect(providerName({ ...provider(p.id, p.provider_type), name: p.name })).toBe(name);
  });
  const max: ProviderInfo = {
    ...provider("claude-max", "Claude Max"),
    models: ["claude-sonnet-4-20250514"],
    model_names: ["Claude Sonnet 4"],
  };
  const listed = [{ id: "claude-opus-4-6", name: "Claude Opus 4.6", owned_by: "Claude Max" }];
  it("by the name its kind's list gives, else the daemon's name of the provider's own model, else its id", () => {
    expect(modelName("claude-opus-4-6", max, listed)).toBe("Claude Opus 4.6");
    expect(modelName("claude-sonnet-4-20250514", max, listed)).toBe("Claude Sonnet 4");
    expect(modelName("my-tuned-model", max, listed)).toBe("my-tuned-model");
  });
});
