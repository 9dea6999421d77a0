// Where the window's start spent its time: the moment each step of the
// page's start was first reached (its script running, the daemon found,
// signed in, the chat screen's code run, the conversation's first page
// read, the conversation rendered into the page, the conversation drawn
// with the composer taking input), said once on the page's console as one
// line.
// The program copies the page's console into its output when it logs at
// the debug level, so a slow start is told apart from a fast one from the
// program's own log, with no tool attached to the page.

import { useSyncExternalStore } from "react";

export const START_STEPS = ["kept", "script", "located", "signed-in", "code", "history", "rendered", "conversation"] as const;
export type StartStep = (typeof START_STEPS)[number];

// The line's first words, for whoever reads the output.
export const START_LINE = "corvanta start:";

const reached = new Map<StartStep, number>();
let said = false;

const now = () => (typeof performance === "undefined" ? Date.now() : performance.timeOrigin + performance.now());

// The first time `step` is reached; later ones change nothing.
export function reachedStep(step: StartStep, at: number = now()): void {
  if (!reached.has(step)) reached.set(step, at);
}

// The line: each step reached, as milliseconds since the Unix epoch (the
// program's log stamps read the same clock), in their order.
export function startLine(steps: ReadonlyMap<StartStep, number> = reached): string {
  const parts = START_STEPS.filter((s) => steps.has(s)).map((s) => `${s}=${steps.get(s)!.toFixed(1)}`);
  return `${START_LINE} ${parts.join(" ")}`;
}

// What the window's first screen does not need waits until it is drawn:
// afterStart(work) runs work once the start is over (at once after that).
// The start is over when the conversation the window reopens on is drawn
// (sayStart), or when endStart says that it will not be (the window opens
// on no conversation, its read failed), or after START_BOUND_MS at the
// latest, so that nothing waits on a start that never ends.
export const START_BOUND_MS = 3000;
let over = false;
const waiting: (() => void)[] = [];
let bound: ReturnType<typeof setTimeout> | null = null;

export function afterStart(work: () => void): void {
  if (over) {
    work();
    return;
  }
  waiting.push(work);
  bound ??= setTimeout(endStart, START_BOUND_MS);
}

export function endStart(): void {
  if (over) return;
  over = true;
  if (bound !== null) clearTimeout(bound);
  for (const work of waiting.splice(0)) work();
}

// Whether the start is over, for a component that shows what waits for it:
// it draws again once the start is.
export function useStartOver(): boolean {
  return useSyncExternalStore(
    (changed) => {
      let live = true;
      afterStart(() => live && changed());
      return () => {
        live = false;
      };
    },
    () => over,
  );
}

// Once the start is over (the last step reached): the line, once.
export function sayStart(): void {
  if (!said) {
    said = true;
    console.info(startLine());
  }
  endStart();
}
