// One bot's live view as the bot screen holds it: the stored replies the
// daemon answers (newest first) merged with the bot's events in the order
// they arrive. Every event is applied idempotently: a reply is keyed by its
// time, type and text, a tool call by its call id, a canvas tile by its
// number, so the replay after a reconnect doubles nothing.
import { enumWords } from "../../app/words";
import type {
  BotChatMessage,
  BotCostLimitHitData,
  BotCostUpdateData,
  BotErrorData,
  BotMessageData,
  BotMessageType,
  BotStatusChangedData,
  BotTextDeltaData,
  BotToolCallCompletedData,
  BotToolCallDeniedData,
  BotToolCallRequestedData,
  BotIdWidgetIdData,
  CanvasAddWidgetData,
  CanvasRunWidgetCommandData,
  Events,
  JsonValue,
} from "../../generated/protocol";

// The events of one bot that the view follows; each carries `bot_id`.
export const BOT_EVENTS = [
  "BotStatusChanged",
  "BotTextDelta",
  "BotMessage",
  "BotToolCallRequested",
  "BotToolCallCompleted",
  "BotToolCallDenied",
  "BotCostUpdate",
  "BotCostLimitHit",
  "BotError",
  "CanvasAddWidget",
  "CanvasFocusWidget",
  "CanvasRemoveWidget",
  "CanvasRunWidgetCommand",
] as const satisfies readonly (keyof Events)[];

export type BotEventKind = (typeof BOT_EVENTS)[number];
export type BotEvent = { [K in BotEventKind]: { kind: K; data: Events[K] } }[BotEventKind];

export type Line =
  | { key: string; from: "user"; content: string; state: "sending" | "sent" | "failed"; error?: string }
  | { key: string; from: "bot"; content: string; type: BotMessageType; at: string; tokens?: number | null; cost?: number | null };

export interface ToolCall {
  callId: string;
  tool: string;
  args: JsonValue;
  // waiting: for the user's decision before it runs
  state: "waiting" | "running" | "done" | "failed" | "denied";
  reason?: string;
}

export interface Widget {
  // "w1", "w2", … in the order the bot added them: the names its canvas
  // tools use for them afterwards
  id: string;
  type: string;
  title: string;
  focused: boolean;
  lastCommand?: { command: string; params: JsonValue | null };
}

export interface BotView {
  botId: string;
  lines: Line[];
  // the reply being streamed, before its BotMessage
  partial: string;
  toolCalls: ToolCall[];
  widgets: Widget[];
  // widgets added so far, removed ones included: the next one's number
  widgetsAdded: number;
  status: string | null;
  sessionCost: number | null;
  totalCost: number | null;
  limitHit: BotCostLimitHitData | null;
  errors: BotErrorData[];
}

export function emptyView(botId: string): BotView {
  return {
    botId,
    lines: [],
    partial: "",
    toolCalls: [],
    widgets: [],
    widgetsAdded: 0,
    status: null,
    sessionCost: null,
    totalCost: null,
    limitHit: null,
    errors: [],
  };
}

function replyKey(m: BotChatMessage): string {
  return `b:${m.timestamp}:${m.message_type}:${m.content}`;
}

function replyLine(m: BotChatMessage): Line {
  return {
    key: replyKey(m),
    from: "bot",
    content: m.content,
    type: m.message_type,
    at: m.timestamp,
    tokens: m.metadata?.tokens_used ?? null,
    cost: m.metadata?.cost_usd ?? null,
  };
}

// The stored replies (the daemon answers them newest first) under the lines
// the view already has: a reply that arrived live while the history loaded
// is kept once.
export function withHistory(view: BotView, newestFirst: readonly BotChatMessage[]): BotView {
  const have = new Set(view.lines.map((l) => l.key));
  const stored = [...newestFirst]
    .reverse()
    .filter((m) => m.bot_id === view.botId)
    .map(replyLine)
    .filter((l) => !have.has(l.key));
  if (stored.length === 0) return view;
  return { ...view, lines: [...stored, ...view.lines] };
}

export function userSending(view: BotView, key: string, content: string): BotView {
  return { ...view, lines: [...view.lines, { key, from: "user", content, state: "sending" }] };
}

export function userAnswered(view: BotView, key: string, error?: string): BotView {
  return {
    ...view,
    lines: view.lines.map((l) =>
      l.key === key && l.from === "user" ? { ...l, state: error ? "failed" : "sent", ...(error ? { error } : {}) } : l,
    ),
  };
}

function findWidget(widgets: readonly Widget[], id: string): number {
  // the bot names a tile by its number, or by its type when it has not
  // learnt the number
  const byId = widgets.findIndex((w) => w.id === id);
  return byId >= 0 ? byId : widgets.findIndex((w) => w.type === id);
}

function setCall(view: BotView, call: ToolCall): BotView {
  const at = view.toolCalls.findIndex((c) => c.callId === call.callId);
  if (at < 0) return { ...view, toolCalls: [...view.toolCalls, call] };
  const old = view.toolCalls[at]!;
  // an ending never goes back to waiting or running (a replayed request after its result)
  const open = (state: ToolCall["state"]) => state === "running" || state === "waiting";
  if (!open(old.state) && open(call.state)) return view;
  const next = [...view.toolCalls];
  next[at] = { ...old, ...call, args: open(call.state) ? call.args : old.args };
  return { ...view, toolCalls: next };
}

