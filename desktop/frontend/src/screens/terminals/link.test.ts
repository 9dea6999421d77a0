// A terminal's link with the real daemon client against a WebSocket stand-in
// of the daemon that speaks its envelope: output events with their seq, live
// and replayed after a lost connection, keystrokes as PtyInput.
import { afterEach, describe, expect, it } from "vitest";
import { WebSocket, WebSocketServer } from "ws";
import { DaemonClient, type SocketLike } from "../../daemon";
import {
  Base64Error,
  HANDOFF_BYTES,
  HANDOFFS_OUT,
  INPUT_PART_BYTES,
  OutputBuffer,
  TerminalLink,
  base64IntoTable,
  concat,
  fromBase64,
  fromBase64Table,
  toBase64,
} from "./link";

interface Frame {
  id: string;
  payload: { type: string; kind: string; data?: any };
}

class PtyStandIn {
  readonly server = new WebSocketServer({ host: "127.0.0.1", port: 0 });
  readonly sockets: WebSocket[] = [];
  readonly requests: Frame[] = [];
  // bytes that PtyInput delivered, per terminal
  readonly input = new Map<string, number[]>();
  log: { seq: number; payload: any }[] = [];
  nextSeq = 1;
  // PtyInput answers 503 this many times before it takes the bytes
  refuseInput = 0;
  private subs = new Map<WebSocket, Set<string>>();

  constructor() {
    this.server.on("connection", (ws) => {
      this.sockets.push(ws);
      this.subs.set(ws, new Set());
      ws.on("message", (raw) => {
        const m = JSON.parse(String(raw)) as Frame;
        this.requests.push(m);
        const answer = (kind: string, data: object) => ws.send(JSON.stringify({ id: m.id, payload: { type: "Response", kind, data } }));
        const d = m.payload.data;
        switch (m.payload.kind) {
          case "Authenticate":
            return answer("Authenticated", { node_id: "local", scopes: ["*"] });
          case "Subscribe":
            for (const c of d.channels) this.subs.get(ws)!.add(`${c.channel}:${c.id}`);
            return answer("Ok", { message: "Subscribed" });
          case "Unsubscribe":
            for (const c of d.channels) this.subs.get(ws)!.delete(`${c.channel}:${c.id}`);
            return answer("Ok", { message: "Unsubscribed" });
          case "ResumeEvents":
            for (const e of this.log)
              if (e.seq > d.last_seq && this.matches(ws, e.payload))
                ws.send(JSON.stringify({ id: `r${e.seq}`, payload: e.payload, seq: e.seq }));
            return answer("Ok", { message: `Replayed up to seq=${this.nextSeq}` });
          case "CreatePtySession":
            return answer("PtySessionCreated", { terminal_id: d.terminal_id });
          case "ClosePtySession":
            return answer("PtySessionClosed", { terminal_id: d.terminal_id });
          case "ResizePty":
            return answer("Ok", { message: "ok" });
          case "AckPtyOutput":
            return answer("Ok", { message: "Acknowledged" });
          case "PtyInput":
            if (this.refuseInput > 0) {
              this.refuseInput -= 1;
              return answer("Error", { code: 503, message: "input still waits", recoverable: true });
            }
            {
              const got = this.input.get(d.terminal_id) ?? [];
              got.push(...fromBase64(d.data));
              this.input.set(d.terminal_id, got);
            }
            return answer("Ok", { message: "ok" });
        }
        return answer("Error", { code: 501, message: `Unknown request kind: ${m.payload.kind}`, recoverable: true });
      });
    });
  }

  get url(): string {
    const a = this.server.address();
    return `ws://127.0.0.1:${typeof a === "object" && a ? a.port : 0}`;
  }

  // Numbers the event in the log and sends it to the subscribed, unless the client is away.
  emit(kind: "PtyOutput" | "PtyExited", data: object, live = true): void {
    const payload = { type: "Event", kind, data };
    const seq = this.nextSeq++;
    this.log.push({ seq, payload });
    if (!live) return;
    for (const ws of this.sockets)
      if (ws.readyState === WebSocket.OPEN && this.matches(ws, payload)) ws.send(JSON.stringify({ id: "e", payload, seq }));
  }

