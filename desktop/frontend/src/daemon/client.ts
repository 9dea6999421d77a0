// The one client of the daemon's WebSocket API. It owns the socket: signs
// in with `Authenticate`, sends requests by id with a time limit, resolves
// each with its typed answer (or throws DaemonError for `Error`), keeps the
// subscriptions across lost connections and is the one place where every
// event arrives. Screens never touch a WebSocket.
//
//   const client = new DaemonClient({ locate: () => invoke("start_local_daemon") });
//   client.start();
//   const pong = await client.requestAs("Ping", undefined, "Pong");
//   const stop = client.on("ChatChunk", (chunk) => append(chunk.chunk));
//   const stops = client.on(["TaskCreated", "TaskAssigned"], (e) => apply(e)); // e: { kind, data }
//   const leave = client.subscribe([{ channel: "Session", id: sessionId }]);
//
// Replay. The daemon numbers the events of its replay log (`seq`), live
// and replayed alike; the few it sends only to those listening now
// (presence) carry no number and are never replayed. The client keeps the
// highest number it has applied as its mark, and after every sign-in asks
// `ResumeEvents` from it: the daemon replays what came after the mark while
// its log still holds it, and the answer ("Replayed up to seq=N") moves the
// mark to N - 1. The first sign-in asks from a number above any the daemon
// has given, which replays nothing and only reads the mark. A gap too large
// for the log (`EventGapTooLarge`) loses what was missed: the mark is read
// afresh.
//
// Order. The subscriptions go first, so the daemon may send live events of
// them before the replay of older ones (a terminal printing while the
// client signs in again), and the replay brings those again. Every event of
// a new connection is therefore held back until the ResumeEvents answer;
// then the numbered ones are applied in the order of their numbers, each
// once, and those without a number follow in the order they came. From
// then on each numbered event moves the mark, and one at or below it is
// not applied again.

import type {
  Events,
  Requests,
  RequestKind,
  Response,
  ResponseKind,
  Responses,
  SentEventKind,
  SubscriptionChannel,
} from "../generated/protocol";
import { ConnectionLost, DaemonError, RequestTimeout, UnexpectedAnswer } from "./errors";

// What the client needs of a WebSocket (the browser's, or the `ws` package's in tests).
export interface SocketLike {
  readonly readyState: number;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  send(text: string): void;
  close(): void;
}

export interface DaemonLocation {
  address: string;
  token: string;
}

// Where the connection is: finding the daemon and opening the socket
// ("connecting", "reconnecting" after a loss), the socket open and the
// token sent ("signing-in"), and signed in.
export type ConnectionState = "idle" | "connecting" | "signing-in" | "signed-in" | "reconnecting" | "stopped";

export interface ClientOptions {
  // Where the daemon is and the token; asked again before every connection.
  locate: () => Promise<DaemonLocation>;
  // Opens a socket; the browser's WebSocket by default.
  socket?: (url: string) => SocketLike;
  // The time limit of a request that names none (default 30 s).
  requestTimeoutMs?: number;
  // The wait before the first reconnect, doubled after each failure up to maxMs.
  backoff?: { initialMs: number; maxMs: number };
}

export interface RequestOptions {
  timeoutMs?: number;
}

// The event as a listener gets it: its number when the daemon's log keeps
// it, and whether it came in the replay after a lost connection.
export interface EventMeta {
  seq?: number;
  replayed: boolean;
}

type DataArg<K extends RequestKind> = Requests[K] extends undefined ? [data?: undefined] : [data: Requests[K]];

// The kinds a listener may name: the one place where that set is said.
export type ListenedKind = SentEventKind;
// One event of these kinds as a listener of several gets it: kind and data
// together, so that a switch on the kind knows the data.
export type DaemonEvent<K extends ListenedKind = ListenedKind> = { [E in K]: { kind: E; data: Events[E] } }[K];
type AnyEvent = DaemonEvent;
type Listener = (data: never, meta: EventMeta) => void;

