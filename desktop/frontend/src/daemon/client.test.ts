// The daemon client against a WebSocket server on 127.0.0.1 that speaks
// the daemon's envelope: Authenticate first (a refusal ends the
// connection), then one request at a time in order, Subscribe and ResumeEvents
// answered by the connection, events of the log with their seq (live and
// replayed), others without, "Replayed up to seq=N", and EventGapTooLarge
// to the client that asked from before the last 1,000.
import { afterEach, describe, expect, it } from "vitest";
import { WebSocket, WebSocketServer } from "ws";
import { ConnectionLost, DaemonClient, DaemonError, RequestTimeout, type SocketLike } from "./index";

interface Frame {
  id: string;
  payload: { type: string; kind: string; data?: any };
}

// Events the stand-in's log keeps, as the daemon's.
const LOG_SIZE = 1000;

// A stand-in of the daemon's WebSocket server with a numbered event log.
class StandIn {
  readonly server = new WebSocketServer({ host: "127.0.0.1", port: 0 });
  readonly received: Frame[] = [];
  readonly sockets: WebSocket[] = [];
  log: { seq: number; payload: object }[] = [];
  nextSeq = 1;
  // requests of these kinds get no answer
  silent = new Set<string>();
  // called with the count of ResumeEvents so far, before one is replayed:
  // what it publishes goes out live ahead of the replay, as the daemon's
  // live events of a fresh subscription do
  beforeReplay: ((resumes: number) => void) | null = null;
  // while true, the Authenticated answer waits for releaseSignIn(), and what
  // the client sends behind Authenticate waits with it, as the daemon's
  // socket holds what arrives while a slow sign-in is checked
  holdSignIn = false;
  private heldSignIn: (() => void)[] = [];
  private resumes = 0;
  private subs = new Map<WebSocket, Set<string>>();

  constructor() {
    this.server.on("connection", (ws) => {
      this.sockets.push(ws);
      let signedIn = false;
      let refused = false;
      ws.on("message", (raw) => {
        if (this.heldSignIn.length) {
          this.received.push(JSON.parse(String(raw)) as Frame);
          this.heldSignIn.push(() => handle(raw, false));
          return;
        }
        handle(raw, true);
      });
      const handle = (raw: unknown, record: boolean) => {
        const m = JSON.parse(String(raw)) as Frame;
        if (record) this.received.push(m);
        const answer = (kind: string, data: object) => ws.send(JSON.stringify({ id: m.id, payload: { type: "Response", kind, data } }));
        const k = m.payload.kind;
        if (refused) return;
        if (!signedIn) {
          // as the daemon: a refusal ends the connection, and nothing sent behind it is read
          if (k !== "Authenticate" || m.payload.data.token !== "tok") {
            refused = true;
            answer("Error", { code: 401, message: "Authentication failed: bad token", recoverable: false });
            return ws.close();
          }
          signedIn = true;
          this.subs.set(ws, new Set());
          if (this.holdSignIn) {
            this.heldSignIn.push(() => answer("Authenticated", { node_id: "local", scopes: ["*"] }));
            return;
          }
          return answer("Authenticated", { node_id: "local", scopes: ["*"] });
        }
        if (this.silent.has(k)) return;
        if (k === "Subscribe") {
          for (const c of m.payload.data.channels) this.subs.get(ws)!.add(key(c));
          return answer("Ok", { message: "Subscribed" });
        }
        if (k === "Unsubscribe") {
          for (const c of m.payload.data.channels) this.subs.get(ws)!.delete(key(c));
          return answer("Ok", { message: "Unsubscribed" });
        }
        if (k === "ResumeEvents") {
          this.beforeReplay?.(++this.resumes);
          const last = m.payload.data.last_seq;
          if (last + LOG_SIZE < this.nextSeq) {
            const data = { last_seq: last, current_seq: this.nextSeq };
            ws.send(JSON.stringify({ id: crypto.randomUUID(), payload: { type: "Event", kind: "EventGapTooLarge", data } }));
            return answer("Ok", { message: "EventGapTooLarge" });
          }
          for (const e of this.log)
            if (e.seq > m.payload.data.last_seq && this.matches(ws, e.payload))
              ws.send(JSON.stringify({ id: `r${e.seq}`, payload: e.payload, seq: e.seq }));
          return answer("Ok", { message: `Replayed up to seq=${this.nextSeq}` });
        }
        if (k === "Ping") return answer("Pong", { timestamp: 7 });
        if (k === "GetProject")
          return answer("Error", { code: 404, message: `Project not found: ${m.payload.data.id}`, recoverable: true });
        return answer("Error", { code: 501, message: `Unknown request kind: ${k}`, recoverable: true });
      };
    });
  }

