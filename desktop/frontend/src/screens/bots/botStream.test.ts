// A bot's view from its stored replies and its events: the streamed reply
// replaced by its message, a replay after a reconnect doubling nothing, tool
// calls keyed by id whatever order their events come in, canvas tiles
// named as the bot's tools name them, and other bots' events left out.
import { describe, expect, test } from "vitest";
import type { BotChatMessage } from "../../generated/protocol";
import {
  applyBotEvent,
  emptyView,
  listOf,
  userAnswered,
  userSending,
  valueText,
  withHistory,
  type BotEvent,
  type BotView,
} from "./botStream";

const B = "b1";
const apply = (v: BotView, ...events: BotEvent[]) => events.reduce(applyBotEvent, v);
const reply = (content: string, at: string, bot = B): BotChatMessage => ({
  bot_id: bot,
  bot_name: "Helper",
  bot_role: "builder",
  content,
  message_type: "text_response",
  timestamp: at,
  metadata: null,
});
const delta = (content: string, bot = B): BotEvent => ({ kind: "BotTextDelta", data: { bot_id: bot, content } });
const message = (m: BotChatMessage): BotEvent => ({ kind: "BotMessage", data: { bot_id: m.bot_id, message: m } });
const brief = (v: BotView) => v.lines.map((l) => `${l.from}: ${l.content}${l.from === "user" ? ` (${l.state})` : ""}`);

describe("the conversation", () => {
  test("pieces stream into the partial reply, which the message then replaces", () => {
    let v = apply(emptyView(B), delta("Hel"), delta("lo"));
    expect(v.partial).toBe("Hello");
    expect(v.lines).toEqual([]);
    v = apply(v, message(reply("Hello", "2026-03-01T10:00:00Z")));
    expect(v.partial).toBe("");
    expect(brief(v)).toEqual(["bot: Hello"]);
  });

  test("a replayed message after a reconnect is applied once, and the history does not double a live reply", () => {
    const first = reply("one", "2026-03-01T10:00:00Z");
    const second = reply("two", "2026-03-01T10:01:00Z");
    let v = apply(emptyView(B), message(second));
    // the history answers newest first and holds the live reply too
    v = withHistory(v, [second, first]);
    v = apply(v, message(first), message(second));
    expect(brief(v)).toEqual(["bot: one", "bot: two"]);
  });

  test("the same text at another time is another reply", () => {
    const v = apply(emptyView(B), message(reply("ok", "2026-03-01T10:00:00Z")), message(reply("ok", "2026-03-01T10:05:00Z")));
    expect(brief(v)).toEqual(["bot: ok", "bot: ok"]);
  });

  test("the user's messages keep their place and say whether the daemon took them", () => {
    let v = userSending(emptyView(B), "u1", "hi");
    v = apply(v, message(reply("hello", "2026-03-01T10:00:00Z")));
    v = userSending(v, "u2", "again");
    v = userAnswered(userAnswered(v, "u1"), "u2", "Bot not found: b1");
    expect(brief(v)).toEqual(["user: hi (sent)", "bot: hello", "user: again (failed)"]);
    expect(v.lines[2]).toMatchObject({ error: "Bot not found: b1" });
  });

  test("another bot's events change nothing", () => {
    const v = emptyView(B);
    expect(apply(v, delta("x", "b2"), message(reply("x", "2026-03-01T10:00:00Z", "b2")))).toBe(v);
    expect(withHistory(v, [reply("x", "2026-03-01T10:00:00Z", "b2")])).toBe(v);
  });
});

