import { describe, expect, it } from "vitest";
import type { ProviderInfo } from "../generated/protocol";
import { cannotAnswer, providerForNewSession } from "./providerChoice";

const cli: ProviderInfo = {
  id: "claude-max",
  name: "Claude Max",
  provider_type: "Claude Max",
  enabled: true,
  models: ["opus"],
  active: true,
};
const api: ProviderInfo = {
  id: "mine",
  name: "My Anthropic",
  provider_type: "Anthropic",
  enabled: true,
  models: ["claude-sonnet-4-5"],
  key_source: "file",
  active: false,
};
const keyless: ProviderInfo = { ...api, id: "bare", name: "Bare", key_source: undefined };

describe("the provider a new session starts on", () => {
  it.each([
    ["the default can answer: it stays", [cli, api], true, "mine", null],
    ["the default's CLI is missing, the last pick can answer: the pick", [cli, api], false, "mine", "mine"],
    ["the default's CLI is missing, nothing picked yet: the default, and the chat says so", [cli, api], false, null, null],
    ["the last pick cannot answer either: the default", [cli, keyless], false, "bare", null],
    ["the last pick is gone: the default", [cli, api], false, "removed", null],
  ] as const)("%s", (_, providers, cliInstalled, last, expected) => {
    expect(providerForNewSession(providers, cliInstalled, last)?.id ?? null).toBe(expected);
  });
});

describe("what the chat says when the session's provider cannot answer", () => {
  it("names the default and why, and offers to make the one that can the default", () => {
    expect(cannotAnswer(cli, [cli, api], false, null)).toEqual({
      text: 'Claude Max, which is chosen for new turns, needs the "claude" command, which is not installed: this session\'s messages cannot be answered.',
      better: api,
      makesDefault: true,
    });
  });
  it("a session's own choice that cannot answer goes back to a default that can, which stays the default", () => {
    const said = cannotAnswer(keyless, [{ ...cli, active: true }, keyless], true, "bare");
    expect(said?.text).toBe("Bare, chosen for this session, has no API key: this session's messages cannot be answered.");
    expect(said?.better?.id).toBe("claude-max");
    expect(said?.makesDefault).toBe(false);
  });
  it("with none that can answer it offers nothing but Settings", () => {
    expect(cannotAnswer(cli, [cli, keyless], false, null)?.better).toBeNull();
  });
  it("says nothing when the provider can answer", () => {
    expect(cannotAnswer(api, [cli, api], false, null)).toBeNull();
  });
});
