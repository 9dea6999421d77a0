// The builds the screen knows, from the daemon's build events and its
// answers to GetBuildStatus. The daemon hands a build's output over once
// the command has ended (first the standard output, then the standard
// error) and keeps the same lines in the build's record; the record is the
// truth: when it is read after the end, the lines from events stay only
// when they are the record's lines exactly (they carry which stream each
// came from), otherwise the record's replace them. So a replay after a lost
// connection that repeated or missed a line cannot leave it so.
import type { BuildInfo, Events } from "../../generated/protocol";

export interface BuildLine {
  text: string;
  stderr: boolean;
}

export interface BuildView {
  id: string;
  projectId: string | null;
  // "running", "success", "failed" or "cancelled", as the daemon says
  status: string;
  phase: string | null;
  lines: BuildLine[];
  startedAt: string | null;
  durationSecs: number | null;
  // the lines are the daemon's stored record (no more events change them)
  settled: boolean;
}

export type BuildEvent =
  | { kind: "BuildStarted"; data: Events["BuildStarted"] }
  | { kind: "BuildPhaseChanged"; data: Events["BuildPhaseChanged"] }
  | { kind: "BuildOutput"; data: Events["BuildOutput"] }
  | { kind: "BuildCompleted"; data: Events["BuildCompleted"] };

export const BUILD_EVENTS = ["BuildStarted", "BuildPhaseChanged", "BuildOutput", "BuildCompleted"] as const;

// Builds by id, newest first in `order`.
export interface BuildsState {
  byId: Readonly<Record<string, BuildView>>;
  order: readonly string[];
}

export const noBuilds: BuildsState = { byId: {}, order: [] };

function blank(id: string, projectId: string | null): BuildView {
  return { id, projectId, status: "running", phase: null, lines: [], startedAt: null, durationSecs: null, settled: false };
}

function put(s: BuildsState, b: BuildView): BuildsState {
  const known = b.id in s.byId;
  return { byId: { ...s.byId, [b.id]: b }, order: known ? s.order : [b.id, ...s.order] };
}

// A build the screen started: known before its first event.
export function buildStarted(s: BuildsState, id: string, projectId: string): BuildsState {
  if (s.byId[id]) return s;
  return put(s, blank(id, projectId));
}

export function applyBuildEvent(s: BuildsState, e: BuildEvent): BuildsState {
  const id = e.data.build_id;
  const b = s.byId[id];
  switch (e.kind) {
    case "BuildStarted":
      if (b) return b.projectId ? s : put(s, { ...b, projectId: e.data.project_id });
      return put(s, blank(id, e.data.project_id));
    case "BuildPhaseChanged":
      if (!b) return put(s, { ...blank(id, null), phase: e.data.phase });
      return b.phase === e.data.phase ? s : put(s, { ...b, phase: e.data.phase });
    case "BuildOutput": {
      const base = b ?? blank(id, null);
      if (base.settled) return s;
      return put(s, { ...base, lines: [...base.lines, { text: e.data.line, stderr: e.data.is_stderr }] });
    }
    case "BuildCompleted": {
      const base = b ?? blank(id, null);
      // a stop recorded as "cancelled" stays so; the end says the rest
      const status = base.status === "cancelled" ? base.status : e.data.success ? "success" : "failed";
      return put(s, { ...base, status, durationSecs: e.data.duration_secs });
    }
  }
}

// The lines of a build's record as the daemon makes them from the two
// streams: the standard output's lines, a line break, the standard error's
// lines, split again into lines (no empty last line after a final break).
export function recordLines(lines: readonly BuildLine[]): string[] {
  const out = lines.filter((l) => !l.stderr).map((l) => l.text);
  const err = lines.filter((l) => l.stderr).map((l) => l.text);
  const joined = `${out.join("\n")}\n${err.join("\n")}`;
  const split = joined.split("\n");
  if (split.length > 0 && split[split.length - 1] === "") split.pop();
  return split;
}

const same = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((x, i) => x === b[i]);

// The daemon's record of a build.
export function applyBuildStatus(s: BuildsState, info: BuildInfo): BuildsState {
  const b = s.byId[info.id] ?? blank(info.id, info.project_id);
  const running = info.status === "running";
  let lines = b.lines;
  if (!running) {
    // in the record's order: standard output first, as the events came
    const ordered = [...b.lines.filter((l) => !l.stderr), ...b.lines.filter((l) => l.stderr)];
    lines = same(recordLines(ordered), info.output_lines) ? ordered : info.output_lines.map((text) => ({ text, stderr: false }));
  }
  return newestFirst(
    put(s, {
      ...b,
      projectId: info.project_id,
      status: info.status,
      phase: b.phase ?? (running ? info.phase : null),
      lines,
      startedAt: info.started_at,
      durationSecs: info.duration_secs ?? b.durationSecs,
      settled: !running,
    }),
  );
}

// Records read in any order (after a reload, all at once) sort by their
// start; a build whose start is not known yet is the newest.
function newestFirst(s: BuildsState): BuildsState {
  const at = (id: string) => s.byId[id]?.startedAt ?? null;
  const order = [...s.order].sort((a, b) => {
    const x = at(a);
    const y = at(b);
    if (x === y) return 0;
    if (x === null) return -1;
    if (y === null) return 1;
    return Date.parse(y) - Date.parse(x);
  });
  return order.every((id, i) => id === s.order[i]) ? s : { ...s, order };
}

// A build the daemon no longer knows (it keeps a bounded number of
// finished ones) leaves the list.
export function forgetBuild(s: BuildsState, id: string): BuildsState {
  if (!s.byId[id]) return s;
  const byId = { ...s.byId };
  delete byId[id];
  return { byId, order: s.order.filter((x) => x !== id) };
}

export const isRunning = (b: BuildView) => b.status === "running";