  // Answers the held Authenticate, then what came behind it, in order.
  releaseSignIn(): void {
    this.holdSignIn = false;
    const held = this.heldSignIn;
    this.heldSignIn = [];
    for (const go of held) go();
  }

  get url(): string {
    const a = this.server.address();
    return `ws://127.0.0.1:${typeof a === "object" && a ? a.port : 0}`;
  }

  // Numbers a ChatChunk of the session in the log (which keeps the last
  // 1,000) and sends it live with its seq.
  publish(session: string, chunk: string, live = true): void {
    const payload = { type: "Event", kind: "ChatChunk", data: { session_id: session, chunk, message_id: "m1" } };
    const seq = this.nextSeq++;
    this.log.push({ seq, payload });
    if (this.log.length > LOG_SIZE) this.log.shift();
    if (!live) return;
    for (const ws of this.sockets)
      if (ws.readyState === WebSocket.OPEN && this.matches(ws, payload)) ws.send(JSON.stringify({ id: crypto.randomUUID(), payload, seq }));
  }

  // A ChatChunk sent live and not kept for replay (as the daemon's presence events).
  sendUnlogged(session: string, chunk: string): void {
    const payload = { type: "Event", kind: "ChatChunk", data: { session_id: session, chunk, message_id: "m1" } };
    for (const ws of this.sockets)
      if (ws.readyState === WebSocket.OPEN && this.matches(ws, payload)) ws.send(JSON.stringify({ id: crypto.randomUUID(), payload }));
  }

  // An event of another kind about a session, live and not kept for replay.
  sendEvent(kind: string, data: { session_id: string; [field: string]: unknown }): void {
    const payload = { type: "Event", kind, data };
    for (const ws of this.sockets)
      if (ws.readyState === WebSocket.OPEN && this.matches(ws, payload)) ws.send(JSON.stringify({ id: crypto.randomUUID(), payload }));
  }

  dropConnections(): void {
    for (const ws of this.sockets) ws.terminate();
    this.sockets.length = 0;
  }

  kinds(): string[] {
    return this.received.map((f) => f.payload.kind);
  }

  private matches(ws: WebSocket, payload: any): boolean {
    return this.subs.get(ws)?.has(`Session:${payload.data.session_id}`) ?? false;
  }

  close(): Promise<void> {
    this.dropConnections();
    return new Promise((r) => this.server.close(() => r()));
  }
}

const key = (c: { channel: string; id?: string }) => (c.id ? `${c.channel}:${c.id}` : c.channel);

const stops: (() => unknown)[] = [];
afterEach(async () => {
  while (stops.length) await stops.pop()!();
});

async function setUp(token = "tok", requestTimeoutMs = 5000) {
  const d = new StandIn();
  await new Promise((r) => d.server.once("listening", r));
  const client = new DaemonClient({
    locate: async () => ({ address: d.url, token }),
    socket: (url) => new WebSocket(url) as unknown as SocketLike,
    requestTimeoutMs,
    backoff: { initialMs: 10, maxMs: 50 },
  });
  stops.push(
    () => d.close(),
    () => client.stop(),
  );
  return { d, client };
}

