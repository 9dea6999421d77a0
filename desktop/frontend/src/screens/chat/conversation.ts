// What the chat screen shows of one session, derived from the daemon's
// history answer and the events of the session's channels. Pure: every
// function takes a state and returns the next one, so the screen and the
// tests apply the same rules.
//
// The order of a turn as the daemon sends it: AgentThinking before each
// model call, ChatChunk pieces of the answer (all with the reply's
// message_id), ChatToolCallStarted then AgentToolCall (the input) for
// each tool, ChatToolCallCompleted then AgentToolResult (its summary,
// "FAILED: …" when the tool failed), and ChatMessageComplete last, after
// a ChatError when the turn failed. Text that follows a tool call is a new
// piece of the answer, shown after the tool's card.
import { count } from "../../app/words";
import type { EventMeta } from "../../daemon";
import type { ChatErrorCategory, ChatMessage, Events, JsonValue, SentEventKind, ToolCallInfo } from "../../generated/protocol";
import { callWords, checkpointWords, restoreNoticeWords, toolBefore } from "../common/toolWords";

// denied: the user (or the time limit) said no, so the call did not run;
// unanswered: the turn was cut off while the call waited for its answer
export type ToolStatus = "running" | "done" | "failed" | "denied" | "unanswered";
// expired: the turn ended while the call waited (stopped, or it failed)
export type ApprovalStatus = "pending" | "answering" | "approved" | "denied" | "expired";

export type Entry =
  | {
      type: "message";
      key: string;
      role: string;
      content: string;
      // the stored message's id ("<session>-<number>"), once the daemon has it
      storedId?: string;
      // the reply the pieces of a live answer belong to
      replyId?: string;
      streaming?: boolean;
      // a partial answer the daemon stored when its turn ended early
      partial?: boolean;
      attachment?: string;
      // a message of the user: where its sending stands
      send?: "sending" | "sent" | { error: string };
    }
  | { type: "tool"; key: string; callId: string; name: string; input?: string; result?: string; status: ToolStatus }
  | {
      type: "approval";
      key: string;
      actionId: string;
      actionType: string;
      description: string;
      details: string;
      // what the call acts on: the file, the command, the task
      target?: string;
      status: ApprovalStatus;
      answer?: string;
      error?: string;
      // approved, the call ran and failed: its error as it came
      failed?: string;
      // while answering: the decision this view sent (the call's own events
      // may come before the daemon's answer)
      sending?: "approve" | "deny";
      // when the call stops waiting (RFC 3339), counted as denied
      expiresAt?: string;
      // the call hands a task to an agent, as the daemon tells
      handsOver?: boolean;
    }
  | { type: "error"; key: string; source: "ChatError" | "AgentError" | "history"; category?: ChatErrorCategory; message: string }
  | {
      type: "notice";
      key: string;
      text: string;
      // a checkpoint's notice: the checkpoint, the files it keeps and the
      // tool it was taken before
      checkpointId?: string;
      files?: string[];
      before?: string;
      // of the files, those the call created: a restore deletes them
      created?: string[];
    };

export interface ChatState {
  sessionId: string;
  entries: Entry[];
  // a turn is running: from the accepted send to ChatMessageComplete
  running: boolean;
  // what the agent said it is doing (AgentThinking), while running
  activity: string;
  // numbers of the events applied (the newest of them): one is never applied twice
  applied: ReadonlySet<number>;
  nextKey: number;
  // what the view knows of checkpoints restored from elsewhere than their
  // notice (the session's list): a restore names what it put back
  checkpoints?: Readonly<Record<string, { files: string[]; before?: string; created?: string[] }>>;
}

export type ChatEvent = { [K in keyof Events]: { kind: K; data: Events[K] } }[keyof Events];

