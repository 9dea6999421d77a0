// The conversation the chat screen derives from the daemon's history and
// events: pieces appended in order, a replayed piece applied once, the
// cards of tool calls and approvals, errors with their text, and
// the stored ids retry and edit need.
import { describe, expect, test } from "vitest";
import { restoreWords } from "./Restore";
import { timeLeft, toolsAwaitingApproval, turnActivity } from "./conversation";
import { toolStateText } from "./Entries";
import type { ChatMessage, ToolCallInfo } from "../../generated/protocol";
import {
  applyEvent,
  applyEvents,
  approvalAnswered,
  approvalAnswering,
  approvalFailed,
  assignStoredIds,
  emptyChat,
  fromHistory,
  messageNumber,
  rememberCheckpoint,
  truncateFrom,
  withWholeHistory,
  userSending,
  userSent,
  type ChatEvent,
  type ChatState,
  type Entry,
} from "./conversation";

const S = "s-1";
const apply = (s: ChatState, ...events: ChatEvent[]) => events.reduce((acc, e) => applyEvent(acc, e), s);
const chunk = (text: string, reply = "r1", session = S): ChatEvent => ({
  kind: "ChatChunk",
  data: { session_id: session, chunk: text, message_id: reply },
});
const complete = (): ChatEvent => ({ kind: "ChatMessageComplete", data: { session_id: S, message_id: "r1" } });
const brief = (entries: readonly Entry[]) =>
  entries.map((e) => {
    switch (e.type) {
      case "message":
        return `${e.role}: ${e.content}`;
      case "tool":
        return `tool ${e.name} ${e.status} in=${e.input ?? "-"} out=${e.result ?? "-"}`;
      case "error":
        return `error(${e.source}${e.category ? `/${e.category}` : ""}) ${e.message}`;
      case "approval":
        return `approval ${e.actionId} ${e.status}${e.answer ? ` (${e.answer})` : ""}${e.error ? ` [${e.error}]` : ""}${e.failed !== undefined ? ` then failed: ${e.failed}` : ""}`;
      case "notice":
        return `notice ${e.text}`;
    }
  });

const stored = (id: number, role: string, content: string, extra: Partial<ChatMessage> = {}): ChatMessage => ({
  id: `${S}-${id}`,
  session_id: S,
  role,
  content,
  tool_calls: null,
  created_at: "2025-01-01T00:00:00Z",
  cost_usd: null,
  is_partial: false,
  ...extra,
});

describe("the answer's pieces", () => {
  test("are appended in the order they arrive, into one answer, until the turn completes", () => {
    let s = userSent(userSending(emptyChat(S), "u1", "hello"), "u1");
    expect(s.running).toBe(true);
    s = apply(s, chunk("# Tit"), chunk("le\n\nsome "), chunk("`code`"));
    expect(brief(s.entries)).toEqual(["user: hello", "assistant: # Title\n\nsome `code`"]);
    const answer = s.entries[1] as Extract<Entry, { type: "message" }>;
    expect(answer.streaming).toBe(true);
    s = apply(s, complete());
    expect(s.running).toBe(false);
    expect((s.entries[1] as Extract<Entry, { type: "message" }>).streaming).toBe(false);
  });

  test("a replayed piece (the same number again) is applied once; other sessions' pieces not at all", () => {
    let s = emptyChat(S);
    s = applyEvent(s, chunk("one "), { seq: 7, replayed: true });
    s = applyEvent(s, chunk("two "), { seq: 8, replayed: true });
    s = applyEvent(s, chunk("one "), { seq: 7, replayed: true });
    s = applyEvent(s, chunk("elsewhere", "r9", "s-2"));
    s = applyEvent(s, chunk("three"), { replayed: false });
    expect(brief(s.entries)).toEqual(["assistant: one two three"]);
  });

  test("a frame's batch applies each number once, within the batch and after it", () => {
    const at = (seq: number, text: string) => ({ event: chunk(text), meta: { seq, replayed: false } });
    let s = applyEvents(emptyChat(S), [at(1, "a"), at(2, "b"), at(1, "a"), { event: chunk("c"), meta: { replayed: false } }]);
    s = applyEvents(s, [at(2, "b"), at(3, "d")]);
    expect(brief(s.entries)).toEqual(["assistant: abcd"]);
    expect([...s.applied]).toEqual([1, 2, 3]);
  });

  test("text after a tool call is a new piece of the answer, shown after the tool's card", () => {
    const s = apply(
      emptyChat(S),
      chunk("Let me look."),
      { kind: "ChatToolCallStarted", data: { session_id: S, tool_name: "read_file", tool_call_id: "t1" } },
      chunk("Found it."),
    );
    expect(brief(s.entries)).toEqual(["assistant: Let me look.", "tool read_file running in=- out=-", "assistant: Found it."]);
  });
});

