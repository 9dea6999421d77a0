// One card's details beside the board: its title, description and status
// to edit, its dependencies (what it waits for, added and removed, a cycle
// refused with the daemon's words), the session it is the active task of,
// its audit and hand-over logs, and deleting it.
import { useCallback, useState, type FormEvent } from "react";
import { DoneText, ErrorText, useAction } from "../../app/errors";
import { useApp } from "../../app/store";
import { daemon } from "../../daemon";
import type { JsonValue, TaskInfo } from "../../generated/protocol";
import {
  COLUMNS,
  PRIORITY_LEVELS,
  blockersOf,
  columnOf,
  notApplied,
  priorityLevel,
  priorityWords,
  statusWords,
  formChange,
  unsavedWords,
  type Board,
  type TaskChangeAsked,
} from "./board";
import { inWords, progressWords } from "../agents/names";
import { useDaemonData } from "../common/useDaemonData";
import { auditWords, type AuditRow } from "./audit";
import { Markdown } from "../../markdown/Markdown";

interface Props {
  card: TaskInfo;
  board: Board;
  refresh: (taskId: string) => void;
  onDeleted: (taskId: string) => void;
  onClose: () => void;
}

export function TaskDetails({ card, board, refresh, onDeleted, onClose }: Props) {
  // the logs are read when the card opens and after each change made here
  const [logsFor, setLogsFor] = useState(0);
  const changed = useCallback(
    (...ids: string[]) => {
      ids.forEach(refresh);
      setLogsFor((n) => n + 1);
    },
    [refresh],
  );
  // a daemon's text that names a task by its id names it by its title
  const names = taskNames(board);
  const said = (text: string | null) => text && inWords(text, names, "another task");
  return (
    <aside className="task-details" aria-label={`Task ${card.title}`}>
      <div className="task-details-head">
        <h3>{card.title}</h3>
        <button type="button" className="icon-button" aria-label="Close the details" onClick={onClose}>
          ×
        </button>
      </div>
      <p className="hint">created {new Date(card.created_at).toLocaleString()}</p>
      <EditForm card={card} changed={changed} said={said} />
      <Dependencies card={card} board={board} changed={changed} />
      <ActiveTask card={card} changed={changed} said={said} />
      <Logs taskId={card.id} board={board} generation={logsFor} />
      <Delete card={card} onDeleted={onDeleted} said={said} />
    </aside>
  );
}

// Sends the change, then reads the task back: the daemon's answer to an
// update is the same whatever it applied, so what the task holds now says
// whether it is done. The note names the task by its title.
export async function changeTask(card: TaskInfo, asked: TaskChangeAsked): Promise<string> {
  await daemon.requestAs("UpdateTask", { task_id: card.id, ...asked }, "Ok");
  const { task } = await daemon.requestAs("GetTask", { task_id: card.id }, "Task");
  const kept = notApplied(asked, task);
  if (kept.length) throw new Error(`The daemon answered that “${task.title}” was updated, but it did not change ${kept.join(" or ")}.`);
  return `“${task.title}” updated`;
}

type Said = (text: string | null) => string | null;

// The card's fields as a form: nothing is sent before Save, which sends
// what differs from the task as the daemon holds it, so the audit log says
// what the person did (an arrow key on a closed select changes only the
// form). No control is disabled while a change travels: a disabled control
// drops the focus to the page's start.
function EditForm({ card, changed, said }: { card: TaskInfo; changed: (...ids: string[]) => void; said: Said }) {
  const [title, setTitle] = useState(card.title);
  const [description, setDescription] = useState(card.description ?? "");
  // null: as the task holds it (a change made elsewhere shows at once)
  const [column, setColumn] = useState<string | null>(null);
  const [priority, setPriority] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const action = useAction();
  const level = priorityLevel(card.priority);
  const asked = formChange(card, { title, description, column, priority });
  const unsaved = Object.keys(asked).length > 0;
  const save = (e: FormEvent) => {
    e.preventDefault();
    if (!unsaved || action.busy) return;
    void action.run(async () => {
      setNote(null);
      try {
        setNote(await changeTask(card, asked));
        setColumn(null);
        setPriority(null);
      } finally {
        changed(card.id);
      }
    });
  };
  return (
    <form onSubmit={save} className="task-details-section" aria-label="Task fields">
      <label htmlFor="task-title">Title</label>
      <input id="task-title" value={title} onChange={(e) => setTitle(e.target.value)} />
      <label htmlFor="task-description">Description</label>
      <textarea id="task-description" rows={3} value={description} onChange={(e) => setDescription(e.target.value)} />
      <div className="task-details-pair">
        <div>
          <label htmlFor="task-status">Column</label>
          <select
            id="task-status"
            value={column ?? columnOf(card.status)}
            onChange={(e) => setColumn(e.target.value === columnOf(card.status) ? null : e.target.value)}
          >
            {COLUMNS.map((c) => (
              <option key={c.id} value={c.id}>
                {c.title}
              </option>
            ))}
          </select>
        </div>
        <div>
          <label htmlFor="task-priority">Priority</label>
          <select
            id="task-priority"
            value={priority ?? level ?? ""}
            aria-describedby="task-priority-hint"
            onChange={(e) => setPriority(e.target.value === (level ?? "") ? null : e.target.value)}
          >
            {!level && <option value="">{`priority ${card.priority}`}</option>}
            {PRIORITY_LEVELS.map((l) => (
              <option key={l.id} value={l.id}>
                {l.title}
              </option>
            ))}
          </select>
        </div>
      </div>
      <p className="hint" id="task-priority-hint">
        {priorityWords(card.priority).detail}. The board lists the higher first in each column.
      </p>
      <div className="row">
        <button type="submit" aria-disabled={!unsaved || action.busy} className={unsaved ? "primary" : undefined}>
          Save
        </button>
        {unsaved ? (
          <span className="hint" role="status">
            Not saved yet: Save sends {unsavedWords(asked)}.
          </span>
        ) : (
          <DoneText note={note} />
        )}
      </div>
      <ErrorText error={said(action.error)} />
    </form>
  );
}

