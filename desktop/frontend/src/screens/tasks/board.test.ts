import { describe, expect, it } from "vitest";
import type { TaskInfo } from "../../generated/protocol";
import {
  applyEvent,
  blockersOf,
  columns,
  emptyBoard,
  formChange,
  fromList,
  notApplied,
  unsavedWords,
  PRIORITY_LEVELS,
  priorityLevel,
  priorityWords,
  statusWords,
  remove,
  unwant,
  upsert,
  type Board,
  type TaskEvent,
} from "./board";

const task = (id: string, over: Partial<TaskInfo> = {}): TaskInfo => ({
  id,
  project_id: "p",
  title: id.toUpperCase(),
  description: "",
  status: "pending",
  priority: "50",
  assignee: null,
  created_at: `2026-01-01T00:00:0${id.charCodeAt(0) % 10}Z`,
  updated_at: "2026-01-01T00:00:00Z",
  depends_on: [],
  is_blocked: false,
  ...over,
});

const status = (task_id: string, old_status: string, new_status: string): TaskEvent => ({
  kind: "TaskStatusChanged",
  data: { task_id, old_status, new_status },
});

const ids = (board: Board) => {
  const c = columns(board);
  return Object.fromEntries(Object.entries(c).map(([k, v]) => [k, v.map((t) => t.id)]));
};

describe("the task board", () => {
  it("keeps each column in the daemon's order whatever order the cards come in", () => {
    const a = task("a", { created_at: "2026-01-01T00:00:01Z" });
    const b = task("b", { created_at: "2026-01-01T00:00:02Z", priority: "80" });
    const c = task("c", { created_at: "2026-01-01T00:00:03Z" });
    const one = [a, b, c].reduce(upsert, emptyBoard("p"));
    const other = [c, a, b].reduce(upsert, emptyBoard("p"));
    expect(ids(one).pending).toEqual(["b", "a", "c"]);
    expect(ids(other)).toEqual(ids(one));
  });

  it("moves a card by status changes that arrive out of order", () => {
    let board = fromList("p", [task("a"), task("b")]);
    board = applyEvent(board, status("a", "in_progress", "review"));
    expect(ids(board).pending).toEqual(["a", "b"]); // waits for the change it follows
    board = applyEvent(board, status("a", "pending", "in_progress"));
    expect(ids(board)).toMatchObject({ pending: ["b"], in_progress: [], review: ["a"] });
    expect(board.waiting).toEqual([]);
    expect(board.wanted).toContain("a");
  });

  it("applies a replay once and never doubles a card", () => {
    let board = fromList("p", [task("a")]);
    const created: TaskEvent = { kind: "TaskCreated", data: { task_id: "b", title: "B", project_id: "p" } };
    board = applyEvent(board, created, { seq: 7, replayed: true });
    expect(board.wanted).toEqual(["b"]);
    board = upsert(unwant(board, ["b"]), task("b"));
    // the same events again after a reconnect: replayed by number, then live
    board = applyEvent(board, created, { seq: 7, replayed: true });
    board = applyEvent(board, created, { replayed: false });
    board = applyEvent(board, status("b", "pending", "completed"), { seq: 8, replayed: true });
    board = applyEvent(board, status("b", "pending", "completed"), { seq: 8, replayed: true });
    board = applyEvent(board, status("b", "pending", "completed"), { replayed: false });
    expect(board.cards.size).toBe(2);
    expect(ids(board)).toMatchObject({ pending: ["a"], done: ["b"] });
    expect(board.waiting).toEqual([]);
    expect(board.wanted).toEqual(["b"]);
  });

  it("holds a change that comes before its card until the card is read", () => {
    let board = emptyBoard("p");
    board = applyEvent(board, status("n", "pending", "review"));
    expect(board.waiting).toHaveLength(1);
    expect(board.wanted).toEqual(["n"]);
    // the answer read after the event is the card as it is now
    board = upsert(board, task("n", { status: "review" }));
    expect(ids(board).review).toEqual(["n"]);
    expect(board.waiting).toEqual([]);
  });

  it("lets the last answer settle a card whatever the events said", () => {
    let board = fromList("p", [task("a")]);
    board = applyEvent(board, status("a", "review", "failed")); // its earlier change was lost
    expect(ids(board).pending).toEqual(["a"]);
    board = upsert(board, task("a", { status: "failed" }));
    expect(ids(board)).toMatchObject({ pending: [], failed: ["a"] });
    expect(board.waiting).toEqual([]);
  });

  it("keeps only its project's tasks", () => {
    let board = fromList("p", [task("a"), task("x", { project_id: "q" })]);
    expect([...board.cards.keys()]).toEqual(["a"]);
    board = applyEvent(board, { kind: "TaskCreated", data: { task_id: "y", title: "Y", project_id: "q" } });
    expect(board.wanted).toEqual([]);
    board = upsert(board, task("a", { project_id: "q" })); // moved away
    expect(board.cards.size).toBe(0);
  });

  it("says what blocks a card, and reads its dependants again when the blocker moves", () => {
    let board = fromList("p", [
      task("a"),
      task("b", { depends_on: ["a", "gone"], is_blocked: true }),
      task("c", { depends_on: ["a"], is_blocked: false }),
    ]);
    const b = board.cards.get("b")!;
    expect(blockersOf(board, b)).toEqual([{ id: "a", title: "A", status: "pending" }, { id: "gone" }]);
    expect(blockersOf(board, board.cards.get("c")!)).toEqual([]);
    board = applyEvent(board, status("a", "pending", "completed"));
    expect(blockersOf(board, board.cards.get("b")!)).toEqual([{ id: "gone" }]);
    expect(board.wanted).toEqual(["a", "b", "c"]);
    // the flag itself is no status: the card is read again for it
    board = applyEvent(unwant(board, ["a", "b", "c"]), status("b", "blocked", "unblocked"));
    expect(board.wanted).toEqual(["b"]);
    expect(board.cards.get("b")!.status).toBe("pending");
  });

  it("drops a deleted card and what waited for it", () => {
    let board = fromList("p", [task("a")]);
    board = applyEvent(board, status("a", "review", "done"));
    board = remove(board, "a");
    expect(board.cards.size).toBe(0);
    expect(board.waiting).toEqual([]);
  });
});

