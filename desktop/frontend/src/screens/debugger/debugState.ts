// One debug session as the debugger screen holds it, derived from the
// daemon's debugger events: where the program stopped, its call stack, the
// variables asked for, the results of evaluations and the program's output.
//
// The daemon answers GetDebugVariables and DapEvaluate with Ok and sends the
// adapter's answer later as an event that names no request of the client
// (DebuggerVariables carries the adapter's own request number). So the
// screen keeps at most one such question in flight: the next answer event
// is the answer to it, and the next question goes out after it.
import type {
  BreakpointVerifiedData,
  DebugVariable,
  DebuggerCallStackData,
  DebuggerEvalResultData,
  DebuggerExitedData,
  DebuggerOutputData,
  DebuggerStoppedData,
  DebuggerVariablesData,
  ProjectIdSessionIdData,
  StackFrame,
} from "../../generated/protocol";

export type Phase = "starting" | "running" | "stopped" | "exited";

// A question whose answer comes as an event, and as it is in flight (numbered).
export type Ask = { kind: "variables"; reference: number } | { kind: "evaluate"; expression: string; frameId: number | null };
export type Question = Ask & { serial: number };

export interface Evaluation {
  expression: string;
  result: string;
  typeName: string | null;
  failed: boolean;
}

export interface DebugState {
  projectId: string;
  sessionId: string;
  phase: Phase;
  exitCode: number | null;
  stop: { reason: string; sourcePath: string | null; line: number | null; hitBreakpointIds: number[] } | null;
  frames: StackFrame[];
  // the children of each variables reference asked for (a frame's id gives its locals)
  variables: Record<number, DebugVariable[]>;
  inFlight: Question | null;
  queued: Question[];
  evaluations: Evaluation[];
  output: string;
  breakpoints: Record<number, BreakpointVerifiedData>;
  nextSerial: number;
}

// The program's output kept, in characters; older output is cut.
export const OUTPUT_LIMIT = 200_000;
export const EVALUATIONS_KEPT = 50;

export type DebugEvent =
  | { kind: "DebuggerLaunched"; data: ProjectIdSessionIdData }
  | { kind: "DebuggerExited"; data: DebuggerExitedData }
  | { kind: "DebuggerStopped"; data: DebuggerStoppedData }
  | { kind: "DebuggerContinued"; data: ProjectIdSessionIdData }
  | { kind: "DebuggerOutput"; data: DebuggerOutputData }
  | { kind: "BreakpointVerified"; data: BreakpointVerifiedData }
  | { kind: "DebuggerCallStack"; data: DebuggerCallStackData }
  | { kind: "DebuggerVariables"; data: DebuggerVariablesData }
  | { kind: "DebuggerEvalResult"; data: DebuggerEvalResultData };

export const DEBUG_EVENTS = [
  "DebuggerLaunched",
  "DebuggerExited",
  "DebuggerStopped",
  "DebuggerContinued",
  "DebuggerOutput",
  "BreakpointVerified",
  "DebuggerCallStack",
  "DebuggerVariables",
  "DebuggerEvalResult",
] as const;

export function newSession(projectId: string, sessionId: string): DebugState {
  return {
    projectId,
    sessionId,
    phase: "starting",
    exitCode: null,
    stop: null,
    frames: [],
    variables: {},
    inFlight: null,
    queued: [],
    evaluations: [],
    output: "",
    breakpoints: {},
    nextSerial: 1,
  };
}

// What a stop leaves behind when the program moves on.
const moved: Pick<DebugState, "stop" | "frames" | "variables"> = { stop: null, frames: [], variables: {} };