describe("tool calls", () => {
  const requested = (id: string, tool = "read_file"): BotEvent => ({
    kind: "BotToolCallRequested",
    data: { bot_id: B, call_id: id, tool, args: { path: "a.md" }, requires_approval: false },
  });
  const completed = (id: string, success: boolean): BotEvent => ({
    kind: "BotToolCallCompleted",
    data: { bot_id: B, call_id: id, tool: "read_file", success },
  });

  test("a call runs, then ends as done or failed, keyed by its id", () => {
    const v = apply(emptyView(B), requested("c1"), requested("c2"), completed("c2", false), completed("c1", true));
    expect(v.toolCalls.map((c) => `${c.callId} ${c.state}`)).toEqual(["c1 done", "c2 failed"]);
    expect(v.toolCalls[0]!.args).toEqual({ path: "a.md" });
  });

  test("a call that asks waits for the decision, then ends; a replay of its ask does not reopen it", () => {
    const asking: BotEvent = {
      kind: "BotToolCallRequested",
      data: { bot_id: B, call_id: "c4", tool: "write_file", args: { path: "a.md" }, requires_approval: true },
    };
    let v = apply(emptyView(B), asking);
    expect(v.toolCalls.map((c) => `${c.callId} ${c.state}`)).toEqual(["c4 waiting"]);
    v = apply(v, completed("c4", true), asking);
    expect(v.toolCalls.map((c) => `${c.callId} ${c.state}`)).toEqual(["c4 done"]);
  });

  test("a replayed request after its result does not set the call running again", () => {
    const v = apply(emptyView(B), requested("c1"), completed("c1", true), requested("c1"));
    expect(v.toolCalls.map((c) => `${c.callId} ${c.state}`)).toEqual(["c1 done"]);
  });

  test("a denial carries its reason; a result that arrives first still finds its request's place", () => {
    let v = apply(emptyView(B), {
      kind: "BotToolCallDenied",
      data: { bot_id: B, call_id: "c3", tool: "execute_command", reason: "not now" },
    });
    v = apply(v, requested("c3", "execute_command"));
    expect(v.toolCalls).toHaveLength(1);
    expect(v.toolCalls[0]).toMatchObject({ state: "denied", reason: "not now", tool: "execute_command" });
  });
});

describe("the canvas", () => {
  const add = (type: string, title: string): BotEvent => ({ kind: "CanvasAddWidget", data: { bot_id: B, widget_type: type, title } });
  test("tiles are numbered in the order added; focus, commands and removal find them by number or type", () => {
    let v = apply(emptyView(B), add("stats", "Repo"), add("diff", "Changes"));
    expect(v.widgets.map((w) => `${w.id} ${w.type} ${w.title}`)).toEqual(["w1 stats Repo", "w2 diff Changes"]);
    v = apply(v, { kind: "CanvasFocusWidget", data: { bot_id: B, widget_id: "diff" } });
    expect(v.widgets.map((w) => w.focused)).toEqual([false, true]);
    v = apply(v, { kind: "CanvasRunWidgetCommand", data: { bot_id: B, widget_id: "w1", command: "refresh", params: { x: 1 } } });
    expect(v.widgets[0]!.lastCommand).toEqual({ command: "refresh", params: { x: 1 } });
    v = apply(v, { kind: "CanvasRemoveWidget", data: { bot_id: B, widget_id: "w1" } }, add("test", "Tests"));
    // a removed tile's number is not given again
    expect(v.widgets.map((w) => w.id)).toEqual(["w2", "w3"]);
    // an unknown tile changes nothing
    expect(apply(v, { kind: "CanvasRemoveWidget", data: { bot_id: B, widget_id: "w9" } })).toBe(v);
  });
});

describe("status, cost and errors", () => {
  test("the newest status and spend show; an error said twice is listed once", () => {
    const err: BotEvent = { kind: "BotError", data: { bot_id: B, code: "session_failed", message: "401", recoverable: true } };
    const v = apply(
      emptyView(B),
      { kind: "BotStatusChanged", data: { bot_id: B, project_id: "p", old_status: "configured", new_status: "running" } },
      { kind: "BotCostUpdate", data: { bot_id: B, session_cost_usd: 0.01, total_cost_usd: 0.5 } },
      err,
      err,
    );
    expect(v.status).toBe("running");
    expect([v.sessionCost, v.totalCost]).toEqual([0.01, 0.5]);
    expect(v.errors).toHaveLength(1);
  });
});

test("values read as words, the one-key object forms included", () => {
  expect(valueText("builder")).toBe("builder");
  expect(valueText({ custom: "chief" })).toBe("custom: chief");
  expect(valueText({ kind: "sidekick", version: null })).toBe("sidekick");
  expect(valueText({ kind: "sidekick", version: "1.2" })).toBe("sidekick 1.2");
  // a record of several members is said member by member, never as its JSON
  expect(valueText({ error: "no key", retry_in: 5 })).toBe("error no key, retry in 5");
  expect(listOf(" read_file, git_status\n\nweb_fetch ,")).toEqual(["read_file", "git_status", "web_fetch"]);
});
