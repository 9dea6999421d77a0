// The first page of the conversation the window reopens on, read as the
// first connection signs in rather than once its screen is drawn (which waits for the
// account and the screen's code): the chat screen takes it when it opens
// that session. From the read on, the session's channel is held and its
// events kept, so that none that came before the screen listened is lost.
import { daemon, type DaemonEvent, type EventMeta } from "../../daemon";
import { endStart, reachedStep } from "../../app/startTimeline";
import type { ChatHistoryData } from "../../generated/protocol";

export interface EarlyHistory {
  page: Promise<ChatHistoryData>;
  // the page once it is here: the screen that opens after it draws the
  // conversation in its first frame, with no loading line before
  answered?: ChatHistoryData;
  // every event since the read was asked, in order
  events: { event: DaemonEvent; meta: EventMeta }[];
  // lets go of the channel and of the events
  release: () => void;
}

// The history is read in two steps: its last messages (this many), which
// fill the view at once, then the whole of it.
export const FIRST_PAGE = 120;

// The most events kept for a screen that has not yet taken its read.
export const EARLY_EVENTS = 2000;

let early: { sessionId: string; read: EarlyHistory } | null = null;

export function readHistoryEarly(sessionId: string, limit: number): void {
  early?.read.release();
  const events: EarlyHistory["events"] = [];
  // kept until the screen takes them, within a bound: past it (a screen
  // that never opens this session while a terminal floods) the early read
  // is let go, and the screen reads the conversation as it would without
  const stop = daemon.onAny((event, meta) => {
    events.push({ event, meta });
    if (events.length > EARLY_EVENTS && early?.read === read) {
      read.release();
      early = null;
    }
  });
  const leave = daemon.subscribe([{ channel: "Session", id: sessionId }]);
  const page = daemon.requestAs("GetChatHistory", { session_id: sessionId, limit }, "ChatHistory");
  // a failed read is the screen's to show, when it takes it
  page.then(
    (h) => {
      read.answered = h;
      reachedStep("history");
    },
    // the conversation will not be drawn from it: what waits for the start
    // goes on, and a screen that opens later reads it afresh (the read fails
    // with a refused sign-in, before any screen could take it)
    () => {
      if (early?.read === read) {
        read.release();
        early = null;
      }
      endStart();
    },
  );
  const read: EarlyHistory = {
    page,
    events,
    release: () => {
      stop();
      leave();
      events.length = 0;
    },
  };
  early = { sessionId, read };
}

// The page read for this session, when it is here (the read stays to be taken).
export function earlyPage(sessionId: string): ChatHistoryData | null {
  return (early?.sessionId === sessionId && early.read.answered) || null;
}

// The read of this session, once; null when none was made for it.
export function takeEarlyHistory(sessionId: string): EarlyHistory | null {
  const taken = early?.sessionId === sessionId ? early.read : null;
  if (early && !taken) early.read.release();
  early = null;
  return taken;
}
