import { describe, expect, it } from "vitest";
import { terminalKeyOf, type KeyLike } from "./keys";

const press = (key: string, mods: Partial<KeyLike> = {}): KeyLike => ({
  key,
  ctrlKey: false,
  shiftKey: false,
  altKey: false,
  metaKey: false,
  ...mods,
});

describe("the keys a terminal leaves to the window", () => {
  it.each([
    [press("F6"), "window"],
    [press("F6", { shiftKey: true }), "window"],
    [press("k", { ctrlKey: true }), "window"],
    [press("K", { ctrlKey: true }), "window"],
    [press("k", { metaKey: true }), "window"],
    [press("Tab", { ctrlKey: true }), "next"],
    [press("Tab", { ctrlKey: true, shiftKey: true }), "previous"],
    [press("K", { ctrlKey: true, shiftKey: true }), "shell-ctrl-k"],
    // the shell's keys stay the shell's: completion, Escape, a program's F-keys, Alt+K
    [press("Tab"), "shell"],
    [press("Tab", { shiftKey: true }), "shell"],
    [press("Escape"), "shell"],
    [press("F5"), "shell"],
    [press("F6", { ctrlKey: true }), "shell"],
    [press("k", { altKey: true }), "shell"],
    [press("k", { ctrlKey: true, altKey: true }), "shell"],
    [press("c", { ctrlKey: true }), "shell"],
  ] as const)("%j is %s", (e, to) => {
    expect(terminalKeyOf(e)).toBe(to);
  });
});
