import { describe, expect, it } from "vitest";
import { entryWords, kindOf } from "./words";

const TASK = "0b9149c9-2f4e-4c1a-9d57-5f3b1c7e8a10";
const AGENT = `agent-${"7f1c2d3e-4b5a-4c6d-8e9f-0a1b2c3d4e5f"}`;
const names = new Map([[TASK, "Write the notes"]]);

describe("a changelog entry in words", () => {
  it.each([
    [`TaskProgress { progress_pct: 0, message: "Agent ${AGENT} starting on task ${TASK}" }`, "Progress 0%: Starting work"],
    [`TaskProgress { progress_pct: 42.5, message: "half \\"way\\"" }`, 'Progress 43%: half "way"'],
    [`TaskClaimed { agent_id: "${AGENT}" }`, "An agent took the task"],
    [`TaskCompleted { success: false, summary: "${TASK} broke" }`, "Task failed: “Write the notes” broke"],
    [`FileModified { path: "src/a.ts", change_type: Modified, diff_preview: None }`, "Modified: src/a.ts"],
    [`FileModified { path: "b, c.ts", change_type: Created, diff_preview: Some("+x") }`, "Created: b, c.ts"],
    [`CheckpointCreated { checkpoint_id: "cp-${TASK}-toolu_w2" }`, "Checkpoint made"],
    [`BuildCompleted { success: true, duration_ms: 1500 }`, "Build succeeded after 1.5 s"],
    [`Error { code: 7, message: "no ${TASK}" }`, "Error 7: no “Write the notes”"],
    [`TaskCompleted { success: true, summary: "Reading\\n# Notes read\\n- **parse** \\u{1f600}" }`, "Task done: Reading …"],
    [`Custom { name: "tab\\there" }`, "tab\there"],
  ])("%s", (text, words) => {
    expect(entryWords(text, text, names)).toBe(words);
    expect(entryWords(text, text, names)).not.toMatch(/[0-9a-f]{8}-[0-9a-f]{4}/);
  });

  it("keeps the daemon's own summary and names the kind", () => {
    const text = 'TaskCreated { title: "Ship it", task_type: "feature", priority: 2 }';
    expect(entryWords(text, "Task created: Ship it")).toBe("Task created: Ship it");
    expect(kindOf(text)).toBe("task created");
  });
});