// The events of the session's channels that the conversation shows.
export const CHAT_EVENTS = [
  "ChatChunk",
  "ChatMessageComplete",
  "ChatToolCallStarted",
  "ChatToolCallCompleted",
  "ChatError",
  "AgentThinking",
  "AgentToolCall",
  "AgentToolResult",
  "AgentError",
  "ApprovalRequired",
  "ApprovalResult",
  "CheckpointCreated",
  "CheckpointReverted",
  "CompactionTriggered",
  "CompactionCompleted",
  "ProviderRetrying",
  "RecoveryExhausted",
  "LoopGuardTriggered",
  "ChatResponseFiltered",
  "BudgetCheckBlocked",
] as const satisfies readonly SentEventKind[];

export function emptyChat(sessionId: string): ChatState {
  return { sessionId, entries: [], running: false, activity: "", applied: new Set(), nextKey: 1 };
}

// A tool's input as the card shows it: JSON text pretty-printed, other text as it is.
export function formatInput(input: JsonValue | string): string {
  if (typeof input === "string") {
    try {
      return JSON.stringify(JSON.parse(input), null, 2);
    } catch {
      return input;
    }
  }
  return JSON.stringify(input, null, 2);
}

// The stored history as entries. A reply's tool calls come in their places
// between its text (each call keeps the text that came before it; the
// content is what came after the last), each with the user's decision when
// it waited for one and the checkpoint taken before it. A stored
// "Error: …" line of the system is an error entry, a stored restore a
// notice. Each entry's key comes from its stored message, so the same
// history read again (its last page first, then whole) keeps its rows.
export function fromHistory(sessionId: string, messages: readonly ChatMessage[]): ChatState {
  const s = emptyChat(sessionId);
  const entries: Entry[] = [];
  for (const m of messages) {
    if (m.role === "system" && m.content.startsWith("Error: ")) {
      entries.push({ type: "error", key: `h:${m.id}`, source: "history", message: m.content.slice("Error: ".length) });
      continue;
    }
    if (m.role === "system" && m.content.startsWith(RESTORED)) {
      entries.push({ type: "notice", key: `h:${m.id}`, text: restoreNoticeWords(m.content) });
      continue;
    }
    const message = (content: string, key: string): Entry => ({
      type: "message",
      key,
      role: m.role,
      content,
      storedId: m.id,
      ...(m.is_partial ? { partial: true } : {}),
    });
    const calls = m.tool_calls ?? [];
    calls.forEach((call, j) => {
      if (call.text_before && call.text_before.trim() !== "") entries.push(message(call.text_before, `h:${m.id}:x${j}`));
      entries.push(...storedCall(m.id, j, call));
    });
    const rest = m.content;
    // a reply that ended before its first word (its tool calls, if any, are above)
    if (rest.trim() === "" && m.role === "assistant") continue;
    entries.push(message(rest, `h:${m.id}`));
  }
  return { ...s, entries };
}

// What the daemon stores for a call while its approval is asked for.
const APPROVAL_ASKED = "asked";

// A stored tool call as the live view showed it: its card, its approval
// with the decision, the checkpoint taken before it ran.
function storedCall(messageId: string, j: number, call: ToolCallInfo): Entry[] {
  const key = `h:${messageId}:t${j}`;
  const out: Entry[] = [
    {
      type: "tool",
      key,
      callId: call.id,
      name: call.name,
      input: formatInput(call.arguments),
      ...(call.result !== null ? { result: call.result } : {}),
      status:
        call.approval === APPROVAL_ASKED
          ? "unanswered"
          : call.approval !== undefined && call.approval !== "approved"
            ? "denied"
            : /fail|error|denied/i.test(call.status)
              ? "failed"
              : "done",
    },
  ];
  const failed = (out[0] as Extract<Entry, { type: "tool" }>).status === "failed";
  if (call.approval !== undefined) {
    const target = callTarget(call.arguments);
    // a call still waiting when the turn was cut off was never answered
    const decided = call.approval === "approved" ? "approved" : call.approval === APPROVAL_ASKED ? "expired" : "denied";
    out.push({
      type: "approval",
      key: `${key}:a`,
      actionId: call.id,
      actionType: call.name,
      description: target ? `Run ${call.name}: ${target}` : `Run ${call.name}`,
      details: formatInput(call.arguments),
      ...(target ? { target } : {}),
      ...(call.hands_over ? { handsOver: true } : {}),
      status: decided,
      ...(call.approval !== "approved" && call.approval !== "denied" && call.approval !== APPROVAL_ASKED ? { answer: call.approval } : {}),
      ...(decided === "approved" && failed ? { failed: call.result ?? "" } : {}),
    });
  }
  // a call that failed wrote nothing: no checkpoint of it is offered
  if (call.checkpoint_id && !failed) {
    out.push(
      checkpointNotice(
        `${key}:c`,
        call.checkpoint_id,
        call.checkpoint_description ?? "",
        call.checkpoint_files ?? [],
        call.checkpoint_created ?? [],
      ),
    );
  }
  return out;
}

