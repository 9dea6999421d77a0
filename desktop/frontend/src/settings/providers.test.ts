// Whether any provider can answer, from the daemon's provider list, the
// vault's key names and whether the Claude command is installed.
import { describe, expect, it } from "vitest";
import type { ProviderInfo } from "../generated/protocol";
import { keyName, providerId, readiness, secretNames } from "./providers";

const provider = (id: string, provider_type: string, enabled = true): ProviderInfo => ({ id, name: id, provider_type, enabled, models: [""] });

describe("readiness", () => {
  const cases: [string, ProviderInfo[], string[], boolean, boolean, RegExp][] = [
    ["the defaults without the command", [provider("claude-max", "Claude Max")], [], false, false, /needs the "claude" command/],
    ["the defaults with the command", [provider("claude-max", "Claude Max")], [], true, true, /claude-max ready/],
    ["a keyed provider without its key", [provider("work", "OpenAI")], [keyName("other")], true, false, /work has no API key/],
    ["a keyed provider with its key", [provider("work", "OpenAI")], [keyName("work")], false, true, /work ready/],
    ["a key for a provider that is off", [provider("work", "Anthropic", false)], [keyName("work")], false, false, /turned off/],
    ["no provider", [], [], true, false, /No model provider is set up/],
  ];
  it.each(cases)("%s", (_, providers, keys, cli, ready, why) => {
    const r = readiness(providers, new Set(keys), cli);
    expect(r.ready).toBe(ready);
    expect(r.why).toMatch(why);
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
