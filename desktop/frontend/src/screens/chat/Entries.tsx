// The rows of the conversation: messages, tool cards that open
// to their input and result, approvals answered from their card, errors
// with the daemon's text, and notices (checkpoints, compaction, retries).
import { memo, useEffect, useRef, useState } from "react";
import { errorWords, toolFailureWords } from "../../app/errors";
import { useApp } from "../../app/store";
import { timeLeft, type Entry } from "./conversation";
import { RestoreButton, restoreWords } from "./Restore";
import { AnswerMarkdown, copyText } from "./AnswerMarkdown";
import { PlayAnswer } from "../speech/PlayAnswer";
import { FormFooter } from "../common/FormFooter";
import { CallArgumentsView } from "../common/CallArguments";
import { useDaemonData } from "../common/useDaemonData";
import { toolAct, toolTitle } from "../common/toolWords";
import type { TaskInfo } from "../../generated/protocol";

type Of<T extends Entry["type"]> = Extract<Entry, { type: T }>;

export interface EntryActions {
  running: boolean;
  // the user's message at this key, sent again with this text
  resend: (key: string, content: string) => void;
  // the user message an answer at this key replies to, or null
  questionOf: (key: string) => Of<"message"> | null;
  answerApproval: (actionId: string, approve: boolean) => void;
  // resolves once the daemon put the files back; throws its refusal
  restoreCheckpoint: (checkpointId: string) => Promise<unknown>;
  // whether the tool card at this key waits for the user's approval
  awaitsApproval: (key: string) => boolean;
}

// A row is drawn again only when what it shows changed: its entry, whether
// a turn runs, whether its call waits for an approval (a tool card), or
// (for an answer or an error) the question it replies to,
// whose stored id its Retry needs and which comes after the turn ended. The
// actions' functions act on the conversation as it is when called, so a
// row drawn with an older set of them acts the same; a streamed answer
// then redraws its own row, not every row in sight.
export const EntryView = memo(EntryRow, (before, after) => {
  if (before.entry !== after.entry || before.actions.running !== after.actions.running) return false;
  const e = after.entry;
  if (e.type === "tool") return before.actions.awaitsApproval(e.key) === after.actions.awaitsApproval(e.key);
  const answers = e.type === "error" || (e.type === "message" && e.role !== "user");
  if (!answers) return true;
  return before.actions.questionOf(e.key) === after.actions.questionOf(e.key);
});

function EntryRow({ entry, actions }: { entry: Entry; actions: EntryActions }) {
  switch (entry.type) {
    case "message":
      return entry.role === "user" ? <UserMessage entry={entry} actions={actions} /> : <AnswerMessage entry={entry} actions={actions} />;
    case "tool":
      return <ToolCard entry={entry} waiting={actions.awaitsApproval(entry.key)} />;
    case "approval":
      return <ApprovalCard entry={entry} actions={actions} />;
    case "error":
      return <ErrorEntry entry={entry} actions={actions} />;
    case "notice":
      return (
        <div className="chat-entry chat-notice-entry">
          <span>{entry.text}</span>
          {entry.checkpointId && (
            <RestoreButton
              words={restoreWords(entry.files ?? [], entry.before, entry.created)}
              restore={() => actions.restoreCheckpoint(entry.checkpointId!)}
            />
          )}
        </div>
      );
  }
}

// A failure in plain words, the text as it came folded away, the screen
// where it is mended, and Retry of the question it answered.
function ErrorEntry({ entry, actions }: { entry: Of<"error">; actions: EntryActions }) {
  const show = useApp((s) => s.show);
  const words = errorWords(entry.message, entry.category);
  const question = actions.questionOf(entry.key);
  return (
    <div className="chat-entry chat-error-entry" role="alert">
      <div className="chat-error-line">
        <span className="chat-error-kind">{words.title}</span>
        <span className="chat-error-text">{words.text}</span>
      </div>
      {words.detail && (
        <details className="chat-error-detail">
          <summary>Details</summary>
          <pre>{words.detail}</pre>
        </details>
      )}
      {(words.fix || (question?.storedId && !actions.running)) && (
        <div className="chat-row-actions">
          {words.fix && (
            <button type="button" onClick={() => show(words.fix!.screen)}>
              {words.fix.label}
            </button>
          )}
          {question?.storedId && !actions.running && (
            <button type="button" onClick={() => actions.resend(question.key, question.content)}>
              Retry
            </button>
          )}
        </div>
      )}
    </div>
  );
}