// What a call acts on, by the argument that names it.
function callTarget(args: JsonValue): string | undefined {
  if (!args || typeof args !== "object" || Array.isArray(args)) return undefined;
  for (const k of ["file_path", "path", "command", "task_id", "objective"]) {
    const v = (args as Record<string, JsonValue>)[k];
    if (typeof v === "string" && v !== "") return v;
  }
  return undefined;
}

// The words of a restore, as the daemon stores them too.
const RESTORED = "Restored ";
// A restore as the conversation says it: the files put back, and those
// the call had created, deleted; the call named by its title (the words
// the daemon keeps of one, read from the history, say the same).
export function restoredText(files: readonly string[], before?: string, created: readonly string[] = []): string {
  const kept = files.filter((f) => !created.includes(f));
  const deleted = files.filter((f) => created.includes(f));
  if (!deleted.length) {
    const what = files.length ? files.join(", ") : "the checkpoint's files";
    return before ? `${RESTORED}${what} from before ${callWords(before)}` : `${RESTORED}${what}`;
  }
  const creator = callWords(before);
  const which = before ? "that call" : creator;
  return kept.length
    ? `${RESTORED}${kept.join(", ")} from before ${creator}, and deleted ${deleted.join(", ")}, which ${which} created`
    : `${RESTORED}the project from before ${creator}: deleted ${deleted.join(", ")}, which ${which} created`;
}

function checkpointNotice(key: string, checkpointId: string, description: string, files: string[], created: string[] = []): Entry {
  const n = files.length;
  const before = toolBefore(description);
  return {
    type: "notice",
    key,
    text: `Checkpoint: ${checkpointWords(description) || "files changed"} (${count(n, "file")})`,
    checkpointId,
    files,
    ...(before ? { before } : {}),
    ...(created.length ? { created } : {}),
  };
}

// Remembers a checkpoint about to be restored from the session's list, so
// that its restore names what it put back.
export function rememberCheckpoint(
  s: ChatState,
  checkpointId: string,
  description: string,
  files: string[],
  created: string[] = [],
): ChatState {
  const before = toolBefore(description);
  return {
    ...s,
    checkpoints: { ...s.checkpoints, [checkpointId]: { files, ...(before ? { before } : {}), ...(created.length ? { created } : {}) } },
  };
}

// The whole history put in place of its last page, which the view showed
// first: what the view added since (sent messages, events) stays after it.
export function withWholeHistory(s: ChatState, page: ChatState, whole: ChatState): ChatState {
  const pageKeys = new Set(page.entries.map((e) => e.key));
  const added = s.entries.filter((e) => !pageKeys.has(e.key));
  return { ...s, entries: [...whole.entries, ...added] };
}

// The stored number of a message id "<session>-<number>", as the edit
// requests take it.
export function messageNumber(storedId: string): string {
  const at = storedId.lastIndexOf("-");
  return at < 0 ? storedId : storedId.slice(at + 1);
}