  output(terminal: string, bytes: Uint8Array | string, live = true): void {
    const raw = typeof bytes === "string" ? new TextEncoder().encode(bytes) : bytes;
    this.emit("PtyOutput", { terminal_id: terminal, data: toBase64(raw) }, live);
  }

  dropConnections(): void {
    for (const ws of this.sockets) ws.terminate();
    this.sockets.length = 0;
  }

  kinds(kind: string): Frame[] {
    return this.requests.filter((r) => r.payload.kind === kind);
  }

  private matches(ws: WebSocket, payload: any): boolean {
    return this.subs.get(ws)?.has(`Pty:${payload.data.terminal_id}`) ?? false;
  }

  close(): Promise<void> {
    this.dropConnections();
    return new Promise((r) => this.server.close(() => r()));
  }
}

const stops: (() => unknown)[] = [];
afterEach(async () => {
  while (stops.length) await stops.pop()!();
});

async function setUp() {
  const d = new PtyStandIn();
  await new Promise((r) => d.server.once("listening", r));
  const client = new DaemonClient({
    locate: async () => ({ address: d.url, token: "tok" }),
    socket: (url) => new WebSocket(url) as unknown as SocketLike,
    requestTimeoutMs: 5000,
    backoff: { initialMs: 10, maxMs: 50 },
  });
  stops.push(
    () => d.close(),
    () => client.stop(),
  );
  client.start();
  return { d, client };
}

// What a link gave its screen, which parses each write at once (or, held,
// when the test says).
function screen(held = false) {
  const chunks: Uint8Array[] = [];
  const unparsed: (() => void)[] = [];
  const s = {
    chunks,
    unparsed,
    exits: 0,
    problems: [] as (string | null)[],
    text: () => new TextDecoder().decode(concat(chunks)),
    write: (b: Uint8Array, parsed: () => void) => {
      chunks.push(b.slice());
      if (held) unparsed.push(parsed);
      else parsed();
    },
    exited: () => (s.exits += 1),
    problem: (t: string | null) => s.problems.push(t),
  };
  return s;
}

async function until(what: string, ok: () => boolean): Promise<void> {
  for (let i = 0; i < 500 && !ok(); i++) await new Promise((r) => setTimeout(r, 10));
  if (!ok()) throw new Error(`never: ${what}`);
}

describe("Base64 of the output", () => {
  const all = Uint8Array.from({ length: 256 }, (_, i) => i);
  const euro = new TextEncoder().encode("€");
  const decoders = [
    ["the table", fromBase64Table],
    ["this engine's", fromBase64],
  ] as const;
  it.each(decoders)("%s decoder reads standard padded Base64", (_, decode) => {
    const cases: [string, Uint8Array][] = [
      ["", new Uint8Array(0)],
      ["Zg==", Uint8Array.of(0x66)],
      ["Zm8=", Uint8Array.of(0x66, 0x6f)],
      ["Zm9v", Uint8Array.of(0x66, 0x6f, 0x6f)],
      ["+/8A", Uint8Array.of(0xfb, 0xff, 0x00)],
      [Buffer.from(all).toString("base64"), all],
      // a character cut between two events: each part's bytes as they are
      [Buffer.from(euro.subarray(0, 2)).toString("base64"), euro.subarray(0, 2)],
      [Buffer.from(euro.subarray(2)).toString("base64"), euro.subarray(2)],
    ];
    for (const [text, bytes] of cases) expect(decode(text), text).toEqual(bytes);
  });
  it.each(decoders)("%s decoder refuses what is not", (_, decode) => {
    for (const text of ["Zg", "Zm9", "Zg=", "Zm 9v", "Zm9v\n", "Zg==Zg==", "Zh==", "Zm9=", "====", "Zm9*", "Zm9é", "-_8A"])
      expect(() => decode(text), JSON.stringify(text)).toThrow(Base64Error);
  });
});

