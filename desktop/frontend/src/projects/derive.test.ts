// The state the sidebar derives: project order, the search by title, and
// the list as events change it.
import { describe, expect, it } from "vitest";
import type { Event, ProjectInfo, SessionInfo } from "../generated/protocol";
import { applySessionEvent, orderProjects, sessionSize, sessionTitle, visibleSessions } from "./derive";

const project = (id: string, name: string, updated_at: string): ProjectInfo => ({
  id,
  name,
  path: `/p/${id}`,
  color_name: null,
  color_hex: null,
  created_at: "2025-01-01T00:00:00+00:00",
  updated_at,
  org_id: null,
});
const session = (id: string, title: string | null, updated_at: string): SessionInfo => ({
  id,
  project_id: "p1",
  state: "idle",
  model: null,
  created_at: "2025-01-01T00:00:00+00:00",
  updated_at,
  message_count: 0,
  total_cost: 0,
  title,
  ephemeral: false,
  folder_id: null,
});

describe("orderProjects", () => {
  it("puts the most recently opened first, equal times by name, whatever the answer's order", () => {
    const list = [
      project("a", "zeta", "2025-03-01T10:00:00+00:00"),
      project("b", "alpha", "2025-03-02T09:00:00.123456+00:00"),
      project("c", "beta", "2025-03-01T10:00:00+00:00"),
      project("d", "old", "not a time"),
    ];
    expect(orderProjects(list).map((p) => p.id)).toEqual(["b", "c", "a", "d"]);
    expect(orderProjects([...list].reverse()).map((p) => p.id)).toEqual(["b", "c", "a", "d"]);
  });
});

describe("visibleSessions", () => {
  const sessions = [
    session("s1", "Fix the build", "2025-03-01T10:00:00+00:00"),
    session("s2", "Ｒｅｆａｃｔｏｒ parser", "2025-03-03T10:00:00+00:00"),
    session("s3", null, "2025-03-02T10:00:00+00:00"),
    session("s4", "Build docs", "2025-03-04T10:00:00+00:00"),
  ];
  const cases: [string, string[]][] = [
    ["", ["s4", "s2", "s3", "s1"]],
    ["build", ["s4", "s1"]],
    ["  BUILD ", ["s4", "s1"]],
    ["refactor", ["s2"]],
    ["new session", ["s3"]],
    ["nothing", []],
  ];
  it.each(cases)("query %j", (query, ids) => {
    expect(visibleSessions(sessions, query).map((s) => s.id)).toEqual(ids);
  });
  it("shows the daemon's title, else the time the session was started", () => {
    expect(sessionTitle(sessions[0]!)).toBe("Fix the build");
    expect(sessionTitle(sessions[2]!)).toMatch(/^New session · /);
    expect(sessionTitle({ ...sessions[0]!, title: "" })).toMatch(/^New session · /);
  });
});

describe("applySessionEvent", () => {
  const list = [session("s1", null, "2025-03-01T10:00:00+00:00"), session("s2", "Two", "2025-03-02T10:00:00+00:00")];
  it("removes a deleted session, follows states, titles and costs, and ignores the rest", () => {
    const deleted = applySessionEvent(list, {
      kind: "SessionStateChanged",
      data: { session_id: "s1", old_state: "any", new_state: "deleted" },
    });
    expect(deleted.map((s) => s.id)).toEqual(["s2"]);
    const running = applySessionEvent(list, {
      kind: "SessionStateChanged",
      data: { session_id: "s2", old_state: "idle", new_state: "running" },
    });
    expect(running[1]!.state).toBe("running");
    expect(running[0]).toBe(list[0]);
    const titled = applySessionEvent(list, { kind: "SessionTitleGenerated", data: { session_id: "s1", title: "Named" } });
    expect(titled[0]!.title).toBe("Named");
    const cost = applySessionEvent(list, {
      kind: "CostUpdated",
      data: { session_id: "s2", input_tokens: 1, output_tokens: 2, cost_usd: 0.5, total_cost: 1.25 },
    });
    expect(cost[1]!.total_cost).toBe(1.25);
    const done = applySessionEvent(list, { kind: "ChatMessageComplete", data: { session_id: "s1", message_id: "m" } } as Event);
    expect(Date.parse(done[0]!.updated_at)).toBeGreaterThan(Date.parse(list[0]!.updated_at));
    // events of other sessions or kinds leave the same array
    expect(applySessionEvent(list, { kind: "SessionTitleGenerated", data: { session_id: "s9", title: "x" } })).toBe(list);
    expect(applySessionEvent(list, { kind: "ChatChunk", data: { session_id: "s1", chunk: "a", message_id: "m" } })).toBe(list);
  });
});

describe("sessionSize", () => {
  it.each([
    ["one question whose turn failed (its placeholder and error row)", 3, 1, "1 question"],
    ["two exchanges", 4, 2, "2 questions"],
    ["a session not asked anything yet", 0, 0, "no questions yet"],
    ["a daemon that does not count questions", 3, undefined, "3 messages"],
  ])("%s", (_, message_count, question_count, words) => {
    const s = { ...session("s", null, "2025-01-01T00:00:00+00:00"), message_count };
    expect(sessionSize(question_count === undefined ? s : { ...s, question_count })).toBe(words);
  });
});