export function applyBotEvent(view: BotView, event: BotEvent): BotView {
  if (event.data.bot_id !== view.botId) return view;
  switch (event.kind) {
    case "BotStatusChanged": {
      const d: BotStatusChangedData = event.data;
      return d.new_status === view.status ? view : { ...view, status: d.new_status };
    }
    case "BotTextDelta": {
      const d: BotTextDeltaData = event.data;
      return { ...view, partial: view.partial + d.content };
    }
    case "BotMessage": {
      const d: BotMessageData = event.data;
      const line = replyLine(d.message);
      if (view.lines.some((l) => l.key === line.key)) return view.partial ? { ...view, partial: "" } : view;
      return { ...view, partial: "", lines: [...view.lines, line] };
    }
    case "BotToolCallRequested": {
      const d: BotToolCallRequestedData = event.data;
      return setCall(view, { callId: d.call_id, tool: d.tool, args: d.args, state: d.requires_approval ? "waiting" : "running" });
    }
    case "BotToolCallCompleted": {
      const d: BotToolCallCompletedData = event.data;
      const old = view.toolCalls.find((c) => c.callId === d.call_id);
      return setCall(view, { callId: d.call_id, tool: d.tool, args: old?.args ?? null, state: d.success ? "done" : "failed" });
    }
    case "BotToolCallDenied": {
      const d: BotToolCallDeniedData = event.data;
      const old = view.toolCalls.find((c) => c.callId === d.call_id);
      return setCall(view, { callId: d.call_id, tool: d.tool, args: old?.args ?? null, state: "denied", reason: d.reason });
    }
    case "BotCostUpdate": {
      const d: BotCostUpdateData = event.data;
      return { ...view, sessionCost: d.session_cost_usd, totalCost: d.total_cost_usd };
    }
    case "BotCostLimitHit":
      return { ...view, limitHit: event.data };
    case "BotError": {
      const d: BotErrorData = event.data;
      const same = view.errors.some((e) => e.code === d.code && e.message === d.message);
      return same ? view : { ...view, errors: [...view.errors, d] };
    }
    case "CanvasAddWidget": {
      const d: CanvasAddWidgetData = event.data;
      const n = view.widgetsAdded + 1;
      const widget: Widget = { id: `w${n}`, type: d.widget_type, title: d.title, focused: false };
      return { ...view, widgetsAdded: n, widgets: [...view.widgets, widget] };
    }
    case "CanvasFocusWidget": {
      const d: BotIdWidgetIdData = event.data;
      const at = findWidget(view.widgets, d.widget_id);
      if (at < 0) return view;
      return { ...view, widgets: view.widgets.map((w, i) => ({ ...w, focused: i === at })) };
    }
    case "CanvasRemoveWidget": {
      const d: BotIdWidgetIdData = event.data;
      const at = findWidget(view.widgets, d.widget_id);
      if (at < 0) return view;
      return { ...view, widgets: view.widgets.filter((_, i) => i !== at) };
    }
    case "CanvasRunWidgetCommand": {
      const d: CanvasRunWidgetCommandData = event.data;
      const at = findWidget(view.widgets, d.widget_id);
      if (at < 0) return view;
      const widgets = [...view.widgets];
      widgets[at] = { ...widgets[at]!, lastCommand: { command: d.command, params: d.params } };
      return { ...view, widgets };
    }
  }
}

// How a bot's role, status, engine and modes read (their one-key object
// forms included: {"custom": "chief"}; a record of several members by
// their names: {"error": "x", "retry_in": 5} → "error x, retry in 5").
export function valueText(v: JsonValue): string {
  if (v === null || v === undefined) return "";
  if (typeof v === "string" || typeof v === "number" || typeof v === "boolean") return String(v);
  if (Array.isArray(v)) return v.map(valueText).join(", ");
  if ("kind" in v) {
    const version = "version" in v && typeof v.version === "string" ? ` ${v.version}` : "";
    return `${valueText(v.kind ?? null)}${version}`;
  }
  const keys = Object.keys(v);
  if (keys.length === 1) {
    const inner = valueText(v[keys[0]!] ?? null);
    return inner ? `${keys[0]}: ${inner}` : keys[0]!;
  }
  // a record of several members: each by its name in words
  return keys
    .map((k) => {
      const inner = valueText(v[k] ?? null);
      return inner ? `${enumWords(k)} ${inner}` : enumWords(k);
    })
    .join(", ");
}

// What a call acts on, by the argument that names it, with what that is:
// the file, the command, the commit's message, the address.
const TARGETS = [
  ["path", "file"],
  ["file_path", "file"],
  ["command", "command"],
  ["message", "commit message"],
  ["url", "address"],
] as const;
export function callTarget(args: JsonValue): { what: string; value: string } | null {
  if (!args || typeof args !== "object" || Array.isArray(args)) return null;
  for (const [key, what] of TARGETS) {
    const v = args[key];
    if (typeof v === "string" && v !== "") return { what, value: v };
  }
  return null;
}

// Texts of a comma- or line-separated list, trimmed, without empties.
export function listOf(text: string): string[] {
  return text
    .split(/[\n,]/)
    .map((t) => t.trim())
    .filter((t) => t !== "");
}
