// The task board of one project as the Tasks screen holds it: the tasks
// the daemon listed, kept up to date by the task events. Pure: each
// function takes a board and returns the next one, so the screen and the
// tests apply the same rules.
//
// The events say less than a task: TaskCreated names a new task,
// TaskStatusChanged its old and new status ("blocked" -> "unblocked" when
// the last task it waited on is done), TaskAssigned its agent. So a card
// is always read again (GetTask) after an event about it; until the answer
// comes, a status change moves the card at once when it follows from the
// card's status. One that does not (it came before the change it follows,
// or before its card) waits for that change or for the card. The answer
// read last settles the card whatever order the events came in.
import type { EventMeta } from "../../daemon";
import type { Events, TaskInfo } from "../../generated/protocol";

export type ColumnId = "pending" | "in_progress" | "review" | "done" | "failed";

// The board's columns; a card dropped on one gets the column's status.
export const COLUMNS: readonly { id: ColumnId; title: string; status: string }[] = [
  { id: "pending", title: "Pending", status: "pending" },
  { id: "in_progress", title: "In progress", status: "in_progress" },
  { id: "review", title: "Review", status: "review" },
  { id: "done", title: "Done", status: "completed" },
  { id: "failed", title: "Failed", status: "failed" },
];

export function columnOf(status: string): ColumnId {
  switch (status) {
    case "in_progress":
      return "in_progress";
    case "review":
      return "review";
    case "completed":
    case "skipped":
      return "done";
    case "failed":
      return "failed";
    default:
      return "pending"; // pending, blocked
  }
}

export type TaskEvent =
  | { kind: "TaskCreated"; data: Events["TaskCreated"] }
  | { kind: "TaskStatusChanged"; data: Events["TaskStatusChanged"] }
  | { kind: "TaskAssigned"; data: Events["TaskAssigned"] }
  | { kind: "TaskDependencyUnblocked"; data: Events["TaskDependencyUnblocked"] };

export const TASK_EVENTS = ["TaskCreated", "TaskStatusChanged", "TaskAssigned", "TaskDependencyUnblocked"] as const;

interface StatusChange {
  task_id: string;
  old_status: string;
  new_status: string;
}

// Changes held back at most; past it the oldest go (the re-read settles them).
const WAITING_MAX = 500;
// Numbers of replayed events remembered against a second replay.
const APPLIED_MAX = 2000;

export interface Board {
  projectId: string;
  cards: ReadonlyMap<string, TaskInfo>;
  // status changes that do not follow from their card's status yet
  waiting: readonly StatusChange[];
  // cards to read again from the daemon (GetTask), in the order wanted
  wanted: readonly string[];
  applied: readonly number[];
}

export function emptyBoard(projectId: string): Board {
  return { projectId, cards: new Map(), waiting: [], wanted: [], applied: [] };
}

// The daemon's list replaces what the board held; changes that waited go.
export function fromList(projectId: string, tasks: readonly TaskInfo[], previous?: Board): Board {
  const cards = new Map<string, TaskInfo>();
  for (const t of tasks) if (t.project_id === projectId) cards.set(t.id, t);
  return { projectId, cards, waiting: [], wanted: previous?.wanted ?? [], applied: previous?.applied ?? [] };
}

// A task as the daemon answered it now; a task of another project is no
// card here (and is dropped when it was one).
export function upsert(board: Board, task: TaskInfo): Board {
  const cards = new Map(board.cards);
  if (task.project_id === board.projectId) cards.set(task.id, task);
  else cards.delete(task.id);
  return { ...board, cards, waiting: board.waiting.filter((w) => w.task_id !== task.id) };
}

export function remove(board: Board, taskId: string): Board {
  if (!board.cards.has(taskId)) return board;
  const cards = new Map(board.cards);
  cards.delete(taskId);
  return { ...board, cards, waiting: board.waiting.filter((w) => w.task_id !== taskId) };
}

// The cards the hook has asked the daemon for.
export function unwant(board: Board, ids: readonly string[]): Board {
  if (ids.length === 0) return board;
  const done = new Set(ids);
  return { ...board, wanted: board.wanted.filter((id) => !done.has(id)) };
}