describe("tool cards", () => {
  const started = (id: string, name: string): ChatEvent => ({
    kind: "ChatToolCallStarted",
    data: { session_id: S, tool_name: name, tool_call_id: id },
  });
  const input = (name: string, args: string): ChatEvent => ({
    kind: "AgentToolCall",
    data: { session_id: S, agent_id: "orchestrator", tool_name: name, tool_args: args },
  });
  const done = (id: string, result: string): ChatEvent => ({
    kind: "ChatToolCallCompleted",
    data: { session_id: S, tool_call_id: id, result },
  });
  const summary = (name: string, text: string): ChatEvent => ({
    kind: "AgentToolResult",
    data: { session_id: S, agent_id: "orchestrator", tool_name: name, result_summary: text },
  });

  test.each([
    ["started", [started("t1", "grep")], "tool grep running in=- out=-"],
    ["with its input", [started("t1", "grep"), input("grep", '{"q":"x"}')], 'tool grep running in={\n  "q": "x"\n} out=-'],
    [
      "completed",
      [started("t1", "grep"), input("grep", "not json"), done("t1", "3 hits"), summary("grep", "3 hits")],
      "tool grep done in=not json out=3 hits",
    ],
    [
      "failed",
      [started("t1", "grep"), done("t1", "no such file"), summary("grep", "FAILED: no such file")],
      "tool grep failed in=- out=no such file",
    ],
  ] as [string, ChatEvent[], string][])("%s", (_name, events, shown) => {
    expect(brief(apply(emptyChat(S), ...events).entries)).toEqual([shown]);
  });

  test("two calls of one tool each keep their own input and result", () => {
    const s = apply(
      emptyChat(S),
      started("a", "read_file"),
      input("read_file", '"a.txt"'),
      started("b", "read_file"),
      input("read_file", '"b.txt"'),
      done("b", "B"),
      done("a", "A"),
    );
    expect(brief(s.entries)).toEqual(['tool read_file done in="a.txt" out=A', 'tool read_file done in="b.txt" out=B']);
  });

  test("what the agent says it is doing is the turn's activity, not an entry", () => {
    const s = apply(emptyChat(S), {
      kind: "AgentThinking",
      data: { session_id: S, agent_id: "a1", summary: "Processing your message..." },
    });
    expect(brief(s.entries)).toEqual([]);
    expect(s.activity).toBe("Processing your message...");
  });
});

