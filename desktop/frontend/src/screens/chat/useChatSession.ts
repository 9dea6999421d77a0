// One session's conversation as the chat screen holds it: the history the
// daemon answers, the events of the session's channels applied in the order
// they arrive (batched per animation frame, so a fast stream renders once
// a frame), and the requests that act on the turn.
import { startTransition, useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { daemon, type EventMeta } from "../../daemon";
import type { ChatHistoryData, SendChatMessageData } from "../../generated/protocol";
import { reachedStep, sayStart } from "../../app/startTimeline";
import { handOverKeptScreen } from "../../app/keptScreen";
import { FIRST_PAGE, earlyPage, takeEarlyHistory } from "./early";
import { firstRowsDrawable } from "./Conversation";
import { loadRenderer } from "../../markdown/answers";
import {
  CHAT_EVENTS,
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
  userSendFailed,
  userSending,
  userSent,
  type ChatEvent,
  type ChatState,
} from "./conversation";

export interface Attachment {
  name: string;
  type: string;
  base64: string;
  // an image's data address, for its preview
  preview?: string;
}

export interface ChatSession {
  state: ChatState;
  // loading the history: null when done, else what is happening or went wrong
  loading: { error?: string } | null;
  // the text of a failed stop, shown beside the Stop button
  stopError: string;
  send: (content: string, attachment?: Attachment) => Promise<boolean>;
  stop: () => Promise<void>;
  // sends the text again from the user's message at `key` (the message and
  // everything after it go)
  resendFrom: (key: string, content: string) => Promise<void>;
  answerApproval: (actionId: string, approve: boolean) => Promise<void>;
  // puts a checkpoint's files back; `known` names them when no notice of
  // the view does (a checkpoint picked from the session's list); throws the
  // daemon's refusal
  restoreCheckpoint: (
    checkpointId: string,
    known?: { description: string; files_changed: string[]; files_created?: string[] | null },
  ) => Promise<unknown>;
  reload: () => void;
  // whether the view drew its conversation in its first frame, with the
  // page read at the window's start (the conversation the window reopened on)
  drawnAtOnce: boolean;
}

const text = (e: unknown) => (e instanceof Error ? e.message : String(e));

// The history is read in two steps (early.ts): its last messages, which fill
// the view at once, then the whole of it, put in place of that page once it
// is here.

// How long a cancelled turn has to end by itself before the history is
// read again.
const STOP_GRACE_MS = 5000;

const chatKinds: ReadonlySet<string> = new Set(CHAT_EVENTS);
function isChatEvent(e: { kind: string }): e is ChatEvent {
  return chatKinds.has(e.kind);
}

// The conversation the window reopens on is drawn in the view's first
// frame, with no loading line before it, when its first page is here:
// drawn from the answers kept at the start before, or, when its answers in
// sight were not kept (the first start after the renderer changed, a
// window closed as an answer came), once the markdown renderer is here. The
// wait for it, for the view to hold its first render back; null when there
// is none.
let rendererWait: Promise<void> | null = null;
export function rendererForFirstFrame(sessionId: string): Promise<void> | null {
  const h = earlyPage(sessionId);
  if (!h || firstRowsDrawable(pageOf(sessionId, h).entries)) return null;
  // a renderer that does not load leaves the view to draw what it can
  rendererWait ??= loadRenderer().then(
    () => undefined,
    () => undefined,
  );
  return rendererWait;
}

// A page's rows, made once: the session's view asks for those of the
// page the window reopened on at each render until its first frame is drawn.
const pages = new WeakMap<ChatHistoryData, ChatState>();
function pageOf(sessionId: string, h: ChatHistoryData): ChatState {
  let page = pages.get(h);
  if (!page) pages.set(h, (page = fromHistory(sessionId, h.messages)));
  return page;
}

export function useChatSession(sessionId: string): ChatSession {
  // the conversation the window reopened on, when its first page is
  // already here: drawn with the view's first frame
  const [drawnFirst] = useState(() => {
    const h = earlyPage(sessionId);
    const page = h ? pageOf(sessionId, h) : null;
    return h && page && firstRowsDrawable(page.entries) ? { history: h, page } : null;
  });
  const mountedWith = useRef(drawnFirst);
  const [state, setState] = useState<ChatState>(() => drawnFirst?.page ?? emptyChat(sessionId));
  const [loading, setLoading] = useState<{ error?: string } | null>(drawnFirst ? null : {});
  const [stopError, setStopError] = useState("");
  const [generation, setGeneration] = useState(0);
  const current = useRef(state);
  current.current = state;
  // whether this view shows the conversation the window reopened on, read
  // with the start (until it is drawn)
  const opensStart = useRef(false);

  useEffect(() => {
    let live = true;
    // events that arrive while the history loads wait for it, then apply
    let pending: { event: ChatEvent; meta: EventMeta }[] = [];
    let loaded = false;
    let frame: number | null = null;
    const flush = () => {
      frame = null;
      if (!live || !loaded || pending.length === 0) return;
      const batch = pending;
      pending = [];
      // drawn in slices that give way to input and to the frame: a long
      // answer's frame adds its pieces without one long task
      startTransition(() => setState((s) => applyEvents(s, batch)));
    };
    const queue = (event: ChatEvent, meta: EventMeta) => {
      pending.push({ event, meta });
      if (loaded && frame === null) frame = requestAnimationFrame(flush);
    };
    const stop = daemon.on(CHAT_EVENTS, queue);
    const leave = daemon.subscribe([{ channel: "Session", id: sessionId }, { channel: "System" }]);
    // the first page read at the window's start, with the events since
    const early = takeEarlyHistory(sessionId);
    opensStart.current = early !== null;
    if (early) {
      for (const e of early.events) if (isChatEvent(e.event)) pending.push(e);
      early.release();
    }
    const history = (limit?: number) =>
      daemon.requestAs("GetChatHistory", { session_id: sessionId, ...(limit ? { limit } : {}) }, "ChatHistory");
    // drawn already (the view's first frame had the page), else read now
    const drawn = mountedWith.current;
    mountedWith.current = null;
    if (!drawn) {
      setState(emptyChat(sessionId));
      setLoading({});
    }
    // a page whose answers in sight were not all kept is drawn with the
    // markdown renderer; one that does not load leaves the rest drawn
    const drawable = (h: ChatHistoryData) =>
      firstRowsDrawable(pageOf(sessionId, h).entries)
        ? h
        : loadRenderer().then(
            () => h,
            () => h,
          );
    (drawn ? Promise.resolve(drawn.history) : (early?.page ?? history(FIRST_PAGE)).then(drawable))
      .then((h) => {
        if (!live) return;
        loaded = true;
        const page = drawn?.page ?? pageOf(sessionId, h);
        if (!drawn) {
          setState(page);
          setLoading(null);
        }
        if (pending.length) frame = requestAnimationFrame(flush);
        if (h.messages.length < FIRST_PAGE) return;
        // the older messages, behind the shown ones
        history()
          .then((all) => live && setState((s) => withWholeHistory(s, page, fromHistory(sessionId, all.messages))))
          .catch(
            (e) =>
              live &&
              setState((s) => ({
                ...s,
                entries: [
                  { type: "error", key: "older-history", source: "history", message: `The older messages did not load: ${text(e)}` },
                  ...s.entries,
                ],
              })),
          );
      })
      .catch((e) => live && setLoading({ error: text(e) }));
    return () => {
      live = false;
      if (frame !== null) cancelAnimationFrame(frame);
      stop();
      leave();
    };
  }, [sessionId, generation]);

  // The start's picture of the conversation gives way to it as it is
  // rendered, before that is painted: the composer takes what was typed
  // into the picture and its focus.
  useLayoutEffect(() => {
    if (loading !== null) return;
    const field = document.getElementById("chat-input");
    handOverKeptScreen(sessionId, field instanceof HTMLTextAreaElement ? field : null);
  }, [loading, sessionId]);

  // The start is over once the conversation it reopened is on the screen
  // with the composer taking what is typed: the frame after the one that
  // drew it (the next frame begins once that one is painted).
  useEffect(() => {
    if (loading !== null || !opensStart.current) return;
    opensStart.current = false;
    // rendered into the page; drawn by the next frame
    reachedStep("rendered");
    let next = 0;
    const drawn = requestAnimationFrame(() => {
      next = requestAnimationFrame(() => {
        const composer = document.getElementById("chat-input");
        if (!(composer instanceof HTMLTextAreaElement) || composer.disabled || document.activeElement !== composer) return;
        reachedStep("conversation");
        sayStart();
      });
    });
    return () => {
      cancelAnimationFrame(drawn);
      cancelAnimationFrame(next);
    };
  }, [loading]);

  // A new connection (the client signed in again, perhaps to a daemon
  // started anew after a crash): the turn the view shows running is read
  // again from the stored history. A turn the daemon still runs leaves its
  // last reply stored as partial, and its events go on coming; any other
  // is over, and the history says how it ended (a reply cut off by the
  // daemon's stop carries that error).
  const resync = useCallback(
    (force: boolean) => {
      if (!force && !current.current.running) return;
      daemon
        .requestAs("GetChatHistory", { session_id: sessionId, limit: 1 }, "ChatHistory")
        .then((h) => {
          const last = h.messages[h.messages.length - 1];
          if (last && last.role === "assistant" && last.is_partial) return;
          setGeneration((g) => g + 1);
        })
        .catch((e) => {
          // a lost connection reads it again on its return; a refusal is said
          if (daemon.state === "signed-in") setStopError(`The turn could not be read again: ${text(e)}`);
        });
    },
    [sessionId],
  );
  useEffect(() => {
    let away = daemon.state !== "signed-in";
    return daemon.onState((state) => {
      if (state !== "signed-in") {
        away = true;
        return;
      }
      if (!away) return;
      away = false;
      // a daemon started anew numbers its events from 1 again: the numbers
      // the view applied say nothing of its events
      setState((s) => ({ ...s, applied: new Set() }));
      resync(false);
    });
  }, [resync]);

  // After a turn the user's new messages get their stored ids (retry and
  // edit address them by their number).
  const wasRunning = useRef(false);
  useEffect(() => {
    const ended = wasRunning.current && !state.running;
    wasRunning.current = state.running;
    if (!ended) return;
    let live = true;
    daemon
      .requestAs("GetChatHistory", { session_id: sessionId }, "ChatHistory")
      .then((h) => live && setState((s) => assignStoredIds(s, h.messages)))
      .catch(() => {
        // the ids come with the next answer; nothing is shown wrong meanwhile
      });
    return () => {
      live = false;
    };
  }, [state.running, sessionId]);

  const keyCounter = useRef(0);

  const send = useCallback(
    async (content: string, attachment?: Attachment): Promise<boolean> => {
      const key = `u${++keyCounter.current}`;
      setState((s) => userSending(s, key, content, attachment?.name));
      const data: SendChatMessageData = {
        session_id: sessionId,
        content,
        role: "user",
        enabled_mcp_servers: null,
        skip_injection_scan: false,
        attachment_base64: attachment?.base64 ?? null,
        attachment_filename: attachment?.name ?? null,
        attachment_type: attachment?.type ?? null,
        clerk_jwt: null,
      };
      try {
        const answer = await daemon.request("SendChatMessage", data);
        if (answer.kind === "InjectionWarning") {
          const threats = answer.data.threats.map((t) => `${t.category}: ${t.description}`).join("; ");
          setState((s) => userSendFailed(s, key, `held back as a possible prompt injection (${threats})`));
          return false;
        }
        setState((s) => userSent(s, key));
        return true;
      } catch (e) {
        setState((s) => userSendFailed(s, key, text(e)));
        return false;
      }
    },
    [sessionId],
  );

  // Stop gives the composer back whatever the daemon knows of the turn:
  // one it no longer runs (it answers that it has none) is read again from
  // the history at once; a cancelled one ends with its ChatMessageComplete,
  // or, when that does not come, with the history read again.
  const stop = useCallback(async () => {
    setStopError("");
    try {
      const r = await daemon.requestAs("CancelChatMessage", { session_id: sessionId }, "Ok");
      if (r.message.startsWith("No active generation")) {
        setState((s) => ({ ...s, running: false, activity: "" }));
        resync(true);
        return;
      }
      setTimeout(() => resync(false), STOP_GRACE_MS);
    } catch (e) {
      setStopError(`Stop failed: ${text(e)}`);
      setState((s) => ({ ...s, running: false, activity: "" }));
    }
  }, [sessionId, resync]);

  const resendFrom = useCallback(
    async (key: string, content: string) => {
      const entry = current.current.entries.find((e) => e.key === key);
      if (!entry || entry.type !== "message" || !entry.storedId) return;
      try {
        await daemon.requestAs("ResendFromMessage", { session_id: sessionId, message_id: messageNumber(entry.storedId) }, "ResendStarted");
      } catch (e) {
        setState((s) => userSendFailed(s, key, `Resend failed: ${text(e)}`));
        return;
      }
      setState((s) => truncateFrom(s, key));
      await send(content);
    },
    [sessionId, send],
  );

  const answerApproval = useCallback(async (actionId: string, approve: boolean) => {
    setState((s) => approvalAnswering(s, actionId, approve));
    try {
      // the card says what was decided in its own words: the daemon's answer names the action's id
      await daemon.requestAs(approve ? "ApproveAction" : "DenyAction", { action_id: actionId }, "Ok");
      setState((s) => approvalAnswered(s, actionId, approve));
    } catch (e) {
      setState((s) => approvalFailed(s, actionId, text(e)));
    }
  }, []);

  const restoreCheckpoint = useCallback(
    async (checkpointId: string, known?: { description: string; files_changed: string[]; files_created?: string[] | null }) => {
      if (known) setState((s) => rememberCheckpoint(s, checkpointId, known.description, known.files_changed, known.files_created ?? []));
      // the restore's notice comes with the daemon's CheckpointReverted
      return daemon.requestAs("RevertCheckpoint", { checkpoint_id: checkpointId }, "Ok");
    },
    [],
  );

  const reload = useCallback(() => setGeneration((g) => g + 1), []);

  return {
    state,
    loading,
    stopError,
    send,
    stop,
    resendFrom,
    answerApproval,
    restoreCheckpoint,
    reload,
    drawnAtOnce: drawnFirst !== null,
  };
}