// A ResumeEvents sent, and the mark it asked from.
interface ResumeAsked {
  from: number | null;
  answer: Promise<Response>;
}

// What went out with Authenticate: the channels subscribed then (by key),
// that Subscribe's answer (none without channels), and the resume.
interface Resuming {
  channels: Map<string, SubscriptionChannel>;
  subscribed: Promise<Response> | null;
  resumed: ResumeAsked;
}

interface Pending {
  kind: string;
  data: unknown;
  sent: boolean;
  resolve: (r: Response) => void;
  reject: (e: Error) => void;
  timer: ReturnType<typeof setTimeout>;
}

const OPEN = 1;
// Above every number a daemon gives: a resume from it replays nothing.
const PROBE_SEQ = Number.MAX_SAFE_INTEGER;
const CLIENT_REQUESTS = new Set(["Authenticate", "Subscribe", "Unsubscribe", "ResumeEvents"]);

export class DaemonClient {
  private readonly opts: Required<Omit<ClientOptions, "socket">> & { socket: (url: string) => SocketLike };
  private ws: SocketLike | null = null;
  private state_: ConnectionState = "idle";
  private detail_ = "";
  private address_ = "";
  private running = false;
  private attempt = 0;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private nextId = 1;
  private readonly pending = new Map<string, Pending>();
  private readonly listeners = new Map<string, Set<Listener>>();
  private readonly anyListeners = new Set<(e: AnyEvent, meta: EventMeta) => void>();
  private readonly stateListeners = new Set<(s: ConnectionState, detail: string) => void>();
  // channel key -> the channel and how many subscribers hold it
  private readonly channels = new Map<string, { channel: SubscriptionChannel; holders: number }>();
  // the highest number applied (see the head of the file)
  private mark: number | null = null;
  // the events of a connection until its replay is done (see "Order")
  private held: { ws: SocketLike; events: { seq?: number; event: AnyEvent }[] } | null = null;

  constructor(options: ClientOptions) {
    this.opts = {
      locate: options.locate,
      socket: options.socket ?? ((url) => new WebSocket(url) as unknown as SocketLike),
      requestTimeoutMs: options.requestTimeoutMs ?? 30_000,
      backoff: options.backoff ?? { initialMs: 250, maxMs: 10_000 },
    };
  }

  get state(): ConnectionState {
    return this.state_;
  }
  // What went wrong last, in words ("connection lost", "sign-in refused: …");
  // empty while nothing did. The state itself is `state`, the place `address`.
  get detail(): string {
    return this.detail_;
  }
  get address(): string {
    return this.address_;
  }

  // Connects, and connects again whenever the connection is lost, until stop().
  start(): void {
    if (this.running) return;
    this.running = true;
    this.attempt = 0;
    void this.connect();
  }

  // Closes the connection; pending requests fail with ConnectionLost.
  stop(): void {
    this.running = false;
    if (this.retryTimer) clearTimeout(this.retryTimer);
    this.retryTimer = null;
    const ws = this.ws;
    this.ws = null;
    if (ws) ws.close();
    this.failPending(false, "the client was stopped");
    this.setState("stopped", "");
  }

  // Calls fn on every change of the connection's state; returns the unsubscribe.
  onState(fn: (s: ConnectionState, detail: string) => void): () => void {
    this.stateListeners.add(fn);
    return () => this.stateListeners.delete(fn);
  }

  // Sends one request and resolves to the daemon's answer; rejects with
  // DaemonError for an `Error` answer, RequestTimeout past the time limit
  // (which counts from this call, waiting for a connection included) and
  // ConnectionLost when the connection ends after the request went out.
  request<K extends RequestKind>(kind: K, ...args: [...DataArg<K>, RequestOptions?]): Promise<Response> {
    const [data, options] = args as unknown as [Requests[K] | undefined, RequestOptions | undefined];
    return this.send(kind, data, options?.timeoutMs ?? this.opts.requestTimeoutMs);
  }