function UserMessage({ entry, actions }: { entry: Of<"message">; actions: EntryActions }) {
  const [editing, setEditing] = useState<string | null>(null);
  const canResend = !!entry.storedId && !actions.running;
  const failed = typeof entry.send === "object" ? entry.send.error : null;
  if (editing !== null) {
    return (
      <div className="chat-entry chat-user-row">
        <form
          className="chat-edit-box"
          onSubmit={(ev) => {
            ev.preventDefault();
            if (editing.trim()) actions.resend(entry.key, editing);
            setEditing(null);
          }}
        >
          <label className="visually-hidden" htmlFor={`edit-${entry.key}`}>
            Edit the message
          </label>
          <textarea
            id={`edit-${entry.key}`}
            value={editing}
            autoFocus
            rows={Math.min(10, editing.split("\n").length + 1)}
            onChange={(ev) => setEditing(ev.target.value)}
            onKeyDown={(ev) => {
              if (ev.key === "Escape") {
                ev.stopPropagation();
                setEditing(null);
              } else if (ev.key === "Enter" && !ev.shiftKey) {
                ev.preventDefault();
                ev.currentTarget.form?.requestSubmit();
              }
            }}
          />
          <FormFooter submit="Send edited" onCancel={() => setEditing(null)} className="chat-row-actions" />
        </form>
      </div>
    );
  }
  return (
    <div className="chat-entry chat-user-row">
      <div className={`chat-bubble user${failed ? " failed" : ""}`} aria-label="Your message">
        {entry.attachment && <div className="chat-attached">📎 {entry.attachment}</div>}
        <div className="chat-plain">{entry.content}</div>
      </div>
      {entry.send === "sending" && <div className="chat-row-status">sending…</div>}
      {failed && (
        <div className="chat-row-status bad" role="alert">
          Not sent: {failed}
        </div>
      )}
      {canResend && (
        <div className="chat-row-actions">
          <button type="button" onClick={() => setEditing(entry.content)} aria-label="Edit and resend">
            Edit
          </button>
          <button type="button" onClick={() => actions.resend(entry.key, entry.content)} aria-label="Retry this message">
            Retry
          </button>
        </div>
      )}
    </div>
  );
}

function AnswerMessage({ entry, actions }: { entry: Of<"message">; actions: EntryActions }) {
  const question = actions.questionOf(entry.key);
  const label = entry.role === "assistant" ? "Answer" : `${entry.role} message`;
  return (
    <div className={`chat-entry chat-answer-row chat-role-${entry.role}`} aria-label={label}>
      {entry.role !== "assistant" && <div className="chat-role-tag">{entry.role}</div>}
      <AnswerMarkdown text={entry.content} />
      {entry.streaming && <span className="chat-caret" aria-hidden="true" />}
      {entry.partial && <div className="chat-row-status">the answer ended early; this is what came</div>}
      {!entry.streaming && entry.role === "assistant" && (
        <div className="chat-row-actions">
          <button type="button" onClick={() => void copyText(entry.content)} aria-label="Copy the answer">
            Copy
          </button>
          <PlayAnswer text={entry.content} />
          {question?.storedId && !actions.running && (
            <button type="button" onClick={() => actions.resend(question.key, question.content)} aria-label="Retry the answer">
              Retry
            </button>
          )}
        </div>
      )}
    </div>
  );
}

// The state word of a tool card: a call that waits for the user's answer
// says so, not that it runs.
export function toolStateText(status: Of<"tool">["status"], waiting: boolean): string {
  if (status === "running") return waiting ? "Waiting for your approval" : "running…";
  return status === "unanswered" ? "not run" : status;
}