// Gives the user's messages sent in this view their stored ids from a
// fresh history answer: the newest stored user message of the same text
// not yet taken, walking back from the end.
export function assignStoredIds(s: ChatState, messages: readonly ChatMessage[]): ChatState {
  const taken = new Set(s.entries.flatMap((e) => (e.type === "message" && e.storedId ? [e.storedId] : [])));
  let changed = false;
  const entries = [...s.entries];
  for (let i = entries.length - 1; i >= 0; i--) {
    const e = entries[i]!;
    if (e.type !== "message" || e.role !== "user" || e.storedId || e.send !== "sent") continue;
    const found = [...messages].reverse().find((m) => m.role === "user" && m.content === e.content && !taken.has(m.id));
    if (!found) continue;
    taken.add(found.id);
    entries[i] = { ...e, storedId: found.id };
    changed = true;
  }
  return changed ? { ...s, entries } : s;
}

// --- what this view does itself ----------------------------------------

export function userSending(s: ChatState, key: string, content: string, attachment?: string): ChatState {
  const entry: Entry = { type: "message", key, role: "user", content, send: "sending", ...(attachment ? { attachment } : {}) };
  return { ...s, entries: [...s.entries, entry] };
}

// The daemon took the message: its turn runs.
export function userSent(s: ChatState, key: string): ChatState {
  return { ...updateEntry(s, key, (e) => (e.type === "message" ? { ...e, send: "sent" } : e)), running: true, activity: "" };
}

export function userSendFailed(s: ChatState, key: string, error: string): ChatState {
  return updateEntry(s, key, (e) => (e.type === "message" ? { ...e, send: { error } } : e));
}

// Drops the entries from this one on: what a resend from a message cut.
export function truncateFrom(s: ChatState, key: string): ChatState {
  const at = s.entries.findIndex((e) => e.key === key);
  return at < 0 ? s : { ...s, entries: s.entries.slice(0, at) };
}

export function approvalAnswering(s: ChatState, actionId: string, approve: boolean): ChatState {
  return updateApproval(s, actionId, ({ error: _, ...e }) => ({ ...e, status: "answering", sending: approve ? "approve" : "deny" }));
}

export function approvalAnswered(s: ChatState, actionId: string, approved: boolean): ChatState {
  const decided = updateApproval(s, actionId, (e) => decide(e, approved));
  return approved ? decided : denyCall(decided, actionId);
}

export function approvalFailed(s: ChatState, actionId: string, error: string): ChatState {
  return updateApproval(s, actionId, ({ sending: _, ...e }) => ({ ...e, status: "pending", error }));
}

// The card once decided: a denied call did not run, so whatever its result
// said before the decision reached this view, it did not fail.
function decide(card: Extract<Entry, { type: "approval" }>, approved: boolean): Extract<Entry, { type: "approval" }> {
  const { error: _, sending: __, failed, ...e } = card;
  return { ...e, status: approved ? "approved" : "denied", ...(approved && failed !== undefined ? { failed } : {}) };
}

// --- events -------------------------------------------------------------

// Numbers of applied events remembered: the daemon client delivers each
// once already, so the newest few thousand are enough against a repeat.
const APPLIED_MAX = 4096;

// Applies one event of the session's channels (events of other sessions
// leave the state as it was).
export function applyEvent(s: ChatState, event: ChatEvent, meta: EventMeta = { replayed: false }): ChatState {
  return applyEvents(s, [{ event, meta }]);
}

// Applies events in the order given, as a frame of a stream brings them.
// The numbers applied are copied once for the whole batch: a copy at each
// piece of a long answer cost more with every piece.
export function applyEvents(s: ChatState, batch: readonly { event: ChatEvent; meta: EventMeta }[]): ChatState {
  let applied: Set<number> | null = null;
  for (const { event, meta } of batch) {
    if (eventSession(event) !== s.sessionId) continue;
    if (meta.seq !== undefined) {
      if ((applied ?? s.applied).has(meta.seq)) continue;
      applied ??= new Set(s.applied);
      applied.add(meta.seq);
    }
    s = applyOne(s, event);
  }
  if (!applied) return s;
  for (const seq of applied) {
    if (applied.size <= APPLIED_MAX) break;
    applied.delete(seq);
  }
  return { ...s, applied };
}

