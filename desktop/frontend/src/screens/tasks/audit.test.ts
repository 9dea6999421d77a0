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
      "an agent's report, who before what it left",
      { action: "agent_completed", oldValue: null, newValue: "The notes are written.", actor: "an agent" },
      "Agent finished by an agent: The notes are written.",
    ],
    [
      "a status the user changed",
      { action: "status_changed", oldValue: "pending", newValue: "in_progress", actor: "user" },
      "Status changed by you: pending → in progress",
    ],
    [
      "a status the daemon changed",
      { action: "status_changed", oldValue: "pending", newValue: "in_progress", actor: "system:auto_activate" },
      "Status changed by the daemon: pending → in progress",
    ],
    ["a creation, without its value", { action: "created", oldValue: null, newValue: "pending", actor: "user" }, "Created by you"],
    ["no actor", { action: "agent_progress", oldValue: null, newValue: "# Half done\nmore", actor: null }, "Progress: Half done …"],
  ])("%s", (_, row, text) => {
    expect(sentence(row)).toBe(text);
  });
});
