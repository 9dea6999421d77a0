// What the Agents screen shows of the agent runs: the daemon's list
// (ListAgents: the projects' bots and the runs it holds), the runs that
// ended as the daemon keeps them (ListAgentRuns: with their reports), and
// what each run reported since (AgentReport* events, the mission agents'
// status changes). Pure: the screen and the tests apply the same rules.
import type { EventMeta } from "../../daemon";
import type { AgentInfo, AgentRunInfo, Events } from "../../generated/protocol";
import { statusWord } from "./names";

export interface Run {
  id: string;
  agentType: string;
  status: string;
  taskId: string | null;
  // the task's title as the daemon kept it with an ended run
  taskTitle: string | null;
  startedAt: string | null;
  costUsd: number | null;
  tokens: number | null;
  model: string | null;
  endedAt: string | null;
  // the last progress the run reported, and the percent that report gave
  progress: string | null;
  progressPercent: number | null;
  // how far the run is, as its reports or the daemon's list last said
  percent: number | null;
  blocked: string | null;
  summary: string | null;
  // the daemon still holds the run (listed, not ended)
  live: boolean;
}

export type RunEvent =
  | { kind: "AgentReportProgress"; data: Events["AgentReportProgress"] }
  | { kind: "AgentReportBlocked"; data: Events["AgentReportBlocked"] }
  | { kind: "AgentReportComplete"; data: Events["AgentReportComplete"] }
  | { kind: "AgentSpawned"; data: Events["AgentSpawned"] }
  | { kind: "MissionAgentStatusChanged"; data: Events["MissionAgentStatusChanged"] };

export const RUN_EVENTS = [
  "AgentReportProgress",
  "AgentReportBlocked",
  "AgentReportComplete",
  "AgentSpawned",
  "MissionAgentStatusChanged",
] as const;

export interface Runs {
  byId: ReadonlyMap<string, Run>;
  applied: readonly number[];
}

export const noRuns: Runs = { byId: new Map(), applied: [] };

const fresh = (id: string): Run => ({
  id,
  agentType: "agent",
  status: "Running",
  taskId: null,
  taskTitle: null,
  startedAt: null,
  costUsd: null,
  tokens: null,
  model: null,
  endedAt: null,
  progress: null,
  progressPercent: null,
  percent: null,
  blocked: null,
  summary: null,
  live: true,
});

// The daemon's list: listed runs are live with its figures; a run no longer
// listed has ended and keeps what it reported.
export function fromList(runs: Runs, agents: readonly AgentInfo[]): Runs {
  const byId = new Map<string, Run>();
  // a run the daemon no longer holds has ended, however it last reported
  for (const r of runs.byId.values())
    byId.set(r.id, { ...r, live: false, status: r.live && /^(Running|Paused)/.test(r.status) ? "Ended" : r.status });
  for (const a of agents) {
    const was = byId.get(a.id) ?? fresh(a.id);
    byId.set(a.id, {
      ...was,
      agentType: a.agent_type,
      status: statusWord(a.status),
      taskId: a.task_id ?? was.taskId,
      startedAt: a.started_at ?? was.startedAt,
      costUsd: a.cost_usd ?? was.costUsd,
      percent: a.progress_pct ?? was.percent,
      live: true,
    });
  }
  return { ...runs, byId };
}

// The runs that ended as the daemon keeps them: each one ended with its
// outcome, report and figures, whatever this screen saw of it. A run the
// daemon still lists as live has not ended.
const OUTCOMES: Record<string, string> = { completed: "Completed", failed: "Failed", stopped: "Stopped" };
export function withEnded(runs: Runs, ended: readonly AgentRunInfo[]): Runs {
  const byId = new Map(runs.byId);
  for (const e of ended) {
    const was = byId.get(e.agent_id) ?? fresh(e.agent_id);
    if (was.live && e.outcome === "stopped") continue;
    byId.set(e.agent_id, {
      ...was,
      agentType: e.agent_type,
      taskId: e.task_id,
      taskTitle: e.task_title,
      status: OUTCOMES[e.outcome] ?? statusWord(e.outcome),
      startedAt: e.started_at ?? was.startedAt,
      endedAt: e.ended_at ?? was.endedAt,
      costUsd: e.cost_usd ?? was.costUsd,
      tokens: e.tokens ?? was.tokens,
      model: e.model ?? was.model,
      summary: e.report ?? was.summary,
      percent: e.outcome === "completed" ? 100 : was.percent,
      blocked: null,
      live: false,
    });
  }
  return { ...runs, byId };
}

function change(runs: Runs, id: string, f: (r: Run) => Run): Runs {
  const byId = new Map(runs.byId);
  byId.set(id, f(byId.get(id) ?? fresh(id)));
  return { ...runs, byId };
}

export function applyRunEvent(runs: Runs, event: RunEvent, meta?: EventMeta): Runs {
  if (meta?.seq !== undefined) {
    if (runs.applied.includes(meta.seq)) return runs;
    runs = { ...runs, applied: [...runs.applied, meta.seq].slice(-1000) };
  }
  switch (event.kind) {
    case "AgentReportProgress": {
      const d = event.data;
      return change(runs, d.agent_id, (r) => ({
        ...r,
        taskId: d.task_id,
        progress: d.message,
        progressPercent: d.percent_complete,
        percent: d.percent_complete ?? r.percent,
        blocked: null,
      }));
    }
    case "AgentReportBlocked":
      return change(runs, event.data.agent_id, (r) => ({ ...r, taskId: event.data.task_id, blocked: event.data.reason }));
    case "AgentReportComplete":
      return change(runs, event.data.agent_id, (r) => ({
        ...r,
        taskId: event.data.task_id,
        // what the run used, when it reported usage
        costUsd: event.data.cost_usd ?? r.costUsd,
        tokens: event.data.tokens ?? r.tokens,
        summary: event.data.summary,
        status: "Completed",
        percent: 100,
        live: false,
      }));
    case "AgentSpawned":
      return change(runs, event.data.agent_id, (r) => ({ ...r, agentType: event.data.agent_type, taskId: event.data.task_id }));
    case "MissionAgentStatusChanged": {
      const s = event.data.status;
      const ended = s === "stopped" || s === "completed";
      if (!runs.byId.has(event.data.agent_id) && !ended) return runs;
      return change(runs, event.data.agent_id, (r) => ({ ...r, status: statusWord(s), live: r.live && !ended }));
    }
  }
}

// Live runs first (oldest first), then the ended ones (newest first).
export function ordered(runs: Runs): Run[] {
  return [...runs.byId.values()].sort((a, b) => {
    if (a.live !== b.live) return a.live ? -1 : 1;
    if (!a.live) {
      const end = (b.endedAt ?? b.startedAt ?? "").localeCompare(a.endedAt ?? a.startedAt ?? "");
      if (end) return end;
    }
    return (a.startedAt ?? "").localeCompare(b.startedAt ?? "") || a.id.localeCompare(b.id);
  });
}

// The daemon answered a stop of the run.
export function stopped(runs: Runs, id: string): Runs {
  return change(runs, id, (r) => ({ ...r, status: "Stopped", live: false }));
}