function applyOne(s: ChatState, event: ChatEvent): ChatState {
  switch (event.kind) {
    case "ChatChunk":
      return appendChunk(s, event.data.message_id, event.data.chunk);
    case "ChatMessageComplete":
      return {
        ...s,
        running: false,
        activity: "",
        entries: s.entries.map((e) =>
          e.type === "message" && e.streaming
            ? { ...e, streaming: false }
            : e.type === "approval" && (e.status === "pending" || e.status === "answering")
              ? { ...e, status: "expired" as const }
              : e,
        ),
      };
    case "ChatToolCallStarted":
      return push(
        { ...s, running: true },
        {
          type: "tool",
          callId: event.data.tool_call_id,
          name: event.data.tool_name,
          status: "running",
        },
      );
    case "AgentToolCall": {
      const { tool_name, tool_args } = event.data;
      const at = lastIndex(s.entries, (e) => e.type === "tool" && e.name === tool_name && e.input === undefined);
      if (at < 0) return s;
      return replaceAt(s, at, { ...(s.entries[at] as Extract<Entry, { type: "tool" }>), input: formatInput(tool_args) });
    }
    case "ChatToolCallCompleted": {
      const id = event.data.tool_call_id;
      const at = lastIndex(s.entries, (e) => e.type === "tool" && e.callId === id);
      // an engine that reports a call only once it is done (the CLI): its
      // card comes now, named by the AgentToolResult that follows
      if (at < 0) return push(s, { type: "tool", callId: id, name: "", result: event.data.result, status: "done" });
      const card = s.entries[at] as Extract<Entry, { type: "tool" }>;
      return replaceAt(s, at, { ...card, result: event.data.result, status: card.status === "denied" ? "denied" : "done" });
    }
    case "AgentToolResult": {
      const name = event.data.tool_name;
      const failed = event.data.result_summary.startsWith("FAILED: ");
      const unnamed = lastIndex(s.entries, (e) => e.type === "tool" && e.name === "" && e.status === "done");
      const why = event.data.result_summary.slice("FAILED: ".length);
      if (unnamed >= 0) {
        const card = s.entries[unnamed] as Extract<Entry, { type: "tool" }>;
        const named = replaceAt(s, unnamed, { ...card, name, ...(failed ? { status: "failed" as const } : {}) });
        return failed ? failedAfterApproval(named, unnamed, card.result ?? why) : named;
      }
      if (!failed) return s;
      const at = lastIndex(s.entries, (e) => e.type === "tool" && e.name === name && e.status === "done");
      if (at < 0) return s;
      const card = s.entries[at] as Extract<Entry, { type: "tool" }>;
      return failedAfterApproval(replaceAt(s, at, { ...card, status: "failed" }), at, card.result ?? why);
    }
    case "AgentThinking":
      return { ...s, activity: event.data.summary };
    case "AgentError":
      return pushError(s, { type: "error", source: "AgentError", message: event.data.message });
    case "ChatError":
      return pushError(s, { type: "error", source: "ChatError", category: event.data.category, message: event.data.message });
    case "ApprovalRequired":
      return push(s, {
        type: "approval",
        actionId: event.data.action_id,
        actionType: event.data.action_type,
        description: event.data.description,
        details: event.data.details,
        ...(event.data.target ? { target: event.data.target } : {}),
        ...(event.data.expires_at ? { expiresAt: event.data.expires_at } : {}),
        ...(event.data.hands_over ? { handsOver: true } : {}),
        status: "pending",
      });
    case "ApprovalResult": {
      const { action_id, approved, reason } = event.data;
      // a call that stopped waiting (its time limit) says why
      const decided = updateApproval(s, action_id, (e) => ({ ...decide(e, approved), ...(reason ? { answer: reason } : {}) }));
      return approved ? decided : denyCall(decided, action_id);
    }
    case "CheckpointCreated": {
      const { key: _, ...notice } = checkpointNotice(
        "",
        event.data.checkpoint_id,
        event.data.description,
        event.data.files_changed,
        event.data.files_created ?? [],
      );
      return push(s, notice as NewEntry);
    }
    case "CheckpointReverted": {
      const id = event.data.checkpoint_id;
      const shown = lastIndex(s.entries, (e) => e.type === "notice" && e.checkpointId === id);
      const known = shown >= 0 ? (s.entries[shown] as Extract<Entry, { type: "notice" }>) : s.checkpoints?.[id];
      return push(s, { type: "notice", text: restoredText(known?.files ?? [], known?.before, known?.created) });
    }
    case "CompactionTriggered":
      return push(s, {
        type: "notice",
        text: `Compacting the context (${event.data.reason}): ${event.data.tokens_used} of ${count(event.data.token_limit, "token")}`,
      });
    case "CompactionCompleted":
      return push(s, {
        type: "notice",
        text: `Context compacted: ${count(event.data.messages_compacted, "message")}, ${event.data.tokens_before} → ${count(event.data.tokens_after, "token")}`,
      });
    case "ProviderRetrying":
      return push(s, {
        type: "notice",
        text: `Retrying the provider (${event.data.attempt}/${event.data.max_attempts}): ${event.data.reason}`,
      });
    case "RecoveryExhausted":
      return push(s, { type: "error", source: "ChatError", message: `Recovery gave up: ${event.data.reason}` });
    case "LoopGuardTriggered":
      return push(s, { type: "notice", text: `Loop guard stopped the turn: ${event.data.reason}` });
    case "ChatResponseFiltered":
      return push(s, { type: "error", source: "ChatError", message: `The answer was filtered: ${event.data.reason}` });
    case "BudgetCheckBlocked":
      return push(s, { type: "error", source: "ChatError", message: `The budget blocked the turn: ${event.data.reason}` });
    default:
      return s;
  }
}