describe("Output gathered for the screen", () => {
  const b64 = (text: string) => Buffer.from(text).toString("base64");
  it("decodes event after event into one part, taken from the start of a buffer of its own, and starts anew after", () => {
    const out = new OutputBuffer();
    // more than its first room: it grows, keeping what it holds
    const line = "x".repeat(4095) + "\n";
    for (let i = 0; i < 40; i++) expect(out.appendBase64(b64(line))).toBe(4096);
    expect(out.appendBase64(b64("é").slice(0, 4))).toBe(2);
    expect(out.appendBase64("")).toBe(0);
    expect(out.size).toBe(40 * 4096 + 2);
    const part = out.take();
    expect(part.byteOffset).toBe(0);
    expect(new TextDecoder().decode(part)).toBe(line.repeat(40) + "é");
    expect(out.size).toBe(0);
    out.appendBase64(b64("next"));
    const next = out.take();
    expect(new TextDecoder().decode(next)).toBe("next");
    // the next part is not written where the first still is
    expect(next.buffer).not.toBe(part.buffer);
    expect(new TextDecoder().decode(part)).toBe(line.repeat(40) + "é");
  });
  it("gathers a later part in a buffer given back, the larger one kept, and none once cleared", () => {
    const out = new OutputBuffer();
    const line = "y".repeat(4095) + "\n";
    for (let i = 0; i < 8; i++) out.appendBase64(b64(line));
    const first = out.take();
    out.appendBase64(b64("small"));
    const small = out.take();
    out.giveBack(small.buffer as ArrayBuffer);
    out.giveBack(first.buffer as ArrayBuffer);
    out.giveBack(small.buffer as ArrayBuffer);
    for (let i = 0; i < 8; i++) out.appendBase64(b64(line));
    out.appendBase64(b64("end"));
    const again = out.take();
    expect(again.buffer).toBe(first.buffer);
    expect(new TextDecoder().decode(again)).toBe(line.repeat(8) + "end");
    out.giveBack(again.buffer as ArrayBuffer);
    out.clear();
    out.appendBase64(b64("fresh"));
    expect(out.take().buffer).not.toBe(first.buffer);
  });
  it("leaves what it holds as it was when a text is not Base64", () => {
    const out = new OutputBuffer();
    out.appendBase64(b64("kept"));
    for (const bad of ["Zg", "Zm 9v", "Zh==", "not Base64!"]) expect(() => out.appendBase64(bad), bad).toThrow(Base64Error);
    out.appendBase64(b64(" too"));
    expect(new TextDecoder().decode(out.take())).toBe("kept too");
  });
  it("decodes at an offset, touching nothing else, and refuses a buffer without room", () => {
    const out = new Uint8Array(8).fill(7);
    expect(base64IntoTable("Zm9vYg==", out, 3)).toBe(4);
    expect([...out]).toEqual([7, 7, 7, 0x66, 0x6f, 0x6f, 0x62, 7]);
    expect(() => base64IntoTable("Zm9vYmFy", out, 3)).toThrow(RangeError);
  });
});