describe("a task's priority", () => {
  it.each([
    ["the chat's default", "3", "low priority"],
    ["one added by hand", "50", "normal priority"],
    ["above the hand's", "80", "high priority"],
    ["the top of the scale", "255", "high priority"],
    ["the bottom", "0", "low priority"],
    ["the edge of normal", "26", "normal priority"],
  ])("%s (%s) is said as %s, in the daemon's order", (_, priority, words) => {
    expect(priorityWords(priority).words).toBe(words);
  });
  it("the two tasks a person compares read in the order the daemon takes them", () => {
    const chat = task("c", { priority: "3" });
    const hand = task("h", { priority: "50" });
    expect(columns(fromList("p", [chat, hand])).pending.map((t) => priorityWords(t.priority).words)).toEqual([
      "normal priority",
      "low priority",
    ]);
  });
  it("a number the daemon did not give is shown as it came", () => {
    expect(priorityWords("urgent").words).toBe("priority urgent");
  });
});

describe("the card's priority control", () => {
  it("each level sets a number the board words as that level, and orders above the level below", () => {
    for (const level of PRIORITY_LEVELS) expect(priorityLevel(level.value)).toBe(level.id);
    const values = PRIORITY_LEVELS.map((l) => Number(l.value));
    expect([...values].sort((a, b) => b - a)).toEqual(values);
  });
  it.each([
    ["75", "high"],
    ["74", "normal"],
    ["25", "low"],
    ["256", null],
    ["-1", null],
    ["5.5", null],
    ["", null],
  ])("%s is the level %s", (priority, level) => {
    expect(priorityLevel(priority)).toBe(level);
  });
});

describe("a status in words", () => {
  it.each([
    ["in_progress", "In progress"],
    ["inprogress", "In progress"],
    ["pending", "Pending"],
    ["completed", "Done"],
    ["failed", "Failed"],
    ["skipped", "Skipped"],
    ["blocked", "Blocked"],
  ])("%s is the board's %s", (status, words) => {
    expect(statusWords(status)).toBe(words);
  });
});

describe("an update read back", () => {
  const read = task("a", { title: "Fix the login redirect", status: "review", priority: "50" });
  it("what the task holds now is done", () => {
    expect(notApplied({ title: "Fix the login redirect", status: "review", priority: "50" }, read)).toEqual([]);
  });
  it("what it does not hold is said, with what it kept", () => {
    expect(notApplied({ priority: "90", status: "completed" }, read)).toEqual(["the column (kept in Review)", "the priority (kept at 50)"]);
    expect(notApplied({ title: "Another" }, read)).toEqual(["the title (kept as “Fix the login redirect”)"]);
  });
});

describe("the details form's change", () => {
  const card = task("a", { title: "Fix it", description: "", status: "completed", priority: "90" });
  const same = { title: "Fix it", description: "", column: null, priority: null };
  it.each([
    // nothing touched, or a select put back where the task has it: nothing to send
    [same, {}, "nothing"],
    [{ ...same, column: "done", priority: "high" }, {}, "nothing"],
    [{ ...same, priority: "low" }, { priority: "10" }, "the priority"],
    [{ ...same, column: "in_progress", priority: "low" }, { status: "in_progress", priority: "10" }, "the column and the priority"],
    [
      { title: "Fix the login", description: "why", column: "pending", priority: null },
      { title: "Fix the login", description: "why", status: "pending" },
      "the title, the description and the column",
    ],
  ])("%j asks %j", (form, asked, words) => {
    expect(formChange(card, form)).toEqual(asked);
    expect(unsavedWords(formChange(card, form))).toBe(words);
  });
  it("a task at a priority of no level keeps it until a level is chosen", () => {
    expect(formChange(task("b", { priority: "300" }), { title: "B", description: "", column: null, priority: null })).toEqual({});
    expect(formChange(task("b", { priority: "300" }), { title: "B", description: "", column: null, priority: "normal" })).toEqual({
      priority: "50",
    });
  });
});