// The session an event belongs to ("" for one that names none).
function eventSession(event: ChatEvent): string {
  const d = event.data as unknown as { session_id?: unknown; sessionId?: unknown } | null;
  if (!d || typeof d !== "object") return "";
  if (typeof d.session_id === "string") return d.session_id;
  if (typeof d.sessionId === "string") return d.sessionId;
  return "";
}

function appendChunk(s: ChatState, replyId: string, chunk: string): ChatState {
  const last = s.entries[s.entries.length - 1];
  if (last && last.type === "message" && last.role === "assistant" && last.replyId === replyId && last.streaming) {
    return replaceAt(s, s.entries.length - 1, { ...last, content: last.content + chunk });
  }
  return push({ ...s, running: true }, { type: "message", role: "assistant", content: chunk, replyId, streaming: true });
}

type NewEntry = Entry extends infer E ? (E extends Entry ? Omit<E, "key"> : never) : never;

function push(s: ChatState, entry: NewEntry): ChatState {
  const key = `e${s.nextKey}`;
  return { ...s, nextKey: s.nextKey + 1, entries: [...s.entries, { ...entry, key } as Entry] };
}

// One failure is one error: the agent's report of it (AgentError) and the
// turn's end with it (ChatError, with its category) are one entry, which
// keeps the fuller text.
function pushError(s: ChatState, entry: Omit<Extract<Entry, { type: "error" }>, "key">): ChatState {
  for (let i = s.entries.length - 1; i >= 0; i--) {
    const e = s.entries[i]!;
    if (e.type === "message" && e.role === "user") break;
    if (e.type !== "error") continue;
    const sameTurnEnd = entry.source === "ChatError" && e.source === "AgentError";
    if (sameTurnEnd || e.message.includes(entry.message) || entry.message.includes(e.message)) {
      const message = entry.message.length > e.message.length ? entry.message : e.message;
      const category = entry.category ?? e.category;
      return replaceAt(s, i, {
        ...e,
        source: entry.source === "ChatError" ? "ChatError" : e.source,
        message,
        ...(category ? { category } : {}),
      });
    }
  }
  return push(s, entry);
}

function replaceAt(s: ChatState, at: number, entry: Entry): ChatState {
  const entries = [...s.entries];
  entries[at] = entry;
  return { ...s, entries };
}