// A signed-in client that holds session s1, and the chunks it applied
// (a replayed one as chunk@seq).
async function watchingS1() {
  const { d, client } = await setUp();
  const seen: string[] = [];
  client.on("ChatChunk", (c, meta) => seen.push(meta.replayed ? `${c.chunk}@${meta.seq}` : c.chunk));
  client.subscribe([{ channel: "Session", id: "s1" }]);
  client.start();
  await until("signed in", () => client.state === "signed-in");
  return { d, client, seen };
}

// Waits for a condition the test cannot await directly.
async function until(what: string, ok: () => boolean): Promise<void> {
  for (let i = 0; i < 500 && !ok(); i++) await new Promise((r) => setTimeout(r, 10));
  if (!ok()) throw new Error(`never: ${what}`);
}

describe("DaemonClient", () => {
  it("signs in, then matches each answer to its request by id among events", async () => {
    const { d, client } = await setUp();
    const chunks: string[] = [];
    client.on("ChatChunk", (c) => chunks.push(c.chunk));
    client.subscribe([{ channel: "Session", id: "s1" }]);
    client.start();
    await until("signed in", () => client.state === "signed-in");
    expect(client.address).toBe(d.url);
    expect(client.detail).toBe("");
    const answers = Promise.all([client.requestAs("Ping", undefined, "Pong"), client.request("Ping")]);
    d.publish("s1", "a");
    d.publish("s1", "b");
    const [pong, second] = await answers;
    expect(pong).toEqual({ timestamp: 7 });
    expect(second).toEqual({ kind: "Pong", data: { timestamp: 7 } });
    await until("two chunks", () => chunks.length === 2);
    expect(chunks).toEqual(["a", "b"]);
    expect(d.kinds().slice(0, 3)).toEqual(["Authenticate", "Subscribe", "ResumeEvents"]);
    // the first resume only reads the mark: from above every number
    expect(d.received[2]!.payload.data.last_seq).toBe(Number.MAX_SAFE_INTEGER);
  });

  it("hands a listener of several kinds each event of those kinds with its kind, and none of another", async () => {
    const { d, client, seen } = await watchingS1();
    const got: string[] = [];
    const stop = client.on(["ChatChunk", "ChatMessageComplete"], (e) =>
      got.push(e.kind === "ChatChunk" ? `chunk ${e.data.chunk}` : `complete ${e.data.message_id}`),
    );
    d.sendUnlogged("s1", "a");
    d.sendEvent("ChatError", { session_id: "s1" });
    d.sendEvent("ChatMessageComplete", { session_id: "s1", message_id: "m1" });
    await until("two events", () => got.length === 2);
    stop();
    d.sendUnlogged("s1", "b");
    await until("the one-kind listener's second chunk", () => seen.length === 2);
    expect(got).toEqual(["chunk a", "complete m1"]);
  });

  it("throws DaemonError with the code, text and recoverability of an Error answer", async () => {
    const { client } = await setUp();
    client.start();
    const err = await client.request("GetProject", { id: "p9" }).catch((e) => e);
    expect(err).toBeInstanceOf(DaemonError);
    expect({ code: err.code, message: err.message, recoverable: err.recoverable }).toEqual({
      code: 404,
      message: "Project not found: p9",
      recoverable: true,
    });
  });

  it("gives up on a request after its time limit, and the next one is answered", async () => {
    const { d, client } = await setUp("tok", 5000);
    d.silent.add("ListProjects");
    client.start();
    const started = Date.now();
    const err = await client.request("ListProjects", {}, { timeoutMs: 100 }).catch((e) => e);
    expect(err).toBeInstanceOf(RequestTimeout);
    expect(err.message).toBe("ListProjects got no answer within 100 ms");
    expect(Date.now() - started).toBeLessThan(5000);
    expect((await client.request("Ping")).kind).toBe("Pong");
  });

  it("reports a refused sign-in and fails what went out when the connection is lost", async () => {
    const bad = await setUp("wrong");
    bad.client.start();
    await until("refused", () => bad.client.detail.startsWith("sign-in refused"));
    expect(bad.client.detail).toBe("sign-in refused: Authentication failed: bad token");

    const { d, client } = await setUp();
    d.silent.add("ListProjects");
    client.start();
    await until("signed in", () => client.state === "signed-in");
    const lost = client.request("ListProjects", {}).catch((e) => e);
    await until("sent", () => d.kinds().includes("ListProjects"));
    d.dropConnections();
    expect(await lost).toBeInstanceOf(ConnectionLost);
  });

  it("says where the connection is, and what went wrong last while it is not signed in", async () => {
    const { d, client } = await setUp();
    const seen: string[] = [];
    client.onState((s, why) => seen.push(why ? `${s}: ${why}` : s));
    client.start();
    await until("signed in", () => client.state === "signed-in");
    expect(seen).toEqual(["connecting", "signing-in", "signed-in"]);
    seen.length = 0;
    d.dropConnections();
    await until("signed in again", () => seen.at(-1) === "signed-in");
    expect(seen).toEqual(["reconnecting: connection lost", "reconnecting: connection lost", "signing-in", "signed-in"]);
    client.stop();
    expect(client.state).toBe("stopped");
    expect(client.detail).toBe("");

    // nothing listens where the daemon was said to be
    const gone = await setUp();
    await gone.d.close();
    gone.client.start();
    await until("unreachable", () => gone.client.state === "reconnecting");
    expect(gone.client.detail).toBe("cannot reach the daemon");
  });

  it("reconnects, subscribes again and applies each replayed event once", async () => {
    const { d, client, seen } = await watchingS1();
    d.publish("s1", "live-1"); // seq 1, arrives live
    await until("live-1", () => seen.length === 1);
    d.dropConnections();
    d.publish("s1", "missed-2", false); // seq 2, published while the client is away
    d.publish("s1", "missed-3", false); // seq 3
    await until("replayed", () => seen.length === 3);
    expect(client.state).toBe("signed-in");
    // the second connection resumes from live-1's number: only what it missed comes
    expect(seen).toEqual(["live-1", "missed-2@2", "missed-3@3"]);
    const resumes = d.received.filter((f) => f.payload.kind === "ResumeEvents");
    expect(resumes.map((f) => f.payload.data)).toEqual([
      { session_id: "s1", last_seq: Number.MAX_SAFE_INTEGER },
      { session_id: "s1", last_seq: 1 },
    ]);
    const subscribes = d.received.filter((f) => f.payload.kind === "Subscribe");
    expect(subscribes.map((f) => f.payload.data.channels)).toEqual([
      [{ channel: "Session", id: "s1" }],
      [{ channel: "Session", id: "s1" }],
    ]);

    // a third connection resumes from the mark the second one read: nothing again
    d.dropConnections();
    await until("third resume", () => d.kinds().filter((k) => k === "ResumeEvents").length === 3);
    await until("signed in again", () => client.state === "signed-in");
    expect(d.received.filter((f) => f.payload.kind === "ResumeEvents")[2]!.payload.data.last_seq).toBe(3);
    d.publish("s1", "live-4");
    await until("live-4", () => seen.length === 4);
    expect(seen[3]).toBe("live-4");
  });

  it("applies live events that came ahead of the replay after it, in order and each once", async () => {
    const { d, client } = await setUp();
    const seen: string[] = [];
    client.on("ChatChunk", (c, meta) => seen.push(meta.replayed ? `${c.chunk}@${meta.seq}` : c.chunk));
    client.subscribe([{ channel: "Session", id: "s1" }]);
    d.beforeReplay = (resumes) => {
      if (resumes === 1) {
        d.publish("s1", "early-1"); // seq 1: the first sign-in replays nothing, so it counts as it came
      } else {
        d.publish("s1", "live-4"); // seq 4: live now, and in the replay as well
        d.sendUnlogged("s1", "unlogged"); // live only
      }
    };
    client.start();
    await until("early-1", () => seen.length === 1);
    d.dropConnections();
    d.publish("s1", "missed-2", false);
    d.publish("s1", "missed-3", false);
    await until("replay and what came ahead of it", () => seen.length === 5);
    expect(seen).toEqual(["early-1", "missed-2@2", "missed-3@3", "live-4@4", "unlogged"]);
    await until("signed in", () => client.state === "signed-in");
    d.publish("s1", "live-5");
    await until("live-5", () => seen.length === 6);
    expect(seen[5]).toBe("live-5");
  });

  it("keeps its mark current from live events, so a reconnect after many still replays what it missed", async () => {
    const { d, client, seen } = await watchingS1();
    const gaps: unknown[] = [];
    client.on("EventGapTooLarge", (g) => gaps.push(g));
    // more than the log keeps, all seen live
    for (let i = 1; i <= 1200; i++) d.publish("s1", `live-${i}`);
    await until("1,200 live", () => seen.length === 1200);
    d.dropConnections();
    d.publish("s1", "missed-1201", false);
    d.publish("s1", "missed-1202", false);
    await until("replayed", () => seen.length === 1202);
    expect(seen.slice(1199)).toEqual(["live-1200", "missed-1201@1201", "missed-1202@1202"]);
    expect(gaps).toEqual([]);
    expect(d.received.filter((f) => f.payload.kind === "ResumeEvents").map((f) => f.payload.data.last_seq)).toEqual([
      Number.MAX_SAFE_INTEGER,
      1200,
    ]);

    // away for longer than the log reaches: the gap is told, the mark read afresh, and what comes next is applied
    await until("signed in", () => client.state === "signed-in");
    d.dropConnections();
    for (let i = 1; i <= 1001; i++) d.publish("s1", `lost-${i}`, false);
    await until("the gap", () => gaps.length === 1);
    expect(gaps).toEqual([{ last_seq: 1202, current_seq: 2204 }]);
    await until("signed in", () => client.state === "signed-in");
    d.publish("s1", "after");
    await until("after", () => seen.length === 1203);
    expect(seen[1202]).toBe("after");
  });

  it("applies what a daemon that started again sends, though its numbers are below the mark", async () => {
    const { d, client, seen } = await watchingS1();
    for (let i = 1; i <= 5; i++) d.publish("s1", `old-${i}`);
    await until("five", () => seen.length === 5);
    // a new run: its log starts again at 1, and it sends before the replay
    d.dropConnections();
    d.log = [];
    d.nextSeq = 1;
    d.beforeReplay = () => d.publish("s1", "new-1");
    await until("new-1", () => seen.length === 6);
    expect(seen[5]).toBe("new-1");
    await until("signed in", () => client.state === "signed-in");
    d.beforeReplay = null;
    d.publish("s1", "new-2");
    await until("new-2", () => seen.length === 7);
    expect(seen[6]).toBe("new-2");
  });

  it("sends the subscriptions and the replay behind Authenticate without waiting for its answer", async () => {
    const { d, client } = await setUp();
    client.subscribe([{ channel: "Session", id: "s1" }]);
    d.holdSignIn = true;
    client.start();
    // all three are out while the sign-in is still unanswered
    await until("sent together", () => d.kinds().length === 3);
    expect(d.kinds()).toEqual(["Authenticate", "Subscribe", "ResumeEvents"]);
    expect(client.state).toBe("signing-in");
    d.releaseSignIn();
    await until("signed in", () => client.state === "signed-in");
    d.publish("s1", "live");
    const chunk = await new Promise<string>((r) => client.on("ChatChunk", (c) => r(c.chunk)));
    expect(chunk).toBe("live");
  });

  it("sends what was asked before the connection opened behind the sign-in, and fails it with a refused sign-in's reason", async () => {
    const { d, client } = await setUp();
    d.holdSignIn = true;
    const pong = client.request("Ping");
    client.start();
    await until("sent together", () => d.kinds().length === 3);
    expect(d.kinds()).toEqual(["Authenticate", "ResumeEvents", "Ping"]);
    expect(client.state).toBe("signing-in");
    d.releaseSignIn();
    expect((await pong).kind).toBe("Pong");
    await until("signed in", () => client.state === "signed-in");
    expect(d.kinds()).toEqual(["Authenticate", "ResumeEvents", "Ping"]);

    const bad = await setUp("wrong");
    const refusedPing = bad.client.request("Ping").catch((e) => e);
    bad.client.start();
    const err = await refusedPing;
    expect(err).toBeInstanceOf(ConnectionLost);
    expect(err.message).toBe("Ping: sign-in refused: Authentication failed: bad token");
    // the refused sign-in answered nothing behind it, and the next connection sends it no more
    await until("tried again", () => bad.d.kinds().filter((k) => k === "Authenticate").length >= 2);
    expect(bad.d.kinds().filter((k) => k === "Ping")).toHaveLength(1);
  });

  it("subscribes what was taken, and lets go of what was dropped, while the sign-in was out", async () => {
    const { d, client } = await setUp();
    const s1 = client.subscribe([{ channel: "Session", id: "s1" }]);
    d.holdSignIn = true;
    client.start();
    await until("sent together", () => d.kinds().length === 3);
    s1();
    client.subscribe([{ channel: "Session", id: "s2" }]);
    d.releaseSignIn();
    await until("signed in", () => client.state === "signed-in");
    const frames = d.received.filter((f) => f.payload.kind === "Subscribe" || f.payload.kind === "Unsubscribe");
    expect(frames.map((f) => [f.payload.kind, f.payload.data.channels])).toEqual([
      ["Subscribe", [{ channel: "Session", id: "s1" }]],
      ["Subscribe", [{ channel: "Session", id: "s2" }]],
      ["Unsubscribe", [{ channel: "Session", id: "s1" }]],
    ]);
    const chunks: string[] = [];
    client.on("ChatChunk", (c) => chunks.push(c.chunk));
    d.publish("s1", "dropped");
    d.publish("s2", "taken");
    await until("taken", () => chunks.length === 1);
    expect(chunks).toEqual(["taken"]);
  });

  it("holds a channel while anyone subscribes to it and restores only those held", async () => {
    const { d, client } = await setUp();
    client.start();
    await until("signed in", () => client.state === "signed-in");
    const a = client.subscribe([{ channel: "Session", id: "s1" }, { channel: "System" }]);
    const b = client.subscribe([{ channel: "Session", id: "s1" }]);
    a();
    b();
    client.subscribe([{ channel: "Project", id: "p1" }]);
    await until("four frames", () => d.kinds().filter((k) => k === "Subscribe" || k === "Unsubscribe").length === 4);
    d.dropConnections();
    await until("restored", () => d.kinds().filter((k) => k === "Subscribe").length === 3);
    const frames = d.received.filter((f) => f.payload.kind === "Subscribe" || f.payload.kind === "Unsubscribe");
    expect(frames.map((f) => [f.payload.kind, f.payload.data.channels])).toEqual([
      ["Subscribe", [{ channel: "Session", id: "s1" }, { channel: "System" }]],
      ["Unsubscribe", [{ channel: "System" }]],
      ["Unsubscribe", [{ channel: "Session", id: "s1" }]],
      ["Subscribe", [{ channel: "Project", id: "p1" }]],
      ["Subscribe", [{ channel: "Project", id: "p1" }]],
    ]);
  });
});
