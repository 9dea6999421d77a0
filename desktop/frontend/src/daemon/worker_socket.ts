// The page's side of the sockets held by socket_worker.ts: a SocketLike for
// the daemon client whose messages arrive in batches, each batch one task
// of the page's loop rather than one task per message.
//
//   const sockets = new SocketWorker(() => new Worker(...));
//   const client = new DaemonClient({ locate, socket: (url) => sockets.open(url) });
//
// A page where the worker cannot start (no workers, or its script refused)
// opens plain WebSockets instead, from the first failure on.
import type { SocketLike } from "./client";

export type ToSocketWorker =
  { op: "open"; id: number; url: string } | { op: "send"; id: number; text: string } | { op: "close"; id: number };

export type FromSocketWorker =
  { op: "ready" } | { op: "open" | "error" | "close"; id: number } | { op: "messages"; id: number; texts: string[] };

const CONNECTING = 0;
const OPEN = 1;
const CLOSING = 2;
const CLOSED = 3;

class WorkerSocket implements SocketLike {
  readyState = CONNECTING;
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;

  constructor(
    readonly id: number,
    private readonly post: (m: ToSocketWorker) => void,
    private readonly forget: () => void,
  ) {}

  send(text: string): void {
    if (this.readyState !== OPEN) throw new Error("the socket is not open");
    this.post({ op: "send", id: this.id, text });
  }

  close(): void {
    if (this.readyState >= CLOSING) return;
    this.readyState = CLOSING;
    this.post({ op: "close", id: this.id });
  }

  // what the worker said of this socket
  take(m: FromSocketWorker): void {
    if (this.readyState === CLOSED) return;
    if (m.op === "open") {
      if (this.readyState !== CONNECTING) return;
      this.readyState = OPEN;
      this.onopen?.({});
    } else if (m.op === "messages") {
      // a handler may close the socket: what follows then is not delivered
      for (const data of m.texts) {
        if (this.readyState !== OPEN) break;
        this.onmessage?.({ data });
      }
    } else if (m.op === "error") {
      this.onerror?.({});
    } else if (m.op === "close") {
      this.ended();
    }
  }

  ended(): void {
    if (this.readyState === CLOSED) return;
    this.readyState = CLOSED;
    this.forget();
    this.onclose?.({});
  }
}

export class SocketWorker {
  private worker: Worker | null = null;
  private failed = false;
  private nextId = 1;
  private readonly sockets = new Map<number, WorkerSocket>();

  constructor(
    private readonly start: () => Worker,
    private readonly plain: (url: string) => SocketLike = (url) => new WebSocket(url) as unknown as SocketLike,
  ) {
    this.started();
  }

  open(url: string): SocketLike {
    const worker = this.started();
    if (!worker) return this.plain(url);
    const id = this.nextId++;
    const socket = new WorkerSocket(
      id,
      (m) => worker.postMessage(m),
      () => this.sockets.delete(id),
    );
    this.sockets.set(id, socket);
    worker.postMessage({ op: "open", id, url } satisfies ToSocketWorker);
    return socket;
  }

  // The worker, started on first use; null once it could not start.
  private started(): Worker | null {
    if (this.failed) return null;
    if (this.worker) return this.worker;
    try {
      const worker = this.start();
      worker.onmessage = (e: MessageEvent<FromSocketWorker>) => {
        const m = e.data;
        if (m.op === "ready") return;
        this.sockets.get(m.id)?.take(m);
      };
      // its script did not load or threw: its sockets are lost, and the
      // client's next connection opens a plain one
      worker.onerror = () => this.fail();
      this.worker = worker;
    } catch {
      this.failed = true;
    }
    return this.worker;
  }

  private fail(): void {
    this.failed = true;
    this.worker?.terminate();
    this.worker = null;
    const lost = [...this.sockets.values()];
    this.sockets.clear();
    for (const s of lost) s.ended();
  }
}
