// What the plans screen derives from the daemon's answers and events: a
// project's plans gathered into families of versions, and the progress of
// a blueprint's cloning from its events and status answers.
import type {
  BlueprintCloneCompleteData,
  BlueprintCloneFailedData,
  BlueprintCloneProgressData,
  BlueprintStatusData,
  PlanInfo,
} from "../../generated/protocol";

export const PLAN_TYPES = ["feature", "build", "refactor", "bugfix"] as const;
export const PLAN_STATUSES = ["draft", "ready_for_tasks", "tasks_generated", "in_progress", "completed", "archived"] as const;

export const STATUS_TEXT: Record<string, string> = {
  draft: "Draft",
  ready_for_tasks: "Ready for tasks",
  tasks_generated: "Tasks generated",
  in_progress: "In progress",
  completed: "Completed",
  archived: "Archived",
};

// One plan and its later versions: the daemon names the first plan of a
// name after its slug and each later one "{date}-{slug}-v{n}".
export interface PlanFamily {
  key: string;
  // the newest version first
  versions: PlanInfo[];
}

const VERSIONED = /^\d{4}-\d{2}-\d{2}-(.+)-v\d+$/;

export function familyKey(planId: string): string {
  return VERSIONED.exec(planId)?.[1] ?? planId;
}

// Families in the order of their latest change, versions newest first.
export function planFamilies(plans: readonly PlanInfo[]): PlanFamily[] {
  const byKey = new Map<string, PlanInfo[]>();
  for (const p of plans) {
    const key = familyKey(p.id);
    const list = byKey.get(key);
    if (list) list.push(p);
    else byKey.set(key, [p]);
  }
  const families = [...byKey].map(([key, versions]) => ({
    key,
    versions: versions.sort((a, b) => b.version - a.version || b.created_at.localeCompare(a.created_at)),
  }));
  const latest = (f: PlanFamily) => f.versions.reduce((m, v) => (v.updated_at > m ? v.updated_at : m), "");
  return families.sort((a, b) => latest(b).localeCompare(latest(a)) || a.key.localeCompare(b.key));
}

// --- blueprint cloning -----------------------------------------------------

// The stages in the order an operation goes through them.
export const CLONE_STAGES = ["cloning", "setup", "installing", "customizing", "finishing"] as const;

export interface CloneState {
  cloneId: string;
  repoUrl: string;
  stage: string;
  message: string;
  percent: number | null;
  outcome: { kind: "done"; projectId: string | null; projectPath: string | null } | { kind: "failed"; error: string } | null;
}

export type CloneEvent =
  | { kind: "BlueprintCloneProgress"; data: BlueprintCloneProgressData }
  | { kind: "BlueprintCloneComplete"; data: BlueprintCloneCompleteData }
  | { kind: "BlueprintCloneFailed"; data: BlueprintCloneFailedData };

export const CLONE_EVENTS = ["BlueprintCloneProgress", "BlueprintCloneComplete", "BlueprintCloneFailed"] as const;

export function startedClone(cloneId: string, repoUrl: string): CloneState {
  return { cloneId, repoUrl, stage: "cloning", message: "Cloning repository...", percent: null, outcome: null };
}

const rank = (stage: string) => CLONE_STAGES.indexOf(stage as (typeof CLONE_STAGES)[number]);

// An event of this operation applied: stages only move forward (a replayed
// or late progress event changes nothing), and an ended operation stays ended.
export function applyCloneEvent(state: CloneState, event: CloneEvent): CloneState {
  if (event.data.clone_id !== state.cloneId || state.outcome) return state;
  switch (event.kind) {
    case "BlueprintCloneProgress": {
      const { stage, message, progress_pct } = event.data;
      if (rank(stage) < rank(state.stage)) return state;
      if (stage === state.stage && message === state.message && progress_pct === state.percent) return state;
      return { ...state, stage, message, percent: progress_pct ?? state.percent };
    }
    case "BlueprintCloneComplete":
      return {
        ...state,
        stage: "done",
        message: "Project created successfully!",
        percent: 100,
        outcome: { kind: "done", projectId: event.data.project_id, projectPath: event.data.project_path },
      };
    case "BlueprintCloneFailed":
      return { ...state, stage: "error", message: event.data.error, outcome: { kind: "failed", error: event.data.error } };
  }
}

// The daemon's status answer (asked after a lost connection, when events
// may have been missed): an end it reports is taken; a stage behind what
// the events already showed is not.
export function applyCloneStatus(state: CloneState, status: BlueprintStatusData): CloneState {
  if (status.clone_id !== state.cloneId || state.outcome) return state;
  if (status.stage === "done")
    return {
      ...state,
      stage: "done",
      message: status.message,
      percent: 100,
      outcome: { kind: "done", projectId: null, projectPath: null },
    };
  if (status.stage === "error")
    return { ...state, stage: "error", message: status.message, outcome: { kind: "failed", error: status.message } };
  if (rank(status.stage) <= rank(state.stage)) return state;
  return { ...state, stage: status.stage, message: status.message };
}
