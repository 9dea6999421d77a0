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
      "Status changed: pending → in progress · by you",
    ],
    [
      "a status the daemon changed",
      { action: "status_changed", oldValue: "pending", newValue: "in_progress", actor: "system:auto_activate" },
      "Status changed: pending → in progress · by the daemon",
    ],
    ["a creation, without its value", { action: "created", oldValue: null, newValue: "pending", actor: "user" }, "Created · by you"],
    ["no actor", { action: "agent_progress", oldValue: null, newValue: "# Half done\nmore", actor: null }, "Progress: Half done …"],
  ])("%s", (_, row, text) => {
    expect(sentence(row)).toBe(text);
  });
});