function Dependencies({ card, board, changed }: { card: TaskInfo; board: Board; changed: (...ids: string[]) => void }) {
  const [choice, setChoice] = useState("");
  const action = useAction();
  const blockers = blockersOf(board, card);
  const deps = card.depends_on ?? [];
  const others = [...board.cards.values()].filter((t) => t.id !== card.id && !deps.includes(t.id));
  const add = (e: FormEvent) => {
    e.preventDefault();
    if (!choice) return;
    void action.run(async () => {
      await daemon.requestAs("AddTaskDependency", { task_id: card.id, depends_on_task_id: choice }, "Ok");
      setChoice("");
      changed(card.id, choice);
    });
  };
  const drop = (dep: string) =>
    void action.run(async () => {
      await daemon.requestAs("RemoveTaskDependency", { task_id: card.id, depends_on_task_id: dep }, "Ok");
      changed(card.id, dep);
    });
  return (
    <section className="task-details-section" aria-labelledby="deps-head">
      <h4 id="deps-head">Waits for</h4>
      {blockers.length > 0 && (
        <p className="task-blocked-by" role="status">
          Blocked by {blockers.map((b) => b.title ?? "a task not on this board").join(", ")}
        </p>
      )}
      {deps.length === 0 ? (
        <p className="hint">No dependencies.</p>
      ) : (
        <ul className="plain-list">
          {deps.map((d) => {
            const t = board.cards.get(d);
            return (
              <li key={d} className="row">
                <span className="grow">
                  {t ? t.title : "A task"} <span className="muted">{t ? statusWords(t.status) : "not on this board"}</span>
                </span>
                <button
                  type="button"
                  onClick={() => drop(d)}
                  disabled={action.busy}
                  aria-label={`Remove the dependency on ${t?.title ?? "a task not on this board"}`}
                >
                  Remove
                </button>
              </li>
            );
          })}
        </ul>
      )}
      <form className="row" onSubmit={add}>
        <label htmlFor="dep-choice" className="visually-hidden">
          Task to wait for
        </label>
        <select id="dep-choice" className="grow" value={choice} onChange={(e) => setChoice(e.target.value)}>
          <option value="">Wait for…</option>
          {others.map((t) => (
            <option key={t.id} value={t.id}>
              {t.title}
            </option>
          ))}
        </select>
        <button type="submit" disabled={!choice || action.busy}>
          Add dependency
        </button>
      </form>
      <ErrorText error={action.error && inWords(action.error, taskNames(board), "another task")} />
    </section>
  );
}

function ActiveTask({ card, changed, said }: { card: TaskInfo; changed: (...ids: string[]) => void; said: Said }) {
  const sessionId = useApp((s) => s.sessionId);
  const [active, setActive] = useState<{ session: string; task: string } | null>(null);
  const action = useAction();
  const set = () =>
    void action.run(async () => {
      if (!sessionId) return;
      const r = await daemon.requestAs("SetActiveTask", { session_id: sessionId, task_id: card.id }, "ActiveTaskSet");
      setActive({ session: r.session_id, task: r.task_id });
      changed(card.id);
    });
  const clear = () =>
    void action.run(async () => {
      if (!sessionId) return;
      await daemon.requestAs("ClearActiveTask", { session_id: sessionId }, "ActiveTaskCleared");
      setActive(null);
    });
  const isActive = active?.task === card.id && active.session === sessionId;
  return (
    <section className="task-details-section" aria-labelledby="active-head">
      <h4 id="active-head">Active task</h4>
      {!sessionId ? (
        <p className="hint">Select a session in the sidebar to make this the task it works on.</p>
      ) : (
        <div className="row">
          {isActive ? (
            <>
              <span className="ok-text" role="status">
                The active task of the selected session
              </span>
              <button type="button" onClick={clear} disabled={action.busy}>
                Clear
              </button>
            </>
          ) : (
            <button type="button" onClick={set} disabled={action.busy}>
              Make it the session's active task
            </button>
          )}
        </div>
      )}
      <ErrorText error={said(action.error)} />
    </section>
  );
}