describe("TerminalLink", () => {
  it("writes each output event once, across a lost connection and its replay, and nothing after the end", async () => {
    const { d, client } = await setUp();
    const s = screen();
    const link = new TerminalLink(client, "t1", s);
    await link.open("bash", "/tmp", 80, 24);
    expect(d.kinds("CreatePtySession")[0]!.payload.data).toEqual({ terminal_id: "t1", shell: "bash", cwd: "/tmp", cols: 80, rows: 24 });
    // the subscription went out before the shell was asked for
    const order = d.requests.map((r) => r.payload.kind);
    expect(order.indexOf("Subscribe")).toBeLessThan(order.indexOf("CreatePtySession"));

    // "é" is two bytes: a chunk may end between them
    const e = new TextEncoder().encode("é");
    d.output("t1", "$ echo caf");
    d.output("t1", e.subarray(0, 1));
    d.output("other", "not mine\r\n");
    await until("three events", () => s.chunks.length === 2);
    d.output("t1", e.subarray(1));
    await until("the character's end", () => s.chunks.length === 3);

    // away: two identical chunks are missed (a program printing the same line)
    d.dropConnections();
    d.output("t1", "\r\nyes\r\n", false);
    d.output("t1", "yes\r\n", false);
    d.output("t1", "yes\r\n", false);
    d.emit("PtyExited", { terminal_id: "t1", exit_code: 0 }, false);
    await until("replayed", () => s.exits === 1);
    // every event since the mark came again, the ones already shown among them
    expect(s.text()).toBe("$ echo café\r\nyes\r\nyes\r\nyes\r\n");
    expect(s.chunks.length).toBe(6);

    // a second lost connection replays nothing twice; output after the end is not shown
    d.dropConnections();
    await until("signed in again", () => client.state === "signed-in" && d.kinds("ResumeEvents").length === 3);
    d.output("t1", "late\r\n");
    d.emit("PtyExited", { terminal_id: "t1", exit_code: 0 });
    await client.requestAs("ResizePty", { terminal_id: "t1", cols: 1, rows: 1 }, "Ok");
    expect(s.text()).toBe("$ echo café\r\nyes\r\nyes\r\nyes\r\n");
    expect(s.exits).toBe(1);

    await link.close();
    expect(d.kinds("ClosePtySession").map((r) => r.payload.data)).toEqual([{ terminal_id: "t1" }]);
    await until("unsubscribed", () => d.kinds("Unsubscribe").length === 1);
    expect(d.kinds("Unsubscribe")[0]!.payload.data).toEqual({ channels: [{ channel: "Pty", id: "t1" }] });
  });

  it("sends keystrokes and pastes in order, one request at a time, waiting while the program does not read", async () => {
    const { d, client } = await setUp();
    const s = screen();
    const link = new TerminalLink(client, "t2", s);
    await link.open("bash", "", 80, 24);
    d.refuseInput = 2;
    link.type("ec");
    link.type("ho ");
    link.type("naïve\r");
    const paste = "x".repeat(INPUT_PART_BYTES * 2 + 10);
    link.type(paste);
    link.typeBinary("\x1b[M !!");
    const expected = new TextEncoder().encode(`echo naïve\r${paste}\x1b[M !!`);
    await until("all input", () => (d.input.get("t2")?.length ?? 0) === expected.length);
    expect(new Uint8Array(d.input.get("t2")!)).toEqual(expected);
    // never more than one part on the wire, and none larger than a part
    const sizes = d.kinds("PtyInput").map((r) => fromBase64(r.payload.data.data).length);
    expect(Math.max(...sizes)).toBeLessThanOrEqual(INPUT_PART_BYTES);
    expect(s.problems.some((p) => p?.startsWith("Waiting for the program to read its input: input still waits"))).toBe(true);
    expect(s.problems.at(-1)).toBeNull();

    // the same size is not sent again
    link.resize(100, 30);
    link.resize(100, 30);
    link.resize(80, 24);
    await until("resized", () => d.kinds("ResizePty").length === 2);
    expect(d.kinds("ResizePty").map((r) => r.payload.data)).toEqual([
      { terminal_id: "t2", cols: 100, rows: 30 },
      { terminal_id: "t2", cols: 80, rows: 24 },
    ]);
  });
});