  // As request(), resolving to the data of the one answer kind the caller
  // expects; another kind rejects with UnexpectedAnswer.
  async requestAs<K extends RequestKind, A extends ResponseKind>(
    kind: K,
    data: Requests[K],
    answer: A,
    options?: RequestOptions,
  ): Promise<Responses[A]> {
    const r = await this.send(kind, data, options?.timeoutMs ?? this.opts.requestTimeoutMs);
    if (r.kind !== answer) throw new UnexpectedAnswer(kind, answer, r.kind);
    return r.data as Responses[A];
  }

  // Calls fn with the data of every event of this kind; or, given a list of
  // kinds, with every event of those kinds as { kind, data }. Returns the
  // unsubscribe. A kind the daemon never sends (UnsentEventKind) is refused
  // by the type: its listener would wait for ever.
  on<E extends ListenedKind>(kind: E, fn: (data: Events[E], meta: EventMeta) => void): () => void;
  on<E extends ListenedKind>(kinds: readonly E[], fn: (event: NoInfer<DaemonEvent<E>>, meta: EventMeta) => void): () => void;
  on(kinds: ListenedKind | readonly ListenedKind[], fn: (arg: never, meta: EventMeta) => void): () => void {
    if (typeof kinds === "string") return this.listen(kinds, fn as Listener);
    const each = fn as unknown as (event: AnyEvent, meta: EventMeta) => void;
    const stops = kinds.map((kind) =>
      this.listen(kind, ((data: AnyEvent["data"], meta: EventMeta) => each({ kind, data } as AnyEvent, meta)) as Listener),
    );
    return () => stops.forEach((stop) => stop());
  }

  // Calls fn with every event, whatever its kind.
  onAny(fn: (event: AnyEvent, meta: EventMeta) => void): () => void {
    this.anyListeners.add(fn);
    return () => this.anyListeners.delete(fn);
  }

  // Holds these channels until the returned function is called; kept
  // across reconnects. A channel held twice is subscribed once.
  subscribe(channels: SubscriptionChannel[]): () => void {
    const added: SubscriptionChannel[] = [];
    const keys = channels.map((c) => {
      const key = channelKey(c);
      const held = this.channels.get(key);
      if (held) held.holders += 1;
      else {
        this.channels.set(key, { channel: c, holders: 1 });
        added.push(c);
      }
      return key;
    });
    if (added.length && this.state_ === "signed-in") this.fireAndForget("Subscribe", added);
    let done = false;
    return () => {
      if (done) return;
      done = true;
      const removed: SubscriptionChannel[] = [];
      for (const key of keys) {
        const held = this.channels.get(key);
        if (!held) continue;
        held.holders -= 1;
        if (held.holders === 0) {
          this.channels.delete(key);
          removed.push(held.channel);
        }
      }
      if (removed.length && this.state_ === "signed-in") this.fireAndForget("Unsubscribe", removed);
    };
  }

  private listen(kind: string, fn: Listener): () => void {
    let set = this.listeners.get(kind);
    if (!set) this.listeners.set(kind, (set = new Set()));
    set.add(fn);
    return () => set.delete(fn);
  }

  // --- connection ---------------------------------------------------------