function updateEntry(s: ChatState, key: string, fn: (e: Entry) => Entry): ChatState {
  const at = s.entries.findIndex((e) => e.key === key);
  return at < 0 ? s : replaceAt(s, at, fn(s.entries[at]!));
}

// The time an approval has left, as a clock shows it: "4:05", "1:02:03";
// "0:00" once it has run out.
export function timeLeft(ms: number): string {
  const secs = Math.max(0, Math.ceil(ms / 1000));
  const h = Math.floor(secs / 3600);
  const m = Math.floor((secs % 3600) / 60);
  const s = String(secs % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}

// The call a denied approval held: the last card of its tool before the
// approval that is still open. It did not run, whatever its result says.
function denyCall(s: ChatState, actionId: string): ChatState {
  const asked = lastIndex(s.entries, (e) => e.type === "approval" && e.actionId === actionId);
  if (asked < 0) return s;
  const name = (s.entries[asked] as Extract<Entry, { type: "approval" }>).actionType;
  const at = lastIndex(s.entries.slice(0, asked), (e) => e.type === "tool" && e.name === name && e.status !== "denied");
  if (at < 0) return s;
  return replaceAt(s, at, { ...(s.entries[at] as Extract<Entry, { type: "tool" }>), status: "denied" });
}

// The call of the tool card at `at` failed: the approval it ran under (the
// first of its tool after the card, approved) says so, with its error.
function failedAfterApproval(s: ChatState, at: number, error: string): ChatState {
  const card = s.entries[at] as Extract<Entry, { type: "tool" }>;
  for (let i = at + 1; i < s.entries.length; i++) {
    const e = s.entries[i]!;
    if (e.type === "tool" && e.name === card.name) break;
    if (e.type !== "approval" || e.actionType !== card.name) continue;
    // one this view is answering counts once its answer is to approve:
    // a denied call's result ("The user denied …") is no failure
    const ran = e.status === "approved" || (e.status === "answering" && e.sending === "approve");
    return ran ? replaceAt(s, i, { ...e, failed: error }) : s;
  }
  return s;
}

function updateApproval(
  s: ChatState,
  actionId: string,
  fn: (e: Extract<Entry, { type: "approval" }>) => Extract<Entry, { type: "approval" }>,
): ChatState {
  const at = lastIndex(s.entries, (e) => e.type === "approval" && e.actionId === actionId);
  return at < 0 ? s : replaceAt(s, at, fn(s.entries[at] as Extract<Entry, { type: "approval" }>));
}

function lastIndex<T>(items: readonly T[], pred: (t: T) => boolean): number {
  for (let i = items.length - 1; i >= 0; i--) if (pred(items[i]!)) return i;
  return -1;
}

// What the running turn is doing, in the line below the conversation: while
// a call waits for the user's approval the turn waits for them, whatever
// the agent said last.
export function turnActivity(s: Pick<ChatState, "entries" | "activity">): string {
  const waiting = waitingApprovals(s.entries);
  if (waiting === 1) return "Waiting for you: approve or deny the call above";
  if (waiting > 1) return `Waiting for you: ${waiting} calls above to approve or deny`;
  return s.activity || "Working…";
}

// The tool cards whose call waits for the user's answer: for each approval
// still open, the last card of its tool before it, while that call runs.
export function toolsAwaitingApproval(entries: readonly Entry[]): ReadonlySet<string> {
  const out = new Set<string>();
  entries.forEach((e, i) => {
    if (e.type !== "approval" || (e.status !== "pending" && e.status !== "answering")) return;
    const at = lastIndex(entries.slice(0, i), (t) => t.type === "tool" && t.name === e.actionType);
    const card = entries[at];
    if (card?.type === "tool" && card.status === "running") out.add(card.key);
  });
  return out;
}

// How many calls wait for the user's approval.
export function waitingApprovals(entries: readonly Entry[]): number {
  return entries.filter((e) => e.type === "approval" && e.status === "pending").length;
}
