import { describe, expect, it } from "vitest";
import { costWords } from "../../app/words";
import type { AgentRunInfo } from "../../generated/protocol";
import { controlsOf } from "./mission";
import { agentKind, reportWords, statusWord } from "./names";
import { applyRunEvent, fromList, noRuns, ordered, withEnded } from "./runs";

const kept = (over: Partial<AgentRunInfo>): AgentRunInfo => ({
  agent_id: "agent-1",
  agent_type: "coder",
  task_id: "t1",
  task_title: "Write the notes",
  outcome: "completed",
  report: "# Notes read",
  model: "Claude CLI",
  started_at: "2026-01-02T10:00:00Z",
  ended_at: "2026-01-02T10:05:00Z",
  duration_ms: 300000,
  cost_usd: null,
  tokens: null,
  ...over,
});

describe("the runs the daemon kept", () => {
  it("are ended runs with their reports, though this screen saw none of them live", () => {
    const runs = ordered(
      withEnded(noRuns, [kept({}), kept({ agent_id: "agent-2", outcome: "failed", report: "boom", ended_at: "2026-01-02T11:00:00Z" })]),
    );
    expect(runs.map((r) => [r.id, r.status, r.live, r.summary, r.taskTitle])).toEqual([
      ["agent-2", "Failed", false, "boom", "Write the notes"],
      ["agent-1", "Completed", false, "# Notes read", "Write the notes"],
    ]);
  });

  it("end a run seen live, and keep what it reported", () => {
    let runs = fromList(noRuns, [
      { id: "agent-1", agent_type: "coder", status: "Running", task_id: "t1", progress_pct: 40, started_at: null, cost_usd: null },
    ]);
    runs = applyRunEvent(runs, {
      kind: "AgentReportProgress",
      data: { agent_id: "agent-1", task_id: "t1", message: "Using bash", percent_complete: null },
    });
    runs = withEnded(runs, [kept({ report: null })]);
    const r = runs.byId.get("agent-1")!;
    expect([r.live, r.status, r.progress, r.summary, r.percent]).toEqual([false, "Completed", "Using bash", null, 100]);
  });

  it.each([
    [{ cost_usd: 0.0123, tokens: 4210 }, "$0.0123 · 4,210 tokens"],
    [{}, "cost not reported"],
  ])("carry the usage a run's end reported (%o)", (usage, words) => {
    const runs = applyRunEvent(noRuns, {
      kind: "AgentReportComplete",
      data: { agent_id: "agent-1", task_id: "t1", summary: "Counted", artifacts: [], ...usage },
    });
    const r = runs.byId.get("agent-1")!;
    expect(costWords(r.costUsd, r.tokens)).toBe(words);
  });

  it("leave a run the daemon still lists as running when they hold it as stopped", () => {
    const live = fromList(noRuns, [
      { id: "agent-1", agent_type: "coder", status: "Running", task_id: "t1", progress_pct: null, started_at: null, cost_usd: null },
    ]);
    expect(withEnded(live, [kept({ outcome: "stopped", report: null })]).byId.get("agent-1")!.live).toBe(true);
  });
});

describe("words of a run", () => {
  it.each([
    ['Failed { reason: "boom" }', "Failed"],
    ['failed { reason: "boom" }', "Failed"],
    ["Running", "Running"],
    ["in_progress", "In progress"],
  ])("state %s", (status, word) => expect(statusWord(status)).toBe(word));
  it.each([
    ["coder", "Coder agent"],
    ["Sidekick { version: None }", "Sidekick bot"],
    ['Custom { binary_path: "/x", config_format: "toml" }', "Custom bot"],
  ])("kind %s", (type, word) => expect(agentKind(type)).toBe(word));
});

describe("mission control offers what an agent's state admits", () => {
  it.each([
    ["Working", ["MissionPauseAgent", "MissionStopAgent"]],
    ["Idle", ["MissionPauseAgent", "MissionStopAgent"]],
    ["Blocked", ["MissionPauseAgent", "MissionStopAgent"]],
    ["Paused", ["MissionResumeAgent", "MissionStopAgent"]],
    ["Done", []],
    ["Error", []],
  ])("%s", (status, controls) => expect(controlsOf(status)).toEqual(controls));
});

describe("a run's progress in words", () => {
  const TASK = "0b9149c9-2f4e-4c1a-9d57-5f3b1c7e8a10";
  const AGENT = "agent-7f1c2d3e-4b5a-4c6d-8e9f-0a1b2c3d4e5f";
  const names = new Map([[TASK, "Write the notes"]]);
  it.each([
    // the first report of every run, as the daemon sends it: its start, by its percent
    [`Agent ${AGENT} starting on task ${TASK}`, 0, "Starting work"],
    ["Begun", 0, "Starting work"],
    ["Using bash", null, "Using bash"],
    [`Iteration 2/4 of ${TASK}`, 50, "Iteration 2/4 of “Write the notes”"],
    [`Agent ${AGENT} starting on task ${TASK}`, null, "Agent another one starting on task “Write the notes”"],
  ])("%s at %s %%", (message, percent, words) => {
    const runs = applyRunEvent(noRuns, {
      kind: "AgentReportProgress",
      data: { agent_id: AGENT, task_id: TASK, message, percent_complete: percent },
    });
    const r = runs.byId.get(AGENT)!;
    expect(reportWords(r.progress!, r.progressPercent, names)).toBe(words);
  });

  it("is the latest report's, not the percent the daemon's list gave", () => {
    let runs = applyRunEvent(noRuns, {
      kind: "AgentReportProgress",
      data: { agent_id: "agent-1", task_id: "t1", message: "Starting", percent_complete: 0 },
    });
    runs = applyRunEvent(runs, {
      kind: "AgentReportProgress",
      data: { agent_id: "agent-1", task_id: "t1", message: "Using bash", percent_complete: null },
    });
    const r = runs.byId.get("agent-1")!;
    expect([reportWords(r.progress!, r.progressPercent, new Map()), r.percent]).toEqual(["Using bash", 0]);
  });
});