describe("approvals", () => {
  const required: ChatEvent = {
    kind: "ApprovalRequired",
    data: {
      session_id: S,
      action_id: "act-1",
      action_type: "run_command",
      description: "Run rm -rf build",
      details: "rm -rf build",
      target: null,
    },
  };
  test("a card waits for the answer; the decision or the request's error is kept on the card", () => {
    let s = apply(emptyChat(S), required);
    expect(brief(s.entries)).toEqual(["approval act-1 pending"]);
    s = approvalFailed(s, "act-1", "connection lost");
    expect(brief(s.entries)).toEqual(["approval act-1 pending [connection lost]"]);
    s = approvalAnswered(s, "act-1", true);
    expect(brief(s.entries)).toEqual(["approval act-1 approved"]);
  });
  test("a card still waiting when the turn ends is closed as not answered; an answered one stays", () => {
    const second: ChatEvent = { kind: "ApprovalRequired", data: { ...required.data, action_id: "act-2" } } as ChatEvent;
    let s = apply(emptyChat(S), required, second);
    s = approvalAnswered(s, "act-1", false);
    s = apply(s, complete());
    expect(brief(s.entries)).toEqual(["approval act-1 denied", "approval act-2 expired"]);
  });
  test("while a call waits for approval the turn's line says it waits for the user, not what the agent said last", () => {
    const thinking: ChatEvent = {
      kind: "AgentThinking",
      data: { session_id: S, agent_id: "a1", summary: "Processing your message..." },
    };
    const second: ChatEvent = { kind: "ApprovalRequired", data: { ...required.data, action_id: "act-2" } } as ChatEvent;
    let s = apply(emptyChat(S), thinking);
    expect(turnActivity(s)).toBe("Processing your message...");
    s = apply(s, required);
    expect(turnActivity(s)).toBe("Waiting for you: approve or deny the call above");
    s = apply(s, second);
    expect(turnActivity(s)).toBe("Waiting for you: 2 calls above to approve or deny");
    s = approvalAnswered(approvalAnswered(s, "act-1", true), "act-2", false);
    expect(turnActivity(s)).toBe("Processing your message...");
  });
  test("an ApprovalResult from elsewhere closes the card", () => {
    const s = apply(emptyChat(S), required, {
      kind: "ApprovalResult",
      data: { session_id: S, action_id: "act-1", approved: false, reason: null },
    });
    expect(brief(s.entries)).toEqual(["approval act-1 denied"]);
  });
  test("a denied call's card says denied, not failed, whatever its result says", () => {
    const started: ChatEvent = {
      kind: "ChatToolCallStarted",
      data: { session_id: S, tool_name: "run_command", tool_call_id: "t1" },
    };
    const result = (approved: boolean, id: string): ChatEvent => ({
      kind: "ApprovalResult",
      data: { session_id: S, action_id: id, approved, reason: null },
    });
    const ran: ChatEvent[] = [
      {
        kind: "ChatToolCallCompleted",
        data: { session_id: S, tool_call_id: "t1", result: "The user denied run_command: it was not run." },
      },
      {
        kind: "AgentToolResult",
        data: { session_id: S, agent_id: "orchestrator", tool_name: "run_command", result_summary: "FAILED: denied" },
      },
    ];
    const denied = apply(emptyChat(S), started, required, result(false, "act-1"), ...ran);
    expect(brief(denied.entries).map((b) => b.split(" in=")[0])).toEqual(["tool run_command denied", "approval act-1 denied"]);
    // answered on this card: the same
    const here = apply(approvalAnswered(apply(emptyChat(S), started, required), "act-1", false), ...ran);
    expect(brief(here.entries).map((b) => b.split(" in=")[0])).toEqual(["tool run_command denied", "approval act-1 denied"]);
    const approved = apply(emptyChat(S), started, required, result(true, "act-1"), ran[0]!);
    expect(brief(approved.entries).map((b) => b.split(" in=")[0])).toEqual(["tool run_command done", "approval act-1 approved"]);
  });
  // the daemon wakes the call before it answers the request and publishes
  // the decision: on a busy machine the call's own events come first
  test.each([
    [
      "denied",
      false,
      "The user denied run_command: it was not run.",
      "FAILED: denied",
      ["tool run_command denied", "approval act-1 denied"],
    ],
    ["approved, then failed", true, "exit 1", "FAILED: exit 1", ["tool run_command failed", "approval act-1 approved then failed: exit 1"]],
  ])("%s here, its events before the daemon's answer: the card says what came out", (_, approve, result, summary, cards) => {
    const started: ChatEvent = { kind: "ChatToolCallStarted", data: { session_id: S, tool_name: "run_command", tool_call_id: "t1" } };
    const ran: ChatEvent[] = [
      { kind: "ChatToolCallCompleted", data: { session_id: S, tool_call_id: "t1", result } },
      { kind: "AgentToolResult", data: { session_id: S, agent_id: "orchestrator", tool_name: "run_command", result_summary: summary } },
    ];
    const decided: ChatEvent = { kind: "ApprovalResult", data: { session_id: S, action_id: "act-1", approved: approve, reason: null } };
    const answering = apply(approvalAnswering(apply(emptyChat(S), started, required), "act-1", approve), ...ran);
    // the request's answer first, or the daemon's event
    for (const s of [approvalAnswered(answering, "act-1", approve), apply(answering, decided)])
      expect(brief(s.entries).map((b) => b.split(" in=")[0])).toEqual(cards);
  });
  test("a call that stopped waiting for its answer: the card says why", () => {
    const s = apply(emptyChat(S), required, {
      kind: "ApprovalResult",
      data: { session_id: S, action_id: "act-1", approved: false, reason: "approval timed out after 5 s" },
    });
    expect(brief(s.entries)).toEqual(["approval act-1 denied (approval timed out after 5 s)"]);
  });
});

