// The keys a terminal leaves to the window, so that the keyboard can always
// leave it: F6 and Shift+F6 go to the screen's controls and on, as
// everywhere; Ctrl+Tab and Ctrl+Shift+Tab go to the control after or
// before the terminal (GTK's way out of a control that takes Tab); Ctrl+K
// opens Jump to…. The shell's own Ctrl+K (cut to the line's end) is typed
// as Ctrl+Shift+K. Every other key goes to the shell.

export type TerminalKey = "window" | "next" | "previous" | "shell-ctrl-k" | "shell";

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

// The words of the terminal's hint and of the window's guide.
export const TERMINAL_KEYS_HINT = "F6 or Ctrl+Tab leaves the terminal · Ctrl+K: Jump to… · Ctrl+Shift+K sends the shell its Ctrl+K";

export function terminalKeyOf(e: KeyLike): TerminalKey {
  const command = e.ctrlKey || e.metaKey;
  if (e.key === "F6" && !command && !e.altKey) return "window";
  if (e.key === "Tab" && e.ctrlKey && !e.altKey && !e.metaKey) return e.shiftKey ? "previous" : "next";
  if (command && !e.altKey && e.key.toLowerCase() === "k") return e.shiftKey ? "shell-ctrl-k" : "window";
  return "shell";
}