describe("TerminalLink's acknowledgements", () => {
  it("counts an event it cannot read among those acknowledged, and says so", async () => {
    const { d, client } = await setUp();
    const s = screen();
    const link = new TerminalLink(client, "t6", s);
    await link.open("bash", "/tmp", 80, 24);
    const acked = () => d.kinds("AckPtyOutput").reduce((n, r) => n + r.payload.data.count, 0);
    d.output("t6", "before\r\n");
    d.emit("PtyOutput", { terminal_id: "t6", data: "not Base64!" });
    d.output("t6", "after\r\n");
    await until("all three acknowledged", () => acked() === 3);
    expect(s.text()).toBe("before\r\nafter\r\n");
    expect(s.problems.filter(Boolean)).toEqual([expect.stringMatching(/^The daemon sent output that could not be read: /)]);
  });

  it("acknowledges only what the screen has parsed, and hands on what came meanwhile in one part once it has", async () => {
    const { d, client } = await setUp();
    const s = screen(true);
    const link = new TerminalLink(client, "t4", s);
    await link.open("bash", "/tmp", 80, 24);
    const order = d.requests.map((r) => r.payload.kind).filter((k) => k !== "Authenticate" && k !== "ResumeEvents");
    // the first, of nothing, right behind the subscription and before the shell
    expect(order.slice(0, 3)).toEqual(["Subscribe", "AckPtyOutput", "CreatePtySession"]);
    expect(d.kinds("AckPtyOutput")[0]!.payload.data).toEqual({ terminal_id: "t4", count: 0 });
    const acked = () => d.kinds("AckPtyOutput").reduce((n, r) => n + r.payload.data.count, 0);

    // the first output goes on at once
    d.output("t4", "echo 0\r\n");
    await until("handed on", () => s.chunks.length === 1);
    // what comes while it is being parsed waits, a little at a time as it
    // comes, and nothing is acknowledged
    const flood = 40;
    for (let i = 0; i < flood; i++) d.output("t4", `line ${i}\r\n`);
    d.output("t4", "last\r\n");
    // answered after the stand-in sent the events above: they have all come
    await client.requestAs("ResizePty", { terminal_id: "t4", cols: 90, rows: 24 }, "Ok");
    expect(s.chunks.length).toBe(1);
    expect(acked()).toBe(0);

    // parsed: its event acknowledged, and everything that waited handed on in one part
    s.unparsed.shift()!();
    await until("one acknowledged", () => acked() === 1);
    expect(s.chunks.length).toBe(2);
    expect(new TextDecoder().decode(s.chunks.at(-1))).toMatch(/^line 0\r\nline 1\r\n[^]*line 39\r\nlast\r\n$/);
    while (s.unparsed.length) s.unparsed.shift()!();
    await until("every event acknowledged", () => acked() === 1 + flood + 1);
    expect(s.text()).toBe("echo 0\r\n" + Array.from({ length: flood }, (_, i) => `line ${i}\r\n`).join("") + "last\r\n");
    // one acknowledgement per hand-off parsed
    expect(d.kinds("AckPtyOutput").length).toBe(1 + 2);

    // a parsed callback called twice acknowledges once
    d.output("t4", "again\r\n");
    await until("handed on", () => s.unparsed.length === 1);
    const parsed = s.unparsed.shift()!;
    parsed();
    parsed();
    await until("acknowledged", () => acked() === flood + 3);
    await client.requestAs("ResizePty", { terminal_id: "t4", cols: 80, rows: 24 }, "Ok");
    expect(acked()).toBe(flood + 3);
  });

  it("hands a second part on while the first is parsed once it is large, and no third until the first is parsed", async () => {
    const { d, client } = await setUp();
    const s = screen(true);
    const link = new TerminalLink(client, "t5", s);
    await link.open("bash", "/tmp", 80, 24);
    const acked = () => d.kinds("AckPtyOutput").reduce((n, r) => n + r.payload.data.count, 0);
    // a round trip: the events the stand-in sent before its answer have all come
    const settled = () => client.requestAs("ResizePty", { terminal_id: "t5", cols: 81, rows: 24 }, "Ok");
    d.output("t5", "first\r\n");
    await until("handed on", () => s.chunks.length === 1);

    // a flood's events, of the most one event carries
    const event = (letter: string) => new TextEncoder().encode(letter.repeat(4096));
    const large = HANDOFF_BYTES / 4096;
    for (let i = 0; i < large - 1; i++) d.output("t5", event("a"));
    await settled();
    expect(s.chunks.length).toBe(1);
    d.output("t5", event("a"));
    await until("the large part handed on", () => s.chunks.length === 2);
    expect(new TextDecoder().decode(s.chunks[1])).toBe("a".repeat(HANDOFF_BYTES));

    // HANDOFFS_OUT parts out: however much comes waits for the first to be parsed
    expect(HANDOFFS_OUT).toBe(2);
    for (let i = 0; i < large; i++) d.output("t5", event("b"));
    await settled();
    expect(s.chunks.length).toBe(2);
    expect(acked()).toBe(0);
    s.unparsed.shift()!();
    await until("the first acknowledged", () => acked() === 1);
    expect(s.chunks.length).toBe(3);
    expect(new TextDecoder().decode(s.chunks[2])).toBe("b".repeat(HANDOFF_BYTES));
    while (s.unparsed.length) s.unparsed.shift()!();
    await until("every event acknowledged", () => acked() === 1 + 2 * large);
    expect(d.kinds("AckPtyOutput").length).toBe(1 + 3);
  });
});