function want(board: Board, ...ids: string[]): Board {
  const add = ids.filter((id) => !board.wanted.includes(id));
  return add.length ? { ...board, wanted: [...board.wanted, ...add] } : board;
}

// The cards that wait on this one: their blockers change with its status.
function dependantsOf(board: Board, taskId: string): string[] {
  const out: string[] = [];
  for (const c of board.cards.values()) if (c.depends_on?.includes(taskId)) out.push(c.id);
  return out;
}

// Moves the card by every waiting change that now follows from its status.
function settle(board: Board, taskId: string): Board {
  let b = board;
  for (;;) {
    const card = b.cards.get(taskId);
    if (!card) return b;
    const i = b.waiting.findIndex((w) => w.task_id === taskId && w.old_status === card.status);
    if (i < 0) return b;
    const w = b.waiting[i]!;
    const cards = new Map(b.cards);
    cards.set(taskId, { ...card, status: w.new_status });
    b = { ...b, cards, waiting: b.waiting.filter((_, j) => j !== i) };
  }
}

function changeStatus(board: Board, change: StatusChange): Board {
  const { task_id, old_status, new_status } = change;
  // the blocked flag is no status: the card is read again for it
  if (new_status === "blocked" || new_status === "unblocked") return want(board, task_id);
  let b = want(board, task_id, ...dependantsOf(board, task_id));
  const card = b.cards.get(task_id);
  if (card && card.status === new_status) return b;
  if (card && card.status === old_status) {
    const cards = new Map(b.cards);
    cards.set(task_id, { ...card, status: new_status });
    return settle({ ...b, cards }, task_id);
  }
  const waiting = [...b.waiting, change].slice(-WAITING_MAX);
  b = { ...b, waiting };
  return settle(b, task_id);
}

export function applyEvent(board: Board, event: TaskEvent, meta?: EventMeta): Board {
  if (meta?.seq !== undefined) {
    if (board.applied.includes(meta.seq)) return board;
    board = { ...board, applied: [...board.applied, meta.seq].slice(-APPLIED_MAX) };
  }
  switch (event.kind) {
    case "TaskCreated":
      if (event.data.project_id !== board.projectId) return board;
      return board.cards.has(event.data.task_id) ? board : want(board, event.data.task_id);
    case "TaskStatusChanged":
      return changeStatus(board, event.data);
    case "TaskAssigned": {
      const card = board.cards.get(event.data.task_id);
      if (!card) return want(board, event.data.task_id);
      const cards = new Map(board.cards);
      cards.set(card.id, { ...card, assignee: event.data.assignee || null });
      return want({ ...board, cards }, card.id);
    }
    case "TaskDependencyUnblocked":
      return board.cards.has(event.data.task_id) ? want(board, event.data.task_id) : board;
  }
}

// The card's priority levels on the daemon's one scale, 0 to 255, the
// higher taken first: each level is a band of it, and choosing one sets the
// task to the level's own number. A task added by hand starts at 50; the
// chat's task_create gives its own number (3 unless the model names one).
export type PriorityLevel = "high" | "normal" | "low";
export const PRIORITY_LEVELS: readonly { id: PriorityLevel; title: string; value: string; from: number }[] = [
  { id: "high", title: "High", value: "90", from: 75 },
  { id: "normal", title: "Normal", value: "50", from: 26 },
  { id: "low", title: "Low", value: "10", from: 0 },
];

// The level of a priority the daemon answered; none for a text that is no
// number of its scale.
export function priorityLevel(priority: string): PriorityLevel | null {
  const n = Number(priority);
  if (!/^\d+$/.test(priority) || n > 255) return null;
  return PRIORITY_LEVELS.find((l) => n >= l.from)!.id;
}

// A task's priority in words. The words follow the daemon's order, so two
// tasks read as they are taken.
export function priorityWords(priority: string): { words: string; detail: string } {
  const level = priorityLevel(priority);
  if (!level) return { words: `priority ${priority}`, detail: "a priority the daemon does not order by" };
  return { words: `${level} priority`, detail: `priority ${priority} of 255: higher is taken first; a task added by hand starts at 50` };
}