  private async connect(): Promise<void> {
    this.setState(this.attempt === 0 ? "connecting" : "reconnecting", this.attempt === 0 ? "" : this.detail_);
    let where: DaemonLocation;
    try {
      where = await this.opts.locate();
    } catch (e) {
      this.retryLater(`starting the daemon failed: ${text(e)}`);
      return;
    }
    if (!this.running) return;
    this.address_ = where.address;
    let ws: SocketLike;
    try {
      ws = this.opts.socket(where.address);
    } catch (e) {
      this.retryLater(`cannot open a connection to the daemon: ${text(e)}`);
      return;
    }
    this.ws = ws;
    let signedIn = false;
    let opened = false;
    let resuming: Resuming;
    ws.onopen = () => {
      opened = true;
      if (this.ws === ws) this.setState("signing-in", "");
      const id = this.newId();
      this.pending.set(id, {
        kind: "Authenticate",
        data: undefined,
        sent: true,
        timer: setTimeout(() => {
          if (this.ws === ws) this.detail_ = "the daemon did not answer the sign-in in time";
          ws.close();
        }, this.opts.requestTimeoutMs),
        resolve: (r) => {
          if (r.kind !== "Authenticated") {
            ws.close();
            return;
          }
          signedIn = true;
          this.held = { ws, events: [] };
          void this.afterSignIn(ws, resuming);
        },
        reject: (e) => {
          if (e instanceof DaemonError) this.detail_ = `sign-in refused: ${e.message}`;
          ws.close();
        },
      });
      ws.send(frame(id, "Authenticate", { token: where.token }));
      resuming = this.askResume(ws);
      this.sendWaiting(ws);
    };
    ws.onmessage = (m) => this.receive(ws, m.data);
    ws.onerror = () => {};
    ws.onclose = () => {
      if (this.ws !== ws) return;
      this.ws = null;
      // while signing in, the reason is the sign-in's own (its refusal, a
      // failed resume, no answer) when there was one; what went out behind
      // the sign-in fails with it
      const lostSignedIn = this.state_ === "signed-in";
      const why = lostSignedIn
        ? "connection lost"
        : !opened
          ? "cannot reach the daemon"
          : this.detail_ || "the connection closed while signing in";
      this.failPending(true, lostSignedIn || !opened ? "the connection to the daemon was lost" : why);
      if (!this.running) return;
      if (signedIn) this.attempt = 0;
      this.retryLater(why);
    };
  }