function ToolCard({ entry, waiting }: { entry: Of<"tool">; waiting: boolean }) {
  // a denied call did not fail: it was not run
  const state = entry.status;
  return (
    <details className={`chat-entry card tool-card ${state}`}>
      <summary>
        <span className={`badge ${state}`} aria-hidden="true" />
        <span className="chat-card-kind">Tool</span>
        <span className="chat-card-name">{toolTitle(entry.name)}</span>
        <span className={waiting ? "chat-card-state waiting" : "chat-card-state"}>{toolStateText(state, waiting)}</span>
      </summary>
      <div className="chat-card-body">
        <h4>Input</h4>
        {entry.input === undefined ? <p className="muted">not reported</p> : <CallArgumentsView input={entry.input} />}
        <h4>Result</h4>
        <pre className="chat-card-result">
          {entry.result ?? (entry.status === "running" ? (waiting ? "(waiting for your approval)" : "(running)") : "(none)")}
        </pre>
      </div>
    </details>
  );
}

// What a call acts on is named by the argument that holds it.
const TARGET_LABELS: Record<string, string> = {
  file_path: "File",
  path: "File",
  command: "Command",
  task_id: "Task",
  checkpoint_id: "Checkpoint",
  workflow_id: "Workflow",
  objective: "Objective",
};
// The texts a call puts in place, each shown whole under its own label.
const CONTENT_LABELS: [string, string][] = [
  ["content", "Content"],
  ["old_string", "Old text"],
  ["new_string", "New text"],
  ["script", "Script"],
  ["instructions", "Instructions"],
];

// The card's parts from the call's input (JSON text with the target
// first): the target's label, the labelled texts, and the other arguments.
export function approvalParts(details: string, target?: string) {
  let input: Record<string, unknown> | null = null;
  try {
    const parsed: unknown = JSON.parse(details);
    if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) input = { ...(parsed as Record<string, unknown>) };
  } catch {
    input = null;
  }
  if (!input) return { label: "Target", texts: [] as [string, string][], rest: details };
  let label = "Target";
  if (target !== undefined) {
    const key = Object.keys(input).find((k) => input![k] === target);
    if (key) {
      label = TARGET_LABELS[key] ?? "Target";
      delete input[key];
    }
  }
  const texts: [string, string][] = [];
  for (const [key, name] of CONTENT_LABELS) {
    const value = input[key];
    if (typeof value !== "string") continue;
    texts.push([name, value]);
    delete input[key];
  }
  const rest = Object.keys(input).length > 0 ? JSON.stringify(input, null, 2) : "";
  return { label, texts, rest };
}

// The task a hand-over names, as the daemon holds it: its title and
// description instead of its id; null while it is read or when it is not
// found (the id then stands).
function useTask(taskId: string | undefined): TaskInfo | null {
  const found = useDaemonData(taskId ? { kind: "GetTask", data: { task_id: taskId }, answer: "Task" } : null);
  return found.data?.task ?? null;
}

// What was decided, on what: "Approved: write NOTES.md", "Denied, so not
// run: write NOTES.md (why)".
export function decision(e: Pick<Of<"approval">, "actionType" | "target" | "answer" | "status">, named?: string): string {
  const what = toolAct(e.actionType, named ?? e.target);
  const why = e.answer ? ` (${e.answer})` : "";
  if (e.status === "approved") return `Approved: ${what}${why}`;
  if (e.status === "denied") return `Denied, so not run: ${what}${why}`;
  return `Not answered before the turn ended, so not run: ${what}`;
}

// The time an open approval has left, counted down each second.
function TimeLeft({ until }: { until: string }) {
  const end = Date.parse(until);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  if (Number.isNaN(end)) return null;
  return (
    <span className="chat-approval-time" title={`Unanswered, the call counts as denied at ${new Date(end).toLocaleTimeString()}`}>
      {timeLeft(end - now)} left to answer
    </span>
  );
}

const DECIDED: Record<Of<"approval">["status"], string> = {
  pending: "Approval needed",
  answering: "Approval needed",
  approved: "Approved",
  denied: "Denied",
  expired: "Not answered",
};

