// A build as the screen derives it from the daemon's events and record: the
// lines once each, the record winning over events that a replay repeated or
// lost, and a stop that stays a stop.
import { describe, expect, test } from "vitest";
import type { BuildInfo } from "../../generated/protocol";
import {
  applyBuildEvent,
  applyBuildStatus,
  buildStarted,
  forgetBuild,
  noBuilds,
  recordLines,
  type BuildEvent,
  type BuildsState,
} from "./builds";

const B = "b-1";
const apply = (s: BuildsState, ...events: BuildEvent[]) => events.reduce(applyBuildEvent, s);
const out = (line: string, stderr = false): BuildEvent => ({ kind: "BuildOutput", data: { build_id: B, line, is_stderr: stderr } });
const started: BuildEvent = { kind: "BuildStarted", data: { build_id: B, project_id: "p1" } };
const phase = (p: string): BuildEvent => ({ kind: "BuildPhaseChanged", data: { build_id: B, phase: p } });
const completed = (success: boolean): BuildEvent => ({ kind: "BuildCompleted", data: { build_id: B, success, duration_secs: 1.5 } });
const record = (status: string, output_lines: string[]): BuildInfo => ({
  id: B,
  project_id: "p1",
  status,
  phase: "build",
  output_lines,
  started_at: "2025-03-01T09:30:00Z",
  duration_secs: status === "running" ? null : 1.5,
});
const texts = (s: BuildsState) => s.byId[B]!.lines.map((l) => `${l.stderr ? "!" : ""}${l.text}`);

describe("a build from its events", () => {
  test("started, its phase, its lines in order, its end", () => {
    const s = apply(noBuilds, started, phase("building"), out("a"), out("b"), out("c", true), phase("done"), completed(false));
    const b = s.byId[B]!;
    expect([b.projectId, b.status, b.phase, b.durationSecs]).toEqual(["p1", "failed", "done", 1.5]);
    expect(texts(s)).toEqual(["a", "b", "!c"]);
    expect(s.order).toEqual([B]);
  });

  test("a build the screen started is listed before its first event, once", () => {
    const s = apply(buildStarted(noBuilds, B, "p1"), started, out("x"));
    expect(s.order).toEqual([B]);
    expect(texts(s)).toEqual(["x"]);
  });

  test("records read in any order sort by their start, newest first", () => {
    const at = (id: string, started_at: string): BuildInfo => ({ ...record("success", []), id, started_at });
    let s = applyBuildStatus(noBuilds, at("old", "2025-03-01T09:30:00Z"));
    s = applyBuildStatus(s, at("new", "2025-03-01T09:31:00Z"));
    s = applyBuildStatus(s, at("mid", "2025-03-01T09:30:30Z"));
    s = buildStarted(s, "just-started", "p1");
    expect(s.order).toEqual(["just-started", "new", "mid", "old"]);
  });

  test("newer builds come first", () => {
    const s = applyBuildEvent(apply(noBuilds, started), { kind: "BuildStarted", data: { build_id: "b-2", project_id: "p1" } });
    expect(s.order).toEqual(["b-2", B]);
  });
});

describe("the record after the end", () => {
  test("the event lines stay when they are the record's lines (and keep their streams)", () => {
    const s = applyBuildStatus(apply(noBuilds, started, out("a"), out("c", true), completed(false)), record("failed", ["a", "c"]));
    expect(texts(s)).toEqual(["a", "!c"]);
    expect(s.byId[B]!.settled).toBe(true);
  });

  test("a line repeated by a replay: the record's lines replace them", () => {
    const s = applyBuildStatus(apply(noBuilds, started, out("a"), out("a"), out("b"), completed(true)), record("success", ["a", "b"]));
    expect(texts(s)).toEqual(["a", "b"]);
  });

  test("lines missed while away, or the end seen before them, come from the record", () => {
    const s = applyBuildStatus(apply(noBuilds, completed(true)), record("success", ["one", "two"]));
    expect(texts(s)).toEqual(["one", "two"]);
    // a late replayed line after the record changes nothing
    expect(texts(apply(s, out("one")))).toEqual(["one", "two"]);
  });

  test("only standard error: the record starts with the empty standard output", () => {
    expect(recordLines([{ text: "e", stderr: true }])).toEqual(["", "e"]);
    expect(recordLines([])).toEqual([""]);
    const s = applyBuildStatus(apply(noBuilds, started, out("e", true), completed(false)), record("failed", ["", "e"]));
    expect(texts(s)).toEqual(["!e"]);
  });

  test("a build that could not run has its error as its one line", () => {
    const s = applyBuildStatus(apply(noBuilds, started, completed(false)), record("failed", ["Build timed out after 120s"]));
    expect(texts(s)).toEqual(["Build timed out after 120s"]);
  });

  test("a stopped build stays cancelled when its end arrives", () => {
    let s = applyBuildStatus(apply(noBuilds, started), { ...record("cancelled", []), duration_secs: null });
    s = apply(s, completed(false));
    expect(s.byId[B]!.status).toBe("cancelled");
  });

  test("a running record keeps the lines of events", () => {
    const s = applyBuildStatus(apply(noBuilds, started, out("a")), record("running", []));
    expect(texts(s)).toEqual(["a"]);
    expect(s.byId[B]!.settled).toBe(false);
  });

  test("a build the daemon forgot leaves the list", () => {
    const s = forgetBuild(apply(noBuilds, started), B);
    expect(s.order).toEqual([]);
    expect(s.byId[B]).toBeUndefined();
  });
});