  private retryLater(why: string): void {
    if (!this.running) return;
    const { initialMs, maxMs } = this.opts.backoff;
    const wait = Math.min(maxMs, initialMs * 2 ** Math.min(this.attempt, 20));
    this.attempt += 1;
    this.setState("reconnecting", why);
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      if (this.running) void this.connect();
    }, wait);
  }

  // The subscriptions again, then the replay since the mark, sent right
  // behind Authenticate: the daemon takes a connection's requests in order,
  // Authenticate first, so they need not wait a round trip for its answer
  // (and a refused sign-in ends the connection with them unanswered).
  private askResume(ws: SocketLike): Resuming {
    const channels = new Map([...this.channels].map(([key, c]) => [key, c.channel]));
    const subscribed = channels.size ? this.sendNow(ws, "Subscribe", { channels: [...channels.values()] }) : null;
    const resumed = this.sendResume(ws);
    // awaited once signed in; until then a refusal is no one's to see
    subscribed?.catch(() => {});
    resumed.answer.catch(() => {});
    return { channels, subscribed, resumed };
  }

  // The requests that waited for a connection go out right behind the
  // sign-in and the resume, not a round trip after their answers: the
  // daemon reads nothing more of a connection before it accepts its
  // Authenticate, ends the connection at a refusal (they then fail with the
  // refusal's reason, never sent again on another connection), and answers
  // the rest one at a time in the order they came. Once signed in, those
  // asked for while the sign-in was out go the same way.
  private sendWaiting(ws: SocketLike): void {
    for (const [id, p] of this.pending) {
      if (p.sent) continue;
      p.sent = true;
      ws.send(frame(id, p.kind, p.data));
    }
  }

  // Once signed in: the channels taken or let go of since the sign-in went
  // out, then the replay; requests asked for while it was out go after them.
  private async afterSignIn(ws: SocketLike, resuming: Resuming): Promise<void> {
    // what this client applied before the connection: held events above it are new
    let applied = this.mark;
    let replayed: boolean;
    try {
      if (resuming.subscribed) await resuming.subscribed;
      const added = [...this.channels].filter(([key]) => !resuming.channels.has(key)).map(([, c]) => c.channel);
      const dropped = [...resuming.channels].filter(([key]) => !this.channels.has(key)).map(([, c]) => c);
      if (added.length) await this.sendNow(ws, "Subscribe", { channels: added });
      if (dropped.length) await this.sendNow(ws, "Unsubscribe", { channels: dropped });
      replayed = await this.resume(ws, resuming.resumed);
      // a daemon that started again numbers from 1: all it sent is new
      if (applied !== null && this.mark !== null && this.mark < applied) {
        applied = null;
        replayed = false;
      }
    } catch (e) {
      this.releaseHeld(ws, applied, false);
      if (this.ws === ws) this.detail_ = `resuming failed: ${text(e)}`;
      ws.close();
      return;
    }
    this.releaseHeld(ws, applied, replayed);
    if (this.ws !== ws) return;
    this.setState("signed-in", "");
    this.sendWaiting(ws);
  }

  // Asks for what came after the mark.
  private sendResume(ws: SocketLike): ResumeAsked {
    const session = [...this.channels.values()].find((c) => c.channel.channel === "Session")?.channel;
    const sessionId = session && "id" in session && session.id ? session.id : "";
    const from = this.mark;
    return { from, answer: this.sendNow(ws, "ResumeEvents", { session_id: sessionId, last_seq: from ?? PROBE_SEQ }) };
  }

  // Moves the mark to the resume's answer; true when the daemon replayed
  // from the mark (false when there was none yet, or the gap was too large).
  private async resume(ws: SocketLike, asked: ResumeAsked): Promise<boolean> {
    const answer = await asked.answer;
    const message = answer.kind === "Ok" ? answer.data.message : "";
    const m = /^Replayed up to seq=(\d+)$/.exec(message);
    if (m) {
      this.mark = Number(m[1]) - 1;
      return asked.from !== null;
    }
    if (message === "EventGapTooLarge") {
      // too far behind for the log: what was missed is gone (the daemon says
      // so with an EventGapTooLarge event); read the mark afresh
      this.mark = null;
      await this.resume(ws, this.sendResume(ws));
    }
    return false;
  }

  // --- frames -------------------------------------------------------------

  private receive(ws: SocketLike, raw: unknown): void {
    if (this.ws !== ws || typeof raw !== "string") return;
    let msg: { id?: unknown; payload?: { type?: unknown; kind?: unknown; data?: unknown }; seq?: unknown };
    try {
      msg = JSON.parse(raw) as typeof msg;
    } catch {
      return;
    }
    const p = msg.payload;
    if (!p || typeof p.kind !== "string") return;
    if (p.type === "Response" && typeof msg.id === "string") {
      const pending = this.pending.get(msg.id);
      if (!pending) return;
      this.pending.delete(msg.id);
      clearTimeout(pending.timer);
      if (p.kind === "Error") {
        const d = (p.data ?? {}) as { code?: number; message?: string; recoverable?: boolean };
        pending.reject(new DaemonError(d.code ?? 0, d.message ?? "", d.recoverable ?? false));
      } else {
        pending.resolve({ kind: p.kind, data: p.data } as Response);
      }
      return;
    }
    if (p.type !== "Event") return;
    const seq = typeof msg.seq === "number" ? msg.seq : undefined;
    const event = { kind: p.kind, data: p.data } as AnyEvent;
    if (this.held?.ws === ws) {
      this.held.events.push({ seq, event });
      return;
    }
    if (seq !== undefined) {
      if (this.mark !== null && seq <= this.mark) return;
      this.mark = seq;
    }
    this.deliver(event, { seq, replayed: false });
  }

  // The replay of this connection is over: the held events are applied, the
  // numbered ones above `applied` in the order of their numbers and each
  // once, then the others in the order they came.
  private releaseHeld(ws: SocketLike, applied: number | null, replayed: boolean): void {
    if (this.held?.ws !== ws) return;
    const events = this.held.events;
    this.held = null;
    let last = applied;
    const numbered = events.filter((e) => e.seq !== undefined).sort((a, b) => a.seq! - b.seq!);
    for (const e of numbered) {
      if (last !== null && e.seq! <= last) continue;
      last = e.seq!;
      this.deliver(e.event, { seq: e.seq, replayed });
    }
    if (last !== null && (this.mark === null || last > this.mark)) this.mark = last;
    for (const e of events) if (e.seq === undefined) this.deliver(e.event, { replayed: false });
  }

  private deliver(event: AnyEvent, meta: EventMeta): void {
    for (const fn of this.listeners.get(event.kind) ?? []) guarded(() => (fn as (d: unknown, m: EventMeta) => void)(event.data, meta));
    for (const fn of this.anyListeners) guarded(() => fn(event, meta));
  }

  // --- requests -----------------------------------------------------------

  private send(kind: string, data: unknown, timeoutMs: number): Promise<Response> {
    if (CLIENT_REQUESTS.has(kind)) return Promise.reject(new Error(`${kind} is the client's own: use subscribe()`));
    return new Promise<Response>((resolve, reject) => {
      const id = this.newId();
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new RequestTimeout(kind, timeoutMs));
      }, timeoutMs);
      const ready = this.ws !== null && this.ws.readyState === OPEN && this.state_ === "signed-in";
      this.pending.set(id, { kind, data, sent: ready, resolve, reject, timer });
      if (ready) this.ws!.send(frame(id, kind, data));
    });
  }

  // A request on this socket now, before the connection counts as signed in.
  private sendNow(ws: SocketLike, kind: string, data: unknown): Promise<Response> {
    return new Promise<Response>((resolve, reject) => {
      const id = this.newId();
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new RequestTimeout(kind, this.opts.requestTimeoutMs));
      }, this.opts.requestTimeoutMs);
      this.pending.set(id, { kind, data, sent: true, resolve, reject, timer });
      ws.send(frame(id, kind, data));
    });
  }

  private fireAndForget(kind: "Subscribe" | "Unsubscribe", channels: SubscriptionChannel[]): void {
    if (!this.ws) return;
    this.sendNow(this.ws, kind, { channels }).catch((e) => {
      this.detail_ = `${kind === "Subscribe" ? "asking for updates" : "ending updates"} failed: ${text(e)}`;
      this.emitState();
    });
  }

  // Fails what went out on a lost connection; what never went out keeps
  // waiting for the next one unless the client stops.
  private failPending(keepUnsent: boolean, why: string): void {
    for (const [id, p] of this.pending) {
      if (keepUnsent && !p.sent) continue;
      clearTimeout(p.timer);
      this.pending.delete(id);
      p.reject(new ConnectionLost(`${p.kind}: ${why}`));
    }
  }

  private newId(): string {
    return `c${this.nextId++}`;
  }

  private setState(s: ConnectionState, detail: string): void {
    this.state_ = s;
    this.detail_ = detail;
    this.emitState();
  }

  private emitState(): void {
    for (const fn of this.stateListeners) guarded(() => fn(this.state_, this.detail_));
  }
}

function frame(id: string, kind: string, data: unknown): string {
  const payload: Record<string, unknown> = { type: "Request", kind };
  if (data !== undefined) payload.data = data;
  return JSON.stringify({ id, payload });
}

function channelKey(c: SubscriptionChannel): string {
  return "id" in c && c.id ? `${c.channel}:${c.id}` : c.channel;
}

function text(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

// One listener's failure does not keep the event from the others.
function guarded(fn: () => void): void {
  try {
    fn();
  } catch (e) {
    console.error(e);
  }
}
