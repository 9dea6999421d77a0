// The slash-command popup's logic: when the draft names a command, which
// commands it offers and in what order, and the draft a command leaves.
import { expect, test } from "vitest";
import { expandCommand, matchCommands, slashQuery } from "./slash";

const commands = ["commit", "plan", "review", "test", "deploy-preview"].map((name) => ({ name, description: "", source: "builtin" }));

test("only a draft that is a slash and a name so far asks for commands", () => {
  expect(slashQuery("/")).toBe("");
  expect(slashQuery("/pl")).toBe("pl");
  expect(slashQuery("/plan now")).toBeNull();
  expect(slashQuery("see /plan")).toBeNull();
  expect(slashQuery("")).toBeNull();
});

test("names that begin with the query come first, then names that hold it, case folded", () => {
  expect(matchCommands(commands, "").map((c) => c.name)).toEqual(["commit", "plan", "review", "test", "deploy-preview"]);
  expect(matchCommands(commands, "RE").map((c) => c.name)).toEqual(["review", "deploy-preview"]);
  expect(matchCommands(commands, "zzz")).toEqual([]);
});

test("the prompt replaces the name; words after it stay below", () => {
  expect(expandCommand("/plan", "plan", "Make a plan.")).toBe("Make a plan.");
  expect(expandCommand("/plan  the login page ", "plan", "Make a plan.")).toBe("Make a plan.\n\nthe login page");
  expect(expandCommand("/pl", "plan", "Make a plan.")).toBe("Make a plan.");
});
