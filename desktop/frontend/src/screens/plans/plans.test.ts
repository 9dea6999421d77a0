import { describe, expect, it } from "vitest";
import type { PlanInfo } from "../../generated/protocol";
import { applyCloneEvent, applyCloneStatus, familyKey, planFamilies, startedClone, type CloneEvent } from "./plans";

function plan(id: string, version: number, updated: string, name = id): PlanInfo {
  return {
    id,
    project_id: "p",
    name,
    plan_type: "feature",
    content: "",
    status: "draft",
    created_at: updated,
    updated_at: updated,
    version,
  };
}

describe("plan families", () => {
  it.each([
    ["add-login", "add-login"],
    ["2025-06-01-add-login-v2", "add-login"],
    ["2025-06-01-2024-01-01-x-v3-v4", "2024-01-01-x-v3"],
    ["éclair-über", "éclair-über"],
    ["2025-06-01-v2", "2025-06-01-v2"],
  ])("%s belongs to %s", (id, key) => {
    expect(familyKey(id)).toBe(key);
  });

  it("gathers the versions of a name, newest first, families by their latest change", () => {
    const families = planFamilies([
      plan("add-login", 1, "2025-06-01T10:00:00Z"),
      plan("fix-crash", 1, "2025-06-02T09:00:00Z"),
      plan("2025-06-03-add-login-v3", 3, "2025-06-03T08:00:00Z"),
      plan("2025-06-01-add-login-v2", 2, "2025-06-01T11:00:00Z"),
    ]);
    expect(families.map((f) => [f.key, f.versions.map((v) => v.version)])).toEqual([
      ["add-login", [3, 2, 1]],
      ["fix-crash", [1]],
    ]);
  });
});

describe("blueprint cloning", () => {
  const progress = (stage: string, pct: number, id = "site"): CloneEvent => ({
    kind: "BlueprintCloneProgress",
    data: { clone_id: id, stage, message: `${stage}...`, progress_pct: pct },
  });

  it("moves forward through the stages however the events arrive, and stays ended", () => {
    let s = startedClone("site", "https://example.invalid/t.git");
    for (const e of [
      progress("cloning", 10),
      progress("installing", 50),
      progress("setup", 40),
      progress("installing", 50),
      progress("x", 1, "other"),
    ])
      s = applyCloneEvent(s, e);
    expect([s.stage, s.percent]).toEqual(["installing", 50]);
    s = applyCloneEvent(s, { kind: "BlueprintCloneComplete", data: { clone_id: "site", project_path: "/w/site", project_id: "site-1" } });
    const done = s;
    s = applyCloneEvent(s, progress("finishing", 90));
    s = applyCloneEvent(s, { kind: "BlueprintCloneFailed", data: { clone_id: "site", error: "late" } });
    s = applyCloneStatus(s, { clone_id: "site", stage: "installing", message: "Installing dependencies..." });
    expect(s).toBe(done);
    expect(s.outcome).toEqual({ kind: "done", projectId: "site-1", projectPath: "/w/site" });
  });

  it("takes the end from a status answer when the events were missed, and no stage behind", () => {
    let s = applyCloneEvent(startedClone("site", "u"), progress("installing", 50));
    expect(applyCloneStatus(s, { clone_id: "site", stage: "setup", message: "Setting up project..." })).toBe(s);
    s = applyCloneStatus(s, { clone_id: "site", stage: "error", message: "git clone failed: fatal: not found" });
    expect(s.outcome).toEqual({ kind: "failed", error: "git clone failed: fatal: not found" });
    expect(s.message).toBe("git clone failed: fatal: not found");
  });
});