describe("errors", () => {
  test("a failure the agent reports and the turn ends with is one error, with the turn's category", () => {
    const s = apply(
      userSent(userSending(emptyChat(S), "u1", "hi"), "u1"),
      { kind: "AgentError", data: { session_id: S, agent_id: "orchestrator", message: "HTTP 401: invalid x-api-key" } },
      {
        kind: "ChatError",
        data: { sessionId: S, category: "auth", message: "Authentication failed: invalid x-api-key", recoveryActions: [] },
      },
      { kind: "ChatError", data: { sessionId: "other", category: "network", message: "not ours", recoveryActions: [] } },
      complete(),
    );
    expect(brief(s.entries)).toEqual(["user: hi", "error(ChatError/auth) Authentication failed: invalid x-api-key"]);
    expect(s.running).toBe(false);
  });

  test("the same failure reported twice in a turn is one error; the next turn's is its own", () => {
    const failed = (s: ChatState) =>
      apply(
        s,
        { kind: "AgentError", data: { session_id: S, agent_id: "orchestrator", message: "Model completion failed: boom" } },
        { kind: "AgentError", data: { session_id: S, agent_id: "orchestrator", message: "Model completion failed: boom" } },
        complete(),
      );
    let s = failed(userSent(userSending(emptyChat(S), "u1", "hi"), "u1"));
    s = failed(userSent(userSending(s, "u2", "again"), "u2"));
    expect(brief(s.entries)).toEqual([
      "user: hi",
      "error(AgentError) Model completion failed: boom",
      "user: again",
      "error(AgentError) Model completion failed: boom",
    ]);
  });

  test("history: a stored error line is an error, tool calls are cards before their text, an empty reply is left out", () => {
    const s = fromHistory(S, [
      stored(1, "user", "read it"),
      stored(2, "assistant", "It says hi.", {
        tool_calls: [{ id: "t1", name: "read_file", arguments: { path: "a" }, result: "hi", status: "completed" }],
      }),
      stored(3, "user", "and then?"),
      stored(4, "assistant", ""),
      stored(5, "system", "Error: HTTP 500 from the provider"),
    ]);
    expect(brief(s.entries)).toEqual([
      "user: read it",
      'tool read_file done in={\n  "path": "a"\n} out=hi',
      "assistant: It says hi.",
      "user: and then?",
      "error(history) HTTP 500 from the provider",
    ]);
  });
});

describe("an approved call that failed", () => {
  const MISSING = "Path traversal blocked: parent directory does not exist: /home/u/demo/newdir";
  const asked: ChatEvent = {
    kind: "ApprovalRequired",
    data: {
      session_id: S,
      action_id: "t1",
      action_type: "write_file",
      description: "Run write_file: newdir/plan.md",
      details: '{"file_path":"newdir/plan.md","content":"x"}',
      target: "newdir/plan.md",
    },
  };
  const started: ChatEvent = { kind: "ChatToolCallStarted", data: { session_id: S, tool_name: "write_file", tool_call_id: "t1" } };
  const approved: ChatEvent = { kind: "ApprovalResult", data: { session_id: S, action_id: "t1", approved: true, reason: null } };
  const ended = (result: string, summary: string): ChatEvent[] => [
    { kind: "ChatToolCallCompleted", data: { session_id: S, tool_call_id: "t1", result } },
    { kind: "AgentToolResult", data: { session_id: S, agent_id: "orchestrator", tool_name: "write_file", result_summary: summary } },
  ];
  test.each([
    ["failed, live", ended(MISSING, `FAILED: ${MISSING}`), `approval t1 approved then failed: ${MISSING}`],
    ["written, live", ended("Wrote newdir/plan.md", "Wrote newdir/plan.md"), "approval t1 approved"],
  ])("%s: the card says what came out", (_, events, card) => {
    const s = apply(emptyChat(S), started, asked, approved, ...events);
    expect(brief(s.entries).filter((b) => b.startsWith("approval"))).toEqual([card]);
  });
  test("read from the history: the failure on its card and no checkpoint of what was not written", () => {
    const s = fromHistory(S, [
      stored(1, "user", "write it"),
      stored(2, "assistant", "It failed.", {
        tool_calls: [
          {
            id: "t1",
            name: "write_file",
            arguments: { file_path: "newdir/plan.md", content: "x" },
            result: MISSING,
            status: "failed",
            approval: "approved",
            checkpoint_id: "cp-1",
            checkpoint_description: "Before write_file newdir/plan.md",
            checkpoint_files: ["newdir/plan.md"],
          },
        ],
      }),
    ]);
    expect(brief(s.entries).map((b) => b.split(" in=")[0])).toEqual([
      "user: write it",
      "tool write_file failed",
      `approval t1 approved then failed: ${MISSING}`,
      "assistant: It failed.",
    ]);
  });
});