// The board's tasks by their titles, for the texts that name one by its id.
function taskNames(board: Board): Map<string, string> {
  return new Map([...board.cards.values()].map((t) => [t.id, t.title]));
}

function Logs({ taskId, board, generation }: { taskId: string; board: Board; generation: number }) {
  const names = taskNames(board);
  const said = (v: string) => inWords(v, names, "another task");
  const logs = useDaemonData(
    {
      key: taskId,
      ask: () =>
        Promise.all([
          daemon.requestAs("GetTaskAuditLog", { task_id: taskId }, "TaskAuditLog"),
          daemon.requestAs("GetHandoverLog", { task_id: taskId }, "HandoverLog"),
        ]),
    },
    { refresh: generation },
  );
  const audit = logs.data?.[0].entries;
  const handovers = logs.data?.[1].entries;
  const error = logs.error ? `The logs did not load: ${logs.error}` : null;
  return (
    <section className="task-details-section" aria-labelledby="audit-head">
      <h4 id="audit-head">Audit log</h4>
      <ErrorText error={error} />
      {audit?.length === 0 && <p className="hint">Nothing recorded yet.</p>}
      {audit && audit.length > 0 && (
        <ol className="log-list" aria-label="Audit log">
          {audit.map((e) => (
            <li key={e.id}>
              <span className="log-when">{new Date(e.timestamp).toLocaleString()}</span>{" "}
              <AuditLine
                row={{
                  action: e.action,
                  oldValue: e.old_value,
                  newValue: e.new_value,
                  actor: e.actor && inWords(e.actor, names, "an agent"),
                }}
                said={e.action === "agent_progress" ? (v) => progressWords(v, names, "another task") : said}
              />
            </li>
          ))}
        </ol>
      )}
      <h4>Hand-overs</h4>
      {handovers?.length === 0 && <p className="hint">No hand-overs between agents yet.</p>}
      {handovers && handovers.length > 0 && (
        <ol className="log-list" aria-label="Hand-over log">
          {handovers.map((h, i) => (
            <li key={i}>
              <Handover entry={h} said={said} />
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}

function AuditLine({ row, said }: { row: AuditRow; said: (text: string) => string }) {
  const { what, rest } = auditWords(row, said);
  return (
    <>
      <span className="log-what">{what}</span>
      {rest && <span className="muted">{rest}</span>}
    </>
  );
}

const HANDOVER_WORDS: Record<string, string> = { spawn: "Started", retry: "Retried", complete: "Finished", failed: "Failed" };

// A hand-over entry travels as free JSON: its known fields, as text.
function Handover({ entry, said }: { entry: JsonValue; said: (text: string) => string }) {
  const o = entry && typeof entry === "object" && !Array.isArray(entry) ? (entry as Record<string, JsonValue>) : {};
  const text = (k: string) => (typeof o[k] === "string" || typeof o[k] === "number" ? String(o[k]) : null);
  return (
    <>
      <span className="log-what">
        {HANDOVER_WORDS[text("handover_type") ?? ""] ?? "Hand-over"}, attempt {text("attempt_number") ?? "?"}
      </span>{" "}
      <span className="muted">
        {text("agent_id") && "by an agent"} {text("provider_model")} {text("timestamp") && new Date(text("timestamp")!).toLocaleString()}
      </span>
      {text("result") && <Markdown text={said(text("result")!)} className="markdown" />}
      {text("error") && <div className="bad-text">{said(text("error")!)}</div>}
    </>
  );
}

function Delete({ card, onDeleted, said }: { card: TaskInfo; onDeleted: (id: string) => void; said: Said }) {
  const [asking, setAsking] = useState(false);
  const action = useAction();
  const remove = () =>
    void action.run(async () => {
      await daemon.requestAs("DeleteTask", { task_id: card.id }, "Ok");
      onDeleted(card.id);
    });
  return (
    <section className="task-details-section">
      {asking ? (
        <div className="row">
          <span>Delete “{card.title}”?</span>
          <button type="button" className="danger" onClick={remove} disabled={action.busy}>
            Delete it
          </button>
          <button type="button" onClick={() => setAsking(false)}>
            Keep it
          </button>
        </div>
      ) : (
        <button type="button" className="danger" onClick={() => setAsking(true)}>
          Delete task…
        </button>
      )}
      <ErrorText error={said(action.error)} />
    </section>
  );
}