export function applyDebugEvent(s: DebugState, event: DebugEvent): DebugState {
  const { data } = event;
  if (data.project_id !== s.projectId || data.session_id !== s.sessionId) return s;
  // an ended session takes nothing more
  if (s.phase === "exited") return s;
  switch (event.kind) {
    case "DebuggerLaunched":
      return s.phase === "starting" ? { ...s, phase: "running" } : s;
    case "DebuggerStopped": {
      const d = event.data;
      return {
        ...s,
        ...moved,
        phase: "stopped",
        stop: { reason: d.reason, sourcePath: d.source_path, line: d.line, hitBreakpointIds: d.hit_breakpoint_ids },
      };
    }
    case "DebuggerContinued":
      return { ...s, ...moved, phase: "running" };
    case "DebuggerExited":
      return { ...s, ...moved, phase: "exited", exitCode: event.data.exit_code, inFlight: null, queued: [] };
    case "DebuggerOutput": {
      // the adapter's own reports to its maker are not the program's output
      if (event.data.category === "telemetry") return s;
      const output = (s.output + event.data.output).slice(-OUTPUT_LIMIT);
      return { ...s, output };
    }
    case "BreakpointVerified":
      return { ...s, breakpoints: { ...s.breakpoints, [event.data.id]: event.data } };
    case "DebuggerCallStack":
      // a stack that arrives after the program moved on is of a stop that is gone
      return s.phase === "stopped" ? { ...s, frames: event.data.frames } : s;
    case "DebuggerVariables": {
      const q = s.inFlight;
      if (q?.kind !== "variables") return s;
      const next = answered(s);
      return s.phase === "stopped" ? { ...next, variables: { ...s.variables, [q.reference]: event.data.variables } } : next;
    }
    case "DebuggerEvalResult": {
      const q = s.inFlight;
      if (q?.kind !== "evaluate") return s;
      const evaluation = { expression: q.expression, result: event.data.result, typeName: event.data.type_name, failed: false };
      return { ...answered(s), evaluations: [...s.evaluations, evaluation].slice(-EVALUATIONS_KEPT) };
    }
  }
}

// The question in flight is answered: the next one goes out.
function answered(s: DebugState): DebugState {
  const [next, ...rest] = s.queued;
  return { ...s, inFlight: next ?? null, queued: rest };
}

// Asks a question: sent at once when none is in flight, else after the others.
// A variables reference already known or already asked for is not asked again.
export function ask(s: DebugState, q: Ask): DebugState {
  if (s.phase === "exited") return s;
  if (q.kind === "variables") {
    const asked = [s.inFlight, ...s.queued].some((x) => x?.kind === "variables" && x.reference === q.reference);
    if (asked || s.variables[q.reference]) return s;
  }
  const question: Question = { ...q, serial: s.nextSerial };
  const base = { ...s, nextSerial: s.nextSerial + 1 };
  return s.inFlight ? { ...base, queued: [...s.queued, question] } : { ...base, inFlight: question };
}

// The question in flight got no answer (the request failed, or no event came
// in time): it is given up, with its reason where it has a place to show.
export function giveUp(s: DebugState, serial: number, why: string): DebugState {
  const q = s.inFlight;
  if (!q || q.serial !== serial) return s;
  const next = answered(s);
  if (q.kind === "evaluate")
    return {
      ...next,
      evaluations: [...s.evaluations, { expression: q.expression, result: why, typeName: null, failed: true }].slice(-EVALUATIONS_KEPT),
    };
  return next;
}

// Where the program is paused: the stop's own place when the adapter gave
// one (debugpy's stop events give none), else the innermost frame's.
export function stoppedAt(s: DebugState): { sourcePath: string; line: number } | null {
  if (s.phase !== "stopped" || !s.stop) return null;
  if (s.stop.sourcePath && s.stop.line) return { sourcePath: s.stop.sourcePath, line: s.stop.line };
  const top = s.frames[0];
  return top?.source_path ? { sourcePath: top.source_path, line: top.line } : null;
}

// The path of a file inside the project folder, relative to it; null for one outside.
export function projectRelative(projectPath: string, path: string | null): string | null {
  if (!path) return null;
  const base = projectPath.endsWith("/") ? projectPath : `${projectPath}/`;
  return path.startsWith(base) ? path.slice(base.length) : null;
}

export function absolutePath(projectPath: string, relative: string): string {
  return `${projectPath.replace(/\/+$/, "")}/${relative.replace(/^\/+/, "")}`;
}
