// Where the window's start spent its time: the moment each step of the
// page's start was first reached (its script running, the daemon found,
// signed in, the conversation's first page read, the conversation drawn with the
// composer taking input), said once on the page's console as one line.
// The program copies the page's console into its output when it logs at
// the debug level, so a slow start is told apart from a fast one from the
// program's own log, with no tool attached to the page.

export const START_STEPS = ["script", "located", "signed-in", "history", "conversation"] as const;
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

// Once the start is over (the last step reached): the line, once.
export function sayStart(): void {
  if (said) return;
  said = true;
  console.info(startLine());
}
