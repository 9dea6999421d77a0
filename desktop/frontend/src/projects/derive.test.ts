// The state the sidebar derives: project order, session labels kept in
// the "global" section, the search by title, and the list as events change it.
import { describe, expect, it } from "vitest";
import type { Event, ProjectInfo, SessionInfo } from "../generated/protocol";
import { applySessionEvent, orderProjects, readLabels, sessionTitle, visibleSessions, withLabel } from "./derive";

const project = (id: string, name: string, updated_at: string): ProjectInfo => ({
  id, name, path: `/p/${id}`, color_name: null, color_hex: null, created_at: "2025-01-01T00:00:00+00:00", updated_at, org_id: null,
});
const session = (id: string, title: string | null, updated_at: string): SessionInfo => ({
  id, project_id: "p1", state: "idle", model: null, created_at: "2025-01-01T00:00:00+00:00", updated_at,
  message_count: 0, total_cost: 0, title, ephemeral: false, folder_id: null,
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

describe("session labels", () => {
  it("keeps the section's other members and drops labels that are empty or malformed", () => {
    const global = { theme: "dark", session_labels: { s1: { title: "Old", pinned: true }, s2: "junk", s3: { pinned: "yes" } } };
    expect(readLabels(global)).toEqual({ s1: { title: "Old", pinned: true } });
    const renamed = withLabel(global, "s1", { title: "  New name " });
    expect(renamed.theme).toBe("dark");
    expect(readLabels(renamed)).toEqual({ s1: { title: "New name", pinned: true } });
    const unpinned = withLabel(withLabel(renamed, "s1", { pinned: false, title: "" }), "s4", { archived: true });
    expect(readLabels(unpinned)).toEqual({ s4: { archived: true } });
    expect(readLabels(withLabel(null, "s5", { pinned: true }))).toEqual({ s5: { pinned: true } });
  });
});

describe("visibleSessions", () => {
  const sessions = [
    session("s1", "Fix the build", "2025-03-01T10:00:00+00:00"),
    session("s2", "Ｒｅｆａｃｔｏｒ parser", "2025-03-03T10:00:00+00:00"),
    session("s3", null, "2025-03-02T10:00:00+00:00"),
    session("s4", "Build docs", "2025-03-04T10:00:00+00:00"),
  ];
  const labels = { s1: { pinned: true }, s3: { title: "Release notes" }, s4: { archived: true } };
  const cases: [string, boolean, string[]][] = [
    ["", false, ["s1", "s2", "s3"]],
    ["", true, ["s1", "s4", "s2", "s3"]],
    ["build", false, ["s1"]],
    ["BUILD", true, ["s1", "s4"]],
    ["refactor", false, ["s2"]],
    ["release", false, ["s3"]],
    ["nothing", true, []],
  ];
  it.each(cases)("query %j, archived shown %s", (query, showArchived, ids) => {
    expect(visibleSessions(sessions, labels, { query, showArchived }).map((s) => s.id)).toEqual(ids);
  });
  it("shows the user's title over the daemon's", () => {
    expect(sessionTitle(sessions[2]!, labels)).toBe("Release notes");
    expect(sessionTitle(sessions[0]!, labels)).toBe("Fix the build");
    expect(sessionTitle(sessions[2]!, {})).toMatch(/^New session · /);
  });
});

describe("applySessionEvent", () => {
  const list = [session("s1", null, "2025-03-01T10:00:00+00:00"), session("s2", "Two", "2025-03-02T10:00:00+00:00")];
  it("removes a deleted session, follows states, titles and costs, and ignores the rest", () => {
    const deleted = applySessionEvent(list, { kind: "SessionStateChanged", data: { session_id: "s1", old_state: "any", new_state: "deleted" } });
    expect(deleted.map((s) => s.id)).toEqual(["s2"]);
    const running = applySessionEvent(list, { kind: "SessionStateChanged", data: { session_id: "s2", old_state: "idle", new_state: "running" } });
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