describe("a tool card while its call waits for the user", () => {
  const asked = (id: string, tool: string): ChatEvent => ({
    kind: "ApprovalRequired",
    data: { session_id: S, action_id: id, action_type: tool, description: `Run ${tool}`, details: "{}", target: null },
  });
  const started = (id: string, tool: string): ChatEvent => ({
    kind: "ChatToolCallStarted",
    data: { session_id: S, tool_name: tool, tool_call_id: id },
  });
  const words = (s: ChatState) => {
    const waiting = toolsAwaitingApproval(s.entries);
    return s.entries
      .filter((e) => e.type === "tool")
      .map((e) => `${e.name}: ${e.type === "tool" ? toolStateText(e.status, waiting.has(e.key)) : ""}`);
  };
  test("says it waits for the approval, not that it runs, until the answer", () => {
    const s = apply(emptyChat(S), started("t1", "read_file"), started("t2", "write_file"), asked("t2", "write_file"));
    expect(words(s)).toEqual(["read_file: running…", "write_file: Waiting for your approval"]);
    const approved = apply(s, { kind: "ApprovalResult", data: { session_id: S, action_id: "t2", approved: true, reason: null } });
    expect(words(approved)).toEqual(["read_file: running…", "write_file: running…"]);
    const denied = apply(s, { kind: "ApprovalResult", data: { session_id: S, action_id: "t2", approved: false, reason: null } });
    expect(words(denied)).toEqual(["read_file: running…", "write_file: denied"]);
  });
  test("a turn that ends while it waits leaves a card that no longer waits", () => {
    const s = apply(emptyChat(S), started("t1", "write_file"), asked("t1", "write_file"), complete());
    expect(words(s)).not.toContain("write_file: Waiting for your approval");
  });
});

describe("what the agent did, kept with the reply", () => {
  test("a call the engine reports only once it is done gets its card then, named by its result", () => {
    const done = (id: string, result: string): ChatEvent => ({
      kind: "ChatToolCallCompleted",
      data: { session_id: S, tool_call_id: id, result },
    });
    const summary = (tool_name: string, result_summary: string): ChatEvent => ({
      kind: "AgentToolResult",
      data: { session_id: S, agent_id: "orchestrator", tool_name, result_summary },
    });
    const s = apply(emptyChat(S), done("t1", "a.md"), summary("Glob", "a.md"), done("t2", "no"), summary("Bash", "FAILED: no"));
    expect(brief(s.entries)).toEqual(["tool Glob done in=- out=a.md", "tool Bash failed in=- out=no"]);
  });

  const call = (extra: Partial<ToolCallInfo>): ToolCallInfo => ({
    id: "toolu_1",
    name: "write_file",
    arguments: { file_path: "NOTES.md", content: "x" },
    result: "wrote NOTES.md",
    status: "completed",
    ...extra,
  });
  test("a call still waiting for its approval when the reply was cut off is not answered, not denied", () => {
    const s = fromHistory(S, [
      stored(1, "user", "write it"),
      stored(2, "assistant", "", { tool_calls: [call({ id: "t1", approval: "asked", result: null, status: "running" })] }),
    ]);
    expect(brief(s.entries).map((b) => b.split(" in=")[0])).toEqual([
      "user: write it",
      "tool write_file unanswered",
      "approval t1 expired",
    ]);
  });
  test("calls come in their places in the text, with their decision and checkpoint; a stored restore is a notice", () => {
    const s = fromHistory(S, [
      stored(1, "user", "rewrite"),
      stored(2, "assistant", " Done ✓.", {
        tool_calls: [
          call({
            id: "t1",
            text_before: "Asking.",
            approval: "denied",
            result: "The user denied write_file: it was not run.",
            status: "failed",
          }),
          call({
            id: "t2",
            text_before: " Denied, so trying again.",
            approval: "approved",
            checkpoint_id: "cp-1",
            checkpoint_description: "Before write_file NOTES.md",
            checkpoint_files: ["NOTES.md"],
          }),
        ],
      }),
      stored(3, "system", "Restored NOTES.md from before write_file"),
    ]);
    expect(brief(s.entries).map((b) => b.split(" in=")[0])).toEqual([
      "user: rewrite",
      "assistant: Asking.",
      "tool write_file denied",
      "approval t1 denied",
      "assistant:  Denied, so trying again.",
      "tool write_file done",
      "approval t2 approved",
      "notice Checkpoint: Before write NOTES.md (1 file)",
      "assistant:  Done ✓.",
      "notice Restored NOTES.md from before the “Write file” call",
    ]);
    const approval = s.entries.find((e) => e.type === "approval") as Extract<Entry, { type: "approval" }>;
    expect(approval.target).toBe("NOTES.md");
  });

  test("a restore names what it put back, once: from the checkpoint's notice, or from the list it was picked in", () => {
    const created: ChatEvent = {
      kind: "CheckpointCreated",
      data: { session_id: S, checkpoint_id: "cp-a", description: "Before edit_file a.md", files_changed: ["a.md"] },
    };
    const reverted = (id: string): ChatEvent => ({ kind: "CheckpointReverted", data: { session_id: S, checkpoint_id: id } });
    let s = apply(emptyChat(S), created, reverted("cp-a"));
    s = apply(rememberCheckpoint(s, "cp-old", "Before write_file b.md", ["b.md", "c.md"]), reverted("cp-old"), reverted("cp-gone"));
    expect(brief(s.entries)).toEqual([
      "notice Checkpoint: Before edit a.md (1 file)",
      "notice Restored a.md from before the “Edit file” call",
      "notice Restored b.md, c.md from before the “Write file” call",
      "notice Restored the checkpoint's files",
    ]);
  });
});

