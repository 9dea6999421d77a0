/// <reference lib="webworker" />
// The window's WebSockets to the daemon, held off the page's main thread
// (worker_socket.ts is the page's side). A terminal that prints 10 MB comes
// as thousands of messages, and each one the page receives costs it a task
// of its own; here they are gathered and handed over in one message per
// turn of this worker's loop, so the main thread spends its time drawing.
//
// From the page: { op: "open", id, url }, { op: "send", id, text },
// { op: "close", id }. To the page: "ready" once, then per socket
// { op: "open" | "messages" | "error" | "close", id, texts? }; "close"
// comes after every message the socket received.
import type { FromSocketWorker, ToSocketWorker } from "./worker_socket";

declare const self: DedicatedWorkerGlobalScope;

interface Open {
  ws: WebSocket;
  // received and not handed over yet
  texts: string[];
}

const sockets = new Map<number, Open>();
let flushing = false;

function post(message: FromSocketWorker): void {
  self.postMessage(message);
}

// Hands over what every socket received so far, after the messages that
// are waiting now have been read: one message per socket per turn.
function flushSoon(): void {
  if (flushing) return;
  flushing = true;
  setTimeout(flush, 0);
}

function flush(): void {
  flushing = false;
  for (const [id, open] of sockets) {
    if (!open.texts.length) continue;
    const texts = open.texts;
    open.texts = [];
    post({ op: "messages", id, texts });
  }
}

self.onmessage = (e: MessageEvent<ToSocketWorker>) => {
  const m = e.data;
  if (m.op === "open") {
    let ws: WebSocket;
    try {
      ws = new WebSocket(m.url);
    } catch {
      post({ op: "close", id: m.id });
      return;
    }
    const open: Open = { ws, texts: [] };
    sockets.set(m.id, open);
    ws.onopen = () => post({ op: "open", id: m.id });
    ws.onmessage = (ev) => {
      if (typeof ev.data !== "string") return;
      open.texts.push(ev.data);
      flushSoon();
    };
    ws.onerror = () => post({ op: "error", id: m.id });
    ws.onclose = () => {
      if (sockets.get(m.id) !== open) return;
      sockets.delete(m.id);
      if (open.texts.length) post({ op: "messages", id: m.id, texts: open.texts });
      post({ op: "close", id: m.id });
    };
  } else if (m.op === "send") {
    const open = sockets.get(m.id);
    if (open?.ws.readyState === WebSocket.OPEN) open.ws.send(m.text);
  } else if (m.op === "close") {
    sockets.get(m.id)?.ws.close();
  }
};

post({ op: "ready" });
