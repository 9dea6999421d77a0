// A flow run from its events: steps in order whatever order the events come
// in, a replay applied once, lines by their time, the stored results.
import { describe, expect, test } from "vitest";
import { applyFlowEvent, applyStoredSteps, newRun, stepState, type FlowEvent, type RunView } from "./flowrun";

const R = "run-1";
const started: FlowEvent = { kind: "TestFlowStarted", data: { run_id: R, flow_name: "smoke", step_count: 3, timestamp_ms: 1000 } };
const stepStarted = (i: number, label: string): FlowEvent => ({
  kind: "TestStepStarted",
  data: { run_id: R, step_index: i, label, timestamp_ms: 1000 + i },
});
const out = (i: number, line: string, at: number, stderr = false): FlowEvent => ({
  kind: "TestFlowOutput",
  data: { run_id: R, step_index: i, line, is_stderr: stderr, timestamp_ms: at },
});
const stepDone = (i: number, label: string, status: string, exit: number | null = 0): FlowEvent => ({
  kind: "TestStepCompleted",
  data: {
    run_id: R,
    step_index: i,
    label,
    status,
    duration_ms: 5,
    exit_code: exit,
    passed_tests: 0,
    failed_tests: 0,
    error: status === "failed" ? "exit code 1" : null,
  },
});
const runDone = (status: string): FlowEvent => ({
  kind: "TestFlowCompleted",
  data: { run_id: R, status, duration_ms: 40, total_tests: 2, passed_tests: 1, failed_tests: 1 },
});
type Step = [FlowEvent, boolean?];
const apply = (run: RunView, ...events: (FlowEvent | Step)[]) =>
  events.reduce((r, e) => (Array.isArray(e) ? applyFlowEvent(r, e[0], e[1]) : applyFlowEvent(r, e)), run);
const brief = (r: RunView) =>
  r.steps.map((s) => `${s.index} ${s.label || "?"} ${stepState(r, s)} [${s.output.map((o) => o.line).join(",")}]`);

describe("a run from its events", () => {
  test("in order: the steps pass and fail, the run ends", () => {
    const r = apply(
      newRun(R),
      started,
      stepStarted(0, "build"),
      out(0, "ok", 1100),
      stepDone(0, "build", "passed"),
      stepStarted(1, "test"),
      out(1, "FAIL", 1200, true),
      stepDone(1, "test", "failed", 1),
      runDone("failed"),
    );
    expect(brief(r)).toEqual(["0 build passed [ok]", "1 test failed [FAIL]", "2 ? not run []"]);
    expect([r.status, r.durationMs, r.totals]).toEqual(["failed", 40, { total: 2, passed: 1, failed: 1 }]);
    expect(r.steps[1]!.exitCode).toBe(1);
    expect(r.steps[1]!.error).toBe("exit code 1");
  });

  test("out of order: a step's end before its start, lines after its end, the start of the run last", () => {
    const r = apply(
      newRun(R),
      stepDone(1, "test", "passed"),
      stepStarted(1, "test"),
      out(1, "second", 1300),
      out(1, "first", 1200),
      stepStarted(0, "build"),
      started,
    );
    expect(brief(r)).toEqual(["0 build running []", "1 test passed [first,second]", "2 ? pending []"]);
    expect(r.flowName).toBe("smoke");
  });

  test("a replay after a lost connection applies each event once", () => {
    const live = apply(newRun(R), started, stepStarted(0, "build"), out(0, "a", 1100), out(0, "b", 1101), stepDone(0, "build", "passed"));
    const again = apply(
      live,
      [started, true],
      [stepStarted(0, "build"), true],
      [out(0, "a", 1100), true],
      [out(0, "b", 1101), true],
      [stepDone(0, "build", "passed"), true],
    );
    expect(brief(again)).toEqual(brief(live));
    // a line printed twice, live, is two lines
    expect(brief(apply(live, out(0, "b", 1101)))[0]).toBe("0 build passed [a,b,b]");
  });

  test("events of another run change nothing", () => {
    const r = newRun(R);
    expect(applyFlowEvent(r, { ...out(0, "x", 1), data: { ...(out(0, "x", 1).data as object), run_id: "other" } } as FlowEvent)).toBe(r);
  });
});

test("the stored step runs give each step its result and test counts", () => {
  const r = applyStoredSteps(apply(newRun(R), started, stepStarted(0, "build"), out(0, "ok", 1100)), [
    {
      id: "s0",
      step_index: 0,
      label: "build",
      status: "passed",
      duration_ms: 7,
      exit_code: 0,
      error: null,
      test_count: 3,
      passed_tests: 3,
      failed_tests: 0,
    },
    {
      id: "s1",
      step_index: 1,
      label: "test",
      status: "failed",
      duration_ms: 9,
      exit_code: 101,
      error: "1 test failed",
      test_count: 2,
      passed_tests: 1,
      failed_tests: 1,
    },
  ]);
  expect(brief(r)).toEqual(["0 build passed [ok]", "1 test failed []", "2 ? pending []"]);
  expect([r.steps[0]!.testCount, r.steps[1]!.exitCode, r.steps[1]!.error]).toEqual([3, 101, "1 test failed"]);
});