// A status as the board names it: its column's own name ("In progress"),
// whether the daemon said it on the wire ("in_progress") or in an audit row
// ("inprogress"); skipped and blocked by their own names.
export function statusWords(status: string): string {
  const wire = status === "inprogress" ? "in_progress" : status;
  const column = COLUMNS.find((c) => c.status === wire);
  if (column) return column.title;
  if (wire === "skipped") return "Skipped";
  if (wire === "blocked") return "Blocked";
  return status;
}

// What a change of a task asked for.
export interface TaskChangeAsked {
  title?: string;
  description?: string;
  status?: string;
  priority?: string;
}

// What a card's details form asks to change: each field that differs from
// the task as the daemon holds it, nothing else (a column or a level left
// as the task has it is null). The form sends it with Save, whole.
export interface TaskForm {
  title: string;
  description: string;
  column: string | null;
  priority: string | null;
}
export function formChange(card: TaskInfo, form: TaskForm): TaskChangeAsked {
  const asked: TaskChangeAsked = {};
  if (form.title !== card.title) asked.title = form.title;
  if (form.description !== (card.description ?? "")) asked.description = form.description;
  const column = COLUMNS.find((c) => c.id === form.column);
  if (column && column.id !== columnOf(card.status)) asked.status = column.status;
  const level = PRIORITY_LEVELS.find((l) => l.id === form.priority);
  if (level && level.id !== priorityLevel(card.priority)) asked.priority = level.value;
  return asked;
}

// The fields a Save would send, in words: "the column and the priority".
export function unsavedWords(asked: TaskChangeAsked): string {
  const names = [
    asked.title !== undefined && "the title",
    asked.description !== undefined && "the description",
    asked.status !== undefined && "the column",
    asked.priority !== undefined && "the priority",
  ].filter((n): n is string => typeof n === "string");
  return names.length > 1 ? `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}` : (names[0] ?? "nothing");
}

// The fields of `asked` that the task as the daemon read it back does not
// hold, in words ("the priority (kept at 50)"): an update answered as done
// that changed nothing asked for is not told as done.
export function notApplied(asked: TaskChangeAsked, task: TaskInfo): string[] {
  const out: string[] = [];
  if (asked.title !== undefined && task.title !== asked.title) out.push(`the title (kept as “${task.title}”)`);
  if (asked.description !== undefined && (task.description ?? "") !== asked.description) out.push("the description");
  if (asked.status !== undefined && task.status !== asked.status) out.push(`the column (kept in ${statusWords(task.status)})`);
  if (asked.priority !== undefined && task.priority !== asked.priority) out.push(`the priority (kept at ${task.priority})`);
  return out;
}

// The daemon's order of a listing: highest priority first, then oldest.
export function byBoardOrder(a: TaskInfo, b: TaskInfo): number {
  const pa = Number(a.priority) || 0;
  const pb = Number(b.priority) || 0;
  if (pa !== pb) return pb - pa;
  if (a.created_at !== b.created_at) return a.created_at < b.created_at ? -1 : 1;
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

export function columns(board: Board): Record<ColumnId, TaskInfo[]> {
  const out: Record<ColumnId, TaskInfo[]> = { pending: [], in_progress: [], review: [], done: [], failed: [] };
  for (const card of board.cards.values()) out[columnOf(card.status)].push(card);
  for (const list of Object.values(out)) list.sort(byBoardOrder);
  return out;
}

export interface Blocker {
  id: string;
  // the blocking task's title when it is on this board
  title?: string;
  status?: string;
}

// What holds the card back: its dependencies that are not completed (as far
// as this board knows); none when the daemon says it is free.
export function blockersOf(board: Board, card: TaskInfo): Blocker[] {
  if (!card.is_blocked) return [];
  const out: Blocker[] = [];
  for (const id of card.depends_on ?? []) {
    const dep = board.cards.get(id);
    if (dep?.status === "completed") continue;
    out.push(dep ? { id, title: dep.title, status: dep.status } : { id });
  }
  return out;
}
