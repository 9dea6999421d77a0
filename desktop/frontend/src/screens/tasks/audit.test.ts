import { describe, expect, it } from "vitest";
import { auditWords, type AuditRow } from "./audit";

const said = (t: string) => t;
const sentence = (row: AuditRow) => {
  const { what, rest } = auditWords(row, said);
  return what + rest;
};

describe("an audit row as a sentence", () => {
  it.each<[string, AuditRow, string]>([
    [
      "an agent's report, then who wrote it",
      { action: "agent_completed", oldValue: null, newValue: "The notes are written.", actor: "an agent" },
      "Agent finished: The notes are written. · by an agent",
    ],
    [
      "a status the user changed",
      { action: "status_changed", oldValue: "pending", newValue: "in_progress", actor: "user" },
      "Status changed: Pending → In progress · by you",
    ],
    [
      "a status the daemon changed",
      { action: "status_changed", oldValue: "pending", newValue: "in_progress", actor: "system:auto_activate" },
      "Status changed: Pending → In progress · by the daemon",
    ],
    [
      "a status as the daemon records it, by the column's name",
      { action: "status_changed", oldValue: "pending", newValue: "inprogress", actor: "user" },
      "Status changed: Pending → In progress · by you",
    ],
    [
      "a task done, its column's name",
      { action: "completed", oldValue: "review", newValue: "completed", actor: "user" },
      "Status changed: Review → Done · by you",
    ],
    [
      "a priority, in words with its number",
      { action: "priority_changed", oldValue: "50", newValue: "90", actor: "user" },
      "Priority changed: normal priority (50) → high priority (90) · by you",
    ],
    ["a creation, without its value", { action: "created", oldValue: null, newValue: "pending", actor: "user" }, "Created · by you"],
    ["no actor", { action: "agent_progress", oldValue: null, newValue: "# Half done\nmore", actor: null }, "Progress: Half done …"],
  ])("%s", (_, row, text) => {
    expect(sentence(row)).toBe(text);
  });
});