function ApprovalCard({ entry, actions }: { entry: Of<"approval">; actions: EntryActions }) {
  const open = (entry.status === "pending" || entry.status === "answering") && entry.failed === undefined;
  // approved, then the call failed: what happened is the failure
  const failure = entry.failed !== undefined ? toolFailureWords(entry.failed, entry.target) : null;
  const parts = approvalParts(entry.details, entry.target);
  const handOver = entry.handsOver === true;
  const task = useTask(handOver && parts.label === "Task" ? entry.target : undefined);
  // what the call acts on, by its name when it has one
  const named = task ? `“${task.title}”` : entry.target;
  // answered with the keyboard, the buttons go with the focus in them: the
  // card takes it, so the next Tab goes on from here, not from the page's start
  const card = useRef<HTMLElement>(null);
  useEffect(() => {
    if (
      !open &&
      card.current &&
      (document.activeElement === document.body || document.activeElement === null) &&
      card.current.dataset.answered
    )
      card.current.focus({ preventScroll: true });
  }, [open]);
  const answer = (yes: boolean) => {
    if (entry.status === "answering") return;
    if (card.current) card.current.dataset.answered = "1";
    actions.answerApproval(entry.actionId, yes);
  };
  return (
    <section
      ref={card}
      tabIndex={-1}
      className={`chat-entry card chat-approval-card ${failure ? "failed" : entry.status}`}
      aria-label={`Approval: ${toolAct(entry.actionType, named)}`}
    >
      <div className="chat-approval-head">
        <span className="chat-card-kind">{failure ? "Approved, then failed" : DECIDED[entry.status]}</span>
        <span className="chat-card-name">{toolTitle(entry.actionType)}</span>
        {open && entry.expiresAt && <TimeLeft until={entry.expiresAt} />}
      </div>
      {task ? (
        <div className="chat-approval-task">
          <p className="chat-approval-target">
            <span className="chat-approval-label">Task</span> <strong title={`id ${task.id}`}>{task.title}</strong>
          </p>
          {task.description && <p className="chat-approval-description">{task.description}</p>}
        </div>
      ) : (
        // without a target, the head's title says what the call does
        entry.target !== undefined && (
          <p className="chat-approval-target">
            <span className="chat-approval-label">{parts.label}</span> <code>{entry.target}</code>
          </p>
        )
      )}
      {handOver && open && (
        <p className="chat-approval-note">
          Approved, an agent takes this task and works on it on its own: its edits and commands do not wait for an approval here, whatever
          this session&apos;s approval mode. Its run and result show on the Tasks and Agents screens.
        </p>
      )}
      {parts.texts.map(([name, text]) => (
        <div className="chat-approval-text" key={name}>
          <span className="chat-approval-label">{name}</span>
          <pre tabIndex={0} role="region" aria-label={name}>
            {text}
          </pre>
        </div>
      ))}
      {parts.rest && (
        <div className="chat-approval-text">
          {parts.texts.length > 0 && <span className="chat-approval-label">Other arguments</span>}
          <CallArgumentsView input={parts.rest} />
        </div>
      )}
      {open ? (
        <div className="chat-row-actions">
          <button
            type="button"
            className="primary"
            aria-disabled={entry.status === "answering"}
            onClick={() => answer(true)}
            aria-label={`Approve: ${toolAct(entry.actionType, named)}`}
          >
            Approve
          </button>
          <button
            type="button"
            aria-disabled={entry.status === "answering"}
            onClick={() => answer(false)}
            aria-label={`Deny: ${toolAct(entry.actionType, named)}`}
          >
            Deny
          </button>
        </div>
      ) : failure ? (
        <div className="chat-approval-result failed" role="status">
          <p>Failed: {failure.text}</p>
          {failure.detail && (
            <details className="chat-error-detail">
              <summary>Details</summary>
              <pre>{failure.detail}</pre>
            </details>
          )}
        </div>
      ) : (
        <p className={`chat-approval-result ${entry.status}`} role="status">
          {decision(entry, named)}
        </p>
      )}
      {entry.error && (
        <p className="chat-row-status bad" role="alert">
          {entry.error}
        </p>
      )}
    </section>
  );
}
