// A test-flow run as its events tell it: the flow's steps in their order,
// each pending, running or ended with its result, the lines each step
// printed, and the run's end. The events may come out of order (a step's
// last lines after its end; after a lost connection, replayed events after
// live ones), so each one is applied where it belongs: a step is keyed by
// its index and an ended step never runs again, lines are kept in the order
// of their time stamps, and a replayed line that is there already is not
// added twice.
import type { Events, StepRunInfo } from "../../generated/protocol";

export interface OutputLine {
  line: string;
  stderr: boolean;
  at: number;
}

export interface StepView {
  index: number;
  label: string;
  // "pending", "running", or the step's end: "passed", "failed", "skipped", "cancelled"
  status: string;
  durationMs: number | null;
  exitCode: number | null;
  passedTests: number;
  failedTests: number;
  testCount: number | null;
  error: string | null;
  output: OutputLine[];
}

export interface RunView {
  runId: string;
  flowName: string;
  stepCount: number;
  // "running", then the run's end: "passed", "failed" or "cancelled"
  status: string;
  startedAt: number | null;
  durationMs: number | null;
  totals: { total: number; passed: number; failed: number } | null;
  steps: StepView[];
}

export type FlowEvent =
  | { kind: "TestFlowStarted"; data: Events["TestFlowStarted"] }
  | { kind: "TestStepStarted"; data: Events["TestStepStarted"] }
  | { kind: "TestFlowOutput"; data: Events["TestFlowOutput"] }
  | { kind: "TestStepCompleted"; data: Events["TestStepCompleted"] }
  | { kind: "TestFlowCompleted"; data: Events["TestFlowCompleted"] };

export const FLOW_EVENTS = ["TestFlowStarted", "TestStepStarted", "TestFlowOutput", "TestStepCompleted", "TestFlowCompleted"] as const;

const ENDED = new Set(["passed", "failed", "skipped", "cancelled"]);
export const stepEnded = (s: StepView) => ENDED.has(s.status);
export const runEnded = (r: RunView) => r.status !== "running";

export function newRun(runId: string, flowName = "", stepCount = 0): RunView {
  return {
    runId,
    flowName,
    stepCount,
    status: "running",
    startedAt: null,
    durationMs: null,
    totals: null,
    steps: pendingSteps([], stepCount),
  };
}

function blankStep(index: number): StepView {
  return {
    index,
    label: "",
    status: "pending",
    durationMs: null,
    exitCode: null,
    passedTests: 0,
    failedTests: 0,
    testCount: null,
    error: null,
    output: [],
  };
}

// The steps 0..count-1, each the one there already or a pending one.
function pendingSteps(steps: StepView[], count: number): StepView[] {
  const out = [...steps];
  for (let i = 0; i < count; i++) if (!out.some((s) => s.index === i)) out.push(blankStep(i));
  return out.sort((a, b) => a.index - b.index);
}

function withStep(run: RunView, index: number, change: (s: StepView) => StepView): RunView {
  let steps = run.steps;
  if (!steps.some((s) => s.index === index)) steps = pendingSteps(steps, Math.max(run.stepCount, index + 1));
  const i = steps.findIndex((s) => s.index === index);
  const next = change(steps[i]!);
  if (next === steps[i] && steps === run.steps) return run;
  const copy = [...steps];
  copy[i] = next;
  return { ...run, steps: copy };
}

export function applyFlowEvent(run: RunView, e: FlowEvent, replayed = false): RunView {
  if (e.data.run_id !== run.runId) return run;
  switch (e.kind) {
    case "TestFlowStarted":
      return {
        ...run,
        flowName: e.data.flow_name,
        stepCount: e.data.step_count,
        startedAt: run.startedAt ?? e.data.timestamp_ms,
        steps: pendingSteps(run.steps, e.data.step_count),
      };
    case "TestStepStarted":
      return withStep(run, e.data.step_index, (s) => ({
        ...s,
        label: e.data.label,
        status: stepEnded(s) ? s.status : "running",
      }));
    case "TestFlowOutput": {
      const line: OutputLine = { line: e.data.line, stderr: e.data.is_stderr, at: e.data.timestamp_ms };
      return withStep(run, e.data.step_index, (s) => {
        if (replayed && s.output.some((o) => o.at === line.at && o.line === line.line && o.stderr === line.stderr)) return s;
        // after the last line not later than it
        let i = s.output.length;
        while (i > 0 && s.output[i - 1]!.at > line.at) i--;
        const output = [...s.output];
        output.splice(i, 0, line);
        return { ...s, output };
      });
    }
    case "TestStepCompleted":
      return withStep(run, e.data.step_index, (s) => ({
        ...s,
        label: e.data.label,
        status: e.data.status,
        durationMs: e.data.duration_ms,
        exitCode: e.data.exit_code ?? null,
        passedTests: e.data.passed_tests,
        failedTests: e.data.failed_tests,
        error: e.data.error ?? null,
      }));
    case "TestFlowCompleted":
      return {
        ...run,
        status: e.data.status,
        durationMs: e.data.duration_ms,
        totals: { total: e.data.total_tests, passed: e.data.passed_tests, failed: e.data.failed_tests },
      };
  }
}

// The stored step runs of a run (GetFlowStepRuns): each stored step's result
// replaces what events said of it; the lines stay (the store keeps none).
export function applyStoredSteps(run: RunView, stored: readonly StepRunInfo[]): RunView {
  let next = run;
  for (const s of stored) {
    next = withStep(next, s.step_index, (step) => ({
      ...step,
      label: s.label,
      status: s.status,
      durationMs: s.duration_ms ?? null,
      exitCode: s.exit_code ?? null,
      passedTests: s.passed_tests,
      failedTests: s.failed_tests,
      testCount: s.test_count,
      error: s.error ?? null,
    }));
  }
  return next;
}

// What a step shows as its state: a pending step of an ended run never ran.
export function stepState(run: RunView, step: StepView): string {
  if (step.status === "pending" && runEnded(run)) return "not run";
  return step.status;
}