test.each([
  [272_000, "4:32"],
  [4_001, "0:05"],
  [3_723_000, "1:02:03"],
  [-5, "0:00"],
])("an approval with %i ms left shows %s", (ms, shown) => {
  expect(timeLeft(ms)).toBe(shown);
});

describe("a restore of a file the call created", () => {
  test("asks to delete it, and says it deleted it", () => {
    expect(restoreWords(["hello.txt"], "write_file", ["hello.txt"])).toEqual({
      question: "Delete hello.txt?",
      warning: "The “Write file” call created it: restoring this checkpoint deletes it.",
    });
    expect(restoreWords(["a.md"], "edit_file")).toEqual({
      question: "Restore a.md as it was before the “Edit file” call?",
      warning: "What is in the file now is overwritten.",
    });
    expect(restoreWords(["a.md", "b.md"], "write_file", ["b.md"]).question).toBe(
      "Restore a.md as it was before the “Write file” call, and delete b.md?",
    );
    const created: ChatEvent = {
      kind: "CheckpointCreated",
      data: {
        session_id: S,
        checkpoint_id: "cp-h",
        description: "Before write_file hello.txt",
        files_changed: ["hello.txt"],
        files_created: ["hello.txt"],
      },
    };
    const s = apply(emptyChat(S), created, { kind: "CheckpointReverted", data: { session_id: S, checkpoint_id: "cp-h" } });
    expect(brief(s.entries).at(-1)).toBe(
      "notice Restored the project from before the “Write file” call: deleted hello.txt, which that call created",
    );
  });
});

describe("the history in two steps", () => {
  test("the whole history takes the place of its last page; what came since stays after it, rows keep their keys", () => {
    const all = [stored(1, "user", "first"), stored(2, "assistant", "one"), stored(3, "user", "second"), stored(4, "assistant", "two")];
    const page = fromHistory(S, all.slice(2));
    let s = userSent(userSending(page, "u1", "third"), "u1");
    s = apply(s, chunk("three"), complete());
    const whole = withWholeHistory(s, page, fromHistory(S, all));
    expect(brief(whole.entries)).toEqual([
      "user: first",
      "assistant: one",
      "user: second",
      "assistant: two",
      "user: third",
      "assistant: three",
    ]);
    expect(whole.entries.slice(2, 4).map((e) => e.key)).toEqual(page.entries.map((e) => e.key));
    expect(whole.running).toBe(false);
  });
});

describe("stored ids for retry and edit", () => {
  test("the user's messages sent here get the ids of the history answer; truncation drops from a message on", () => {
    let s = fromHistory(S, [stored(1, "user", "same"), stored(2, "assistant", "a")]);
    s = userSent(userSending(s, "u1", "same"), "u1");
    s = apply(s, chunk("b"), complete());
    s = assignStoredIds(s, [
      stored(1, "user", "same"),
      stored(2, "assistant", "a"),
      stored(3, "user", "same"),
      stored(4, "assistant", "b"),
    ]);
    const mine = s.entries.find((e) => e.key === "u1") as Extract<Entry, { type: "message" }>;
    expect(mine.storedId).toBe(`${S}-3`);
    expect(messageNumber(mine.storedId!)).toBe("3");
    expect(brief(truncateFrom(s, "u1").entries)).toEqual(["user: same", "assistant: a"]);
  });
});
