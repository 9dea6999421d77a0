// Mission control's board as GetMissionControl answers it: three JSON
// texts (agents, tasks, summary) read here into what the screen shows.
import type { MissionControlStateData } from "../../generated/protocol";

export interface MissionAgent {
  id: string;
  name: string;
  role: string;
  status: string;
  // the reason of a Blocked agent, the message of an Error one
  statusDetail: string | null;
  currentTask: string | null;
  startedAt: number;
  tokensUsed: number;
  costUsd: number;
  messagesSent: number;
}

export interface MissionTask {
  id: string;
  title: string;
  status: string;
  assignedAgentId: string | null;
}

export interface MissionSummary {
  totalAgents: number;
  activeAgents: number;
  totalTasks: number;
  tasksByColumn: Record<string, number>;
  totalCostUsd: number;
  totalTokens: number;
}

export interface MissionBoard {
  agents: MissionAgent[];
  tasks: MissionTask[];
  summary: MissionSummary;
  // a text the daemon could not write (it sends an empty text then)
  unreadable: string[];
}

// The board's columns and the task statuses each holds.
export const MISSION_COLUMNS = [
  { id: "Pending", title: "Pending", statuses: ["Pending", "Blocked"] },
  { id: "InProgress", title: "In progress", statuses: ["InProgress"] },
  { id: "Review", title: "Review", statuses: ["Review"] },
  { id: "Done", title: "Done", statuses: ["Completed", "Failed", "Skipped"] },
] as const;

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const str = (v: unknown) => (typeof v === "string" ? v : null);

function parse(text: string, name: string, unreadable: string[]): unknown {
  if (text === "") {
    unreadable.push(name);
    return null;
  }
  try {
    return JSON.parse(text);
  } catch {
    unreadable.push(name);
    return null;
  }
}

function agentStatus(v: unknown): { status: string; detail: string | null } {
  if (typeof v === "string") return { status: v, detail: null };
  if (isObj(v)) {
    const [key] = Object.keys(v);
    if (key) {
      const inner = v[key];
      const detail = isObj(inner) ? (str(inner.reason) ?? str(inner.message)) : null;
      return { status: key, detail };
    }
  }
  return { status: "unknown", detail: null };
}

export function readBoard(data: MissionControlStateData): MissionBoard {
  const unreadable: string[] = [];
  const agentsRaw = parse(data.agents, "agents", unreadable);
  const tasksRaw = parse(data.tasks, "tasks", unreadable);
  const summaryRaw = parse(data.summary, "summary", unreadable);
  const agents: MissionAgent[] = (Array.isArray(agentsRaw) ? agentsRaw : []).filter(isObj).map((a) => {
    const s = agentStatus(a.status);
    return {
      id: str(a.id) ?? "",
      name: str(a.name) ?? "",
      role: str(a.role) ?? "",
      status: s.status,
      statusDetail: s.detail,
      currentTask: str(a.current_task),
      startedAt: num(a.started_at),
      tokensUsed: num(a.tokens_used),
      costUsd: num(a.cost_usd),
      messagesSent: num(a.messages_sent),
    };
  });
  // the daemon's map order carries no meaning: oldest first, then by name
  agents.sort((x, y) => x.startedAt - y.startedAt || x.name.localeCompare(y.name) || x.id.localeCompare(y.id));
  const tasks: MissionTask[] = (Array.isArray(tasksRaw) ? tasksRaw : []).filter(isObj).map((t) => ({
    id: str(t.id) ?? "",
    title: str(t.title) ?? "",
    status: str(t.status) ?? "Pending",
    assignedAgentId: str(t.assigned_agent_id),
  }));
  const s = isObj(summaryRaw) ? summaryRaw : {};
  const byColumn: Record<string, number> = {};
  if (isObj(s.tasks_by_column)) for (const [k, v] of Object.entries(s.tasks_by_column)) byColumn[k] = num(v);
  return {
    agents,
    tasks,
    summary: {
      totalAgents: num(s.total_agents),
      activeAgents: num(s.active_agents),
      totalTasks: num(s.total_tasks),
      tasksByColumn: byColumn,
      totalCostUsd: num(s.total_cost_usd),
      totalTokens: num(s.total_tokens),
    },
    unreadable,
  };
}

export function missionColumnOf(status: string): (typeof MISSION_COLUMNS)[number]["id"] {
  for (const c of MISSION_COLUMNS) if ((c.statuses as readonly string[]).includes(status)) return c.id;
  return "Pending";
}

// The controls a mission agent's state admits: a running one (idle, working
// or blocked) pauses or stops, a paused one resumes or stops, and one that
// is done or failed has none.
export type MissionControlKind = "MissionPauseAgent" | "MissionResumeAgent" | "MissionStopAgent";
export function controlsOf(status: string): MissionControlKind[] {
  switch (status) {
    case "Idle":
    case "Working":
    case "Blocked":
      return ["MissionPauseAgent", "MissionStopAgent"];
    case "Paused":
      return ["MissionResumeAgent", "MissionStopAgent"];
    default:
      return [];
  }
}
