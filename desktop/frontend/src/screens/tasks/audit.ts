// An audit row of a task on one line: what happened, the value it left,
// then who did it ("Agent finished: The notes are written. · by an agent").
import { plainLine } from "../agents/names";
import { priorityWords, statusWords } from "./board";

// What an audit row's action is called, and whether its values are worth
// showing (an agent's id is said by "by an agent" already).
const AUDIT_ACTIONS: Record<string, { words: string; values: "change" | "new" | "none" }> = {
  // the new value of a creation is the status it starts in
  created: { words: "Created", values: "none" },
  task_created: { words: "Created", values: "new" },
  status_changed: { words: "Status changed", values: "change" },
  completed: { words: "Status changed", values: "change" },
  priority_changed: { words: "Priority changed", values: "change" },
  assigned: { words: "Assigned", values: "none" },
  dependency_added: { words: "Waits for", values: "new" },
  dependency_removed: { words: "No longer waits for", values: "new" },
  agent_spawned: { words: "Agent started", values: "none" },
  agent_progress: { words: "Progress", values: "new" },
  agent_blocked: { words: "Blocked", values: "new" },
  agent_completed: { words: "Agent finished", values: "new" },
  agent_request_approval: { words: "Approval asked", values: "new" },
};

// The actions whose values are statuses.
const STATUS_VALUES = new Set(["status_changed", "completed"]);

export interface AuditRow {
  action: string;
  oldValue: string | null;
  newValue: string | null;
  // who did it, in words ("an agent", "user"), or none
  actor: string | null;
}

// The row's action, and the rest of its sentence. `said` puts the ids a
// value names into words.
export function auditWords(row: AuditRow, said: (text: string) => string): { what: string; rest: string } {
  const known = AUDIT_ACTIONS[row.action];
  const what = known?.words ?? row.action.replace(/_/g, " ");
  const values = known?.values ?? "change";
  // a value on the row's one line: a report's first line, a status by its
  // column's name, a priority in words
  const line = (v: string) =>
    STATUS_VALUES.has(row.action)
      ? statusWords(v)
      : row.action === "priority_changed"
        ? `${priorityWords(v).words} (${v})`
        : plainLine(said(v)).replace(/_/g, " ");
  const who = !row.actor ? "" : row.actor === "user" ? "you" : row.actor.startsWith("system") ? "the daemon" : row.actor;
  // after the value, apart from it as the changelog sets it apart: a report
  // ends with its own full stop
  const by = who ? ` · by ${who}` : "";
  let value = "";
  if (values === "new" && row.newValue) value = line(row.newValue);
  if (values === "change" && (row.oldValue || row.newValue))
    value = `${row.oldValue ? line(row.oldValue) : "–"} → ${row.newValue ? line(row.newValue) : "–"}`;
  return { what, rest: `${value ? `: ${value}` : ""}${by}` };
}
