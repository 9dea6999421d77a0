import { describe, expect, it } from "vitest";
import type { DebugVariable, StackFrame } from "../../generated/protocol";
import {
  OUTPUT_LIMIT,
  applyDebugEvent,
  ask,
  giveUp,
  newSession,
  projectRelative,
  stoppedAt,
  type DebugEvent,
  type DebugState,
} from "./debugState";

const ids = { project_id: "p1", session_id: "s1" };
const stopped = (line: number): DebugEvent => ({
  kind: "DebuggerStopped",
  data: { ...ids, reason: "breakpoint", source_path: "/w/app.py", line, hit_breakpoint_ids: [1] },
});
const frames: StackFrame[] = [
  { id: 7, name: "total", source_path: "/w/app.py", line: 4, column: 1 },
  { id: 8, name: "<module>", source_path: "/w/app.py", line: 9, column: 1 },
];
const vars = (...names: string[]): DebugVariable[] =>
  names.map((name, i) => ({ name, value: String(i), type_name: "int", variables_reference: 0 }));
const variables = (list: DebugVariable[], seq = 12): DebugEvent => ({
  kind: "DebuggerVariables",
  data: { ...ids, frame_id: seq, variables: list },
});
const run = (s: DebugState, ...events: DebugEvent[]) => events.reduce(applyDebugEvent, s);

describe("a debug session from its events", () => {
  it("follows launch, a stop with its stack and locals, continue and the exit", () => {
    let s = run(newSession("p1", "s1"), { kind: "DebuggerLaunched", data: ids }, stopped(4));
    expect(s.phase).toBe("stopped");
    expect(s.stop).toEqual({ reason: "breakpoint", sourcePath: "/w/app.py", line: 4, hitBreakpointIds: [1] });
    expect(stoppedAt(s)).toEqual({ sourcePath: "/w/app.py", line: 4 });
    s = run(s, { kind: "DebuggerCallStack", data: { ...ids, frames } });
    expect(s.frames.map((f) => f.name)).toEqual(["total", "<module>"]);
    // a stop without its place (as debugpy sends them) is at the innermost frame
    const bare = run(newSession("p1", "s1"), {
      kind: "DebuggerStopped",
      data: { ...ids, reason: "step", source_path: null, line: null, hit_breakpoint_ids: [] },
    });
    expect(stoppedAt(bare)).toBeNull();
    expect(stoppedAt(run(bare, { kind: "DebuggerCallStack", data: { ...ids, frames: frames.slice(1) } }))).toEqual({
      sourcePath: "/w/app.py",
      line: 9,
    });
    // the frame's locals: the variables event answers the question in flight,
    // whatever request number the adapter gave it
    s = ask(s, { kind: "variables", reference: 7 });
    expect(s.inFlight).toMatchObject({ kind: "variables", reference: 7 });
    s = run(s, variables(vars("items", "sum")));
    expect(s.variables[7]!.map((v) => v.name)).toEqual(["items", "sum"]);
    expect(s.inFlight).toBeNull();

    s = run(s, { kind: "DebuggerContinued", data: ids });
    expect([s.phase, s.stop, s.frames, s.variables]).toEqual(["running", null, [], {}]);
    // a stack that comes after the program moved on is not shown
    s = run(s, { kind: "DebuggerCallStack", data: { ...ids, frames } });
    expect(s.frames).toEqual([]);
    s = run(s, { kind: "DebuggerExited", data: { ...ids, exit_code: 3 } });
    expect([s.phase, s.exitCode]).toEqual(["exited", 3]);
    // nothing after the end; nothing of another session
    expect(run(s, stopped(5), { kind: "DebuggerLaunched", data: ids })).toBe(s);
    const other = newSession("p1", "s2");
    expect(run(other, stopped(4), { kind: "DebuggerExited", data: { ...ids, exit_code: null } })).toBe(other);
  });

  it("answers questions in the order asked, one in flight, and never twice", () => {
    let s = run(newSession("p1", "s1"), stopped(4));
    s = ask(s, { kind: "variables", reference: 7 });
    s = ask(s, { kind: "evaluate", expression: "sum * 2", frameId: 7 });
    s = ask(s, { kind: "variables", reference: 7 }); // already asked
    s = ask(s, { kind: "variables", reference: 31 });
    expect([s.inFlight?.kind, s.queued.map((q) => q.kind)]).toEqual(["variables", ["evaluate", "variables"]]);
    // an answer of the wrong kind for the question in flight is not taken for it
    s = run(s, { kind: "DebuggerEvalResult", data: { ...ids, result: "stray", type_name: null } });
    expect(s.evaluations).toEqual([]);
    s = run(s, variables(vars("items")));
    expect(s.inFlight).toMatchObject({ kind: "evaluate", expression: "sum * 2" });
    s = run(s, { kind: "DebuggerEvalResult", data: { ...ids, result: "12", type_name: "int" } });
    expect(s.evaluations).toEqual([{ expression: "sum * 2", result: "12", typeName: "int", failed: false }]);
    s = run(s, variables(vars("a", "b")));
    expect(Object.keys(s.variables)).toEqual(["7", "31"]);
    expect(s.inFlight).toBeNull();
    // a variables event with nothing asked changes nothing
    expect(run(s, variables(vars("late")))).toBe(s);
    // a question given up lets the next one go
    s = ask(ask(s, { kind: "evaluate", expression: "x", frameId: null }), { kind: "evaluate", expression: "y", frameId: null });
    s = giveUp(s, s.inFlight!.serial, "no answer from the adapter");
    expect(s.evaluations.at(-1)).toEqual({ expression: "x", result: "no answer from the adapter", typeName: null, failed: true });
    expect(s.inFlight).toMatchObject({ expression: "y" });
    expect(giveUp(s, 999, "stale")).toBe(s);
  });

  it("keeps the end of a long output and the latest state of each breakpoint", () => {
    let s = newSession("p1", "s1");
    const chunk = "x".repeat(OUTPUT_LIMIT / 2);
    s = run(s, { kind: "DebuggerOutput", data: { ...ids, category: "telemetry", output: "debugpy" } });
    expect(s.output).toBe("");
    s = run(
      s,
      ...["a", chunk, chunk, "tail\n"].map((output): DebugEvent => ({
        kind: "DebuggerOutput",
        data: { ...ids, category: "stdout", output },
      })),
    );
    expect(s.output.length).toBe(OUTPUT_LIMIT);
    expect(s.output.endsWith("tail\n")).toBe(true);
    const bp = (verified: boolean, line: number): DebugEvent => ({
      kind: "BreakpointVerified",
      data: { ...ids, id: 1, verified, source_path: "/w/app.py", line },
    });
    s = run(s, bp(false, 4), bp(true, 5));
    expect(s.breakpoints[1]).toMatchObject({ verified: true, line: 5 });
  });

  it.each([
    ["/w/proj", "/w/proj/src/app.py", "src/app.py"],
    ["/w/proj/", "/w/proj/app.py", "app.py"],
    ["/w/proj", "/w/project/app.py", null],
    ["/w/proj", null, null],
  ])("in %s, %s is %s", (base, path, rel) => {
    expect(projectRelative(base, path)).toBe(rel);
  });
});
