// A stand-in of the daemon's WebSocket server on 127.0.0.1 for the unit
// tests of screens and stores: it answers what the client asks of the
// connection itself (sign-in, subscriptions, replay, pings) and holds every
// other request in `asked` until the test answers it, so a test can look
// at a screen while its request is still unanswered.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { beforeEach } from "vitest";
import { WebSocketServer, type WebSocket } from "ws";
import { daemon } from "./index";

export interface Asked {
  id: string;
  kind: string;
  data: { session_id?: string; channels?: unknown[] };
  ws: WebSocket;
}

// Answers what the client asks of the connection itself; every other
// request waits in `asked` for the test.
export class StandIn {
  readonly server = new WebSocketServer({ host: "127.0.0.1", port: 0 });
  readonly frames: Asked[] = [];
  readonly asked: Asked[] = [];
  private waiters: (() => void)[] = [];

  constructor() {
    this.server.on("connection", (ws) => {
      ws.on("message", (raw) => {
        const m = JSON.parse(String(raw));
        const a: Asked = { id: m.id, kind: m.payload.kind, data: m.payload.data ?? {}, ws };
        this.frames.push(a);
        const own: Record<string, [string, object]> = {
          Authenticate: ["Authenticated", { node_id: "local", scopes: ["*"] }],
          Subscribe: ["Ok", { message: "Subscribed" }],
          Unsubscribe: ["Ok", { message: "Unsubscribed" }],
          ResumeEvents: ["Ok", { message: "Replayed up to seq=1" }],
          Ping: ["Pong", { timestamp: 1 }],
        };
        const reply = own[a.kind];
        if (reply) this.answer(a, reply[0], reply[1]);
        else this.asked.push(a);
        this.waiters.splice(0).forEach((w) => w());
      });
    });
  }

  get address(): string {
    const where = this.server.address();
    return `ws://127.0.0.1:${typeof where === "object" && where ? where.port : 0}`;
  }

  answer(a: Asked, kind: string, data: object): void {
    a.ws.send(JSON.stringify({ id: a.id, payload: { type: "Response", kind, data } }));
  }

  publish(kind: string, data: object): void {
    for (const ws of this.server.clients) ws.send(JSON.stringify({ id: crypto.randomUUID(), payload: { type: "Event", kind, data } }));
  }

  // resolves once `n` requests wait for an answer
  async waitAsked(n: number): Promise<Asked> {
    while (this.asked.length < n) await new Promise<void>((r) => this.waiters.push(r));
    return this.asked[n - 1]!;
  }

  async waitFrame(pred: (a: Asked) => boolean): Promise<Asked> {
    for (;;) {
      const found = this.frames.find(pred);
      if (found) return found;
      await new Promise<void>((r) => this.waiters.push(r));
    }
  }
}

// Signs the window's own client in to `standIn` (the window's bridge says
// where it is); the returned function signs out and closes the stand-in.
export async function signInTo(standIn: StandIn): Promise<() => Promise<void>> {
  if (!standIn.server.address()) await new Promise<void>((r) => standIn.server.once("listening", r));
  window.__corvanta = {
    invoke: async (cmd) => {
      if (cmd !== "start_local_daemon") throw new Error(`${cmd} is not available on this stand-in`);
      return { address: standIn.address, token: "tok" };
    },
    listen: () => () => {},
  };
  daemon.start();
  await new Promise<void>((resolve) => {
    const off = daemon.onState((s) => s === "signed-in" && (off(), resolve()));
    if (daemon.state === "signed-in") resolve();
  });
  return async () => {
    daemon.stop();
    delete window.__corvanta;
    await new Promise((r) => standIn.server.close(r));
  };
}

// Until the frames the stand-in sent so far have reached the client: it
// reads one socket in order, so a Ping's answer comes after them.
export async function readSoFar(): Promise<void> {
  await daemon.requestAs("Ping", undefined, "Pong");
}

// Where each test of the file draws: a fresh element in the page and its
// React root, unmounted and removed after the test; the stand-in forgets
// the frames of the test before.
export function drawEachTest(standIn: StandIn): { box: HTMLDivElement; root: Root } {
  const area = {} as { box: HTMLDivElement; root: Root };
  beforeEach(() => {
    standIn.asked.length = 0;
    standIn.frames.length = 0;
    area.box = document.createElement("div");
    document.body.append(area.box);
    area.root = createRoot(area.box);
    return () => {
      act(() => area.root.unmount());
      area.box.remove();
    };
  });
  return area;
}
