// One terminal's traffic with the daemon, apart from its drawing: the
// output events of its id turned into bytes for the screen (each event once,
// also when the subscription's replay brings it again), what the screen has
// parsed acknowledged as AckPtyOutput, the keystrokes sent in order as
// PtyInput, the size as ResizePty, and the end of its output.
//
//   const link = new TerminalLink(daemon, id, { write: (b, parsed) => term.write(b, parsed), exited: () => ..., problem: ... });
//   link.open();           // subscribes; then CreatePtySession
//   link.type("ls\r");     // queued, sent one request at a time
//   link.close();          // ClosePtySession, unsubscribes
import type { EventMeta } from "../../daemon";
import { DaemonError } from "../../daemon";
import type {
  Events,
  PtyExitedData,
  PtyOutputData,
  RequestKind,
  Requests,
  ResponseKind,
  Responses,
  SentEventKind,
  SubscriptionChannel,
} from "../../generated/protocol";

// What a link needs of the daemon client (DaemonClient has it).
export interface LinkClient {
  on<E extends SentEventKind>(kind: E, fn: (data: Events[E], meta: EventMeta) => void): () => void;
  subscribe(channels: SubscriptionChannel[]): () => void;
  requestAs<K extends RequestKind, A extends ResponseKind>(kind: K, data: Requests[K], answer: A): Promise<Responses[A]>;
}

export interface LinkSink {
  // bytes of the output, in order (a chunk may end inside a character), from
  // the start of a buffer of their own; `parsed` once the terminal has
  // taken them in, with the buffer when it is the link's again (the terminal
  // reads it no more, and it was not transferred away)
  write(bytes: Uint8Array, parsed: (buffer?: ArrayBuffer) => void): void;
  // the output has ended (the shell and what it started are gone)
  exited(): void;
  // something the daemon refused, to be shown with the terminal; null clears it
  problem(text: string | null): void;
}

// Keystrokes sent in one request at most; a paste larger goes in parts.
export const INPUT_PART_BYTES = 64 * 1024;
// After the daemon's "the program has not read its input yet", the next try.
export const INPUT_RETRY_MS = 300;

// The page's socket takes whatever the daemon sends, however far behind
// the screen is (the window's WebKit holds nothing back for its page), so the
// link says what the terminal has parsed: the daemon holds the program up
// while seven megabytes of the terminal's output events are sent and not
// acknowledged, and lets it go on below 6 MiB. Output comes to the screen in hand-offs.
// A screen with nothing left to parse is handed what came at once (an echo
// shows with no wait); while it parses, what comes gathers, and goes on
// as a second hand-off only once it is HANDOFF_BYTES, else when the screen
// has parsed the first. A flood is so written in few large parts: the
// terminal draws once per part it parses, and a drawing costs about what
// parsing 100 to 150 KB does, so a flood handed on in the pieces it came in
// (64 KB, most of them) spent more than half of the page's time drawing; in
// parts of 512 KiB a 10 MB flood still drew 36 frames of about 9 ms on two
// cores (a third of the page's time), and parts of 2 MiB drew fewer. The screen is never handed more than
// the daemon lets wait. Each hand-off's events are acknowledged when it has
// been parsed.
export const HANDOFFS_OUT = 2;
export const HANDOFF_BYTES = 2 * 1024 * 1024;

// The bytes of a standard, padded Base64 text; anything else is refused
// (a Base64Error). The engine's own decoder where it has one (Chromium and
// WebKitGTK both do), else a table.
export class Base64Error extends Error {}

type NativeSetFromBase64 = (t: string, o: { lastChunkHandling: "strict" }) => { read: number; written: number };
const nativeInto = (Uint8Array.prototype as unknown as { setFromBase64?: NativeSetFromBase64 }).setFromBase64;

// The size of what a padded Base64 text decodes to (its length checked).
function decodedSize(text: string): number {
  const n = text.length;
  if (n % 4 !== 0) throw new Base64Error(`Base64 of ${n} characters, not a multiple of 4`);
  const pads = n > 0 && text.charCodeAt(n - 1) === 61 ? (text.charCodeAt(n - 2) === 61 ? 2 : 1) : 0;
  return (n / 4) * 3 - pads;
}

export function fromBase64(text: string): Uint8Array {
  const out = new Uint8Array(decodedSize(text));
  base64Into(text, out, 0);
  return out;
}

export function fromBase64Table(text: string): Uint8Array {
  const out = new Uint8Array(decodedSize(text));
  base64IntoTable(text, out, 0);
  return out;
}

// Decodes `text` into `out` from `at` (which has room for it), with no
// buffer of its own: a flood's events are decoded one after another into the
// part that goes to the screen. Returns the bytes written.
export function base64Into(text: string, out: Uint8Array, at: number): number {
  return nativeInto ? base64IntoNative(nativeInto, text, out, at) : base64IntoTable(text, out, at);
}

function base64IntoNative(native: NativeSetFromBase64, text: string, out: Uint8Array, at: number): number {
  const size = decodedSize(text);
  if (out.length - at < size) throw new RangeError(`no room for ${size} bytes`);
  let done: { read: number; written: number };
  try {
    done = native.call(out.subarray(at, at + size), text, { lastChunkHandling: "strict" });
  } catch (e) {
    throw new Base64Error(e instanceof Error ? e.message : String(e));
  }
  // the engine passes over white space, which padded Base64 has none of
  if (done.read !== text.length || done.written !== size) throw new Base64Error("Base64 with white space in it");
  return size;
}

const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// each character code's value, or -1
const VALUES = (() => {
  const t = new Int8Array(128).fill(-1);
  for (let i = 0; i < ALPHABET.length; i++) t[ALPHABET.charCodeAt(i)] = i;
  return t;
})();

export function base64IntoTable(text: string, out: Uint8Array, at: number): number {
  const size = decodedSize(text);
  if (out.length - at < size) throw new RangeError(`no room for ${size} bytes`);
  const n = text.length;
  const pads = (n / 4) * 3 - size;
  const value = (i: number) => {
    const c = text.charCodeAt(i);
    const v = c < 128 ? VALUES[c]! : -1;
    if (v < 0) throw new Base64Error(`not Base64 at character ${i + 1}: ${JSON.stringify(text[i])}`);
    return v;
  };
  let o = at;
  for (let i = 0; i < n; i += 4) {
    const last = i + 4 === n;
    const a = value(i);
    const b = value(i + 1);
    if (last && pads === 2) {
      if (b & 15) throw new Base64Error("Base64 whose last character has bits past its end");
      out[o] = (a << 2) | (b >> 4);
      break;
    }
    const c = value(i + 2);
    if (last && pads === 1) {
      if (c & 3) throw new Base64Error("Base64 whose last character has bits past its end");
      out[o] = (a << 2) | (b >> 4);
      out[o + 1] = ((b & 15) << 4) | (c >> 2);
      break;
    }
    const d = value(i + 3);
    out[o++] = (a << 2) | (b >> 4);
    out[o++] = ((b & 15) << 4) | (c >> 2);
    out[o++] = ((c & 3) << 6) | d;
  }
  return size;
}

// Output gathered for the screen's next part: the events' Base64 decoded
// into one buffer as they come, taken whole as the start of a buffer of its
// own. A text that is not Base64 leaves what was gathered as it was. A part's
// buffer given back once the screen has parsed it is the room of a later
// part: a flood then goes through the same few buffers, where a buffer new
// to each part (and one more to cut it to size) cost a 10 MB flood about
// 15 ms in allocating and copying alone, and made the engine collect the
// garbage of both threads more often for the memory let go.
export class OutputBuffer {
  private bytes = new Uint8Array(0);
  private filled = 0;
  // the size of the part taken last: a flood's next part is about as large,
  // and is given its room at once
  private lastTaken = 0;
  // a buffer given back, for the next part's room
  private spare: ArrayBuffer | null = null;

  get size(): number {
    return this.filled;
  }

  // Appends the bytes of `text`; returns how many.
  appendBase64(text: string): number {
    const room = (text.length / 4) * 3;
    if (this.bytes.length - this.filled < room) this.grow(this.filled + room);
    const n = base64Into(text, this.bytes, this.filled);
    this.filled += n;
    return n;
  }

  // What was gathered, from the start of a buffer of its own (so that the
  // buffer may be transferred); the next append starts another.
  take(): Uint8Array {
    const taken = this.bytes.subarray(0, this.filled);
    this.lastTaken = this.filled;
    this.bytes = new Uint8Array(0);
    this.filled = 0;
    return taken;
  }

  // A buffer a part was taken on, no longer read by anyone: the room of a
  // later part (one is kept, the larger).
  giveBack(buffer: ArrayBuffer): void {
    if (buffer.byteLength > (this.spare?.byteLength ?? 0)) this.spare = buffer;
  }

  clear(): void {
    this.bytes = new Uint8Array(0);
    this.filled = 0;
    this.spare = null;
  }

  private grow(needed: number): void {
    if (this.bytes.length === 0 && this.spare && this.spare.byteLength >= needed) {
      this.bytes = new Uint8Array(this.spare);
      this.spare = null;
      return;
    }
    const first = this.bytes.length === 0 ? this.lastTaken + (this.lastTaken >> 3) : 0;
    const next = new Uint8Array(Math.max(needed, first, this.bytes.length * 2, 16 * 1024));
    next.set(this.bytes.subarray(0, this.filled));
    this.bytes = next;
  }
}

export function toBase64(bytes: Uint8Array): string {
  const native = (bytes as unknown as { toBase64?: () => string }).toBase64;
  if (native) return native.call(bytes);
  let raw = "";
  for (let i = 0; i < bytes.length; i += 0x8000) raw += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(raw);
}

const encoder = new TextEncoder();

export function concat(parts: readonly Uint8Array[]): Uint8Array {
  let size = 0;
  for (const p of parts) size += p.length;
  const out = new Uint8Array(size);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

// Decides which output events reach the screen: only this terminal's, and
// nothing after the end of its output. (The client applies each event once
// and in the order the daemon numbered them, replays after a reconnect
// included; the events carry no number of their own to check.)
export class OutputFeed {
  private ended = false;

  constructor(readonly terminalId: string) {}

  get exited(): boolean {
    return this.ended;
  }

  // whether the event's output is for the screen
  shows(data: PtyOutputData): boolean {
    return data.terminal_id === this.terminalId && !this.ended;
  }

  output(data: PtyOutputData): Uint8Array | null {
    return this.shows(data) ? fromBase64(data.data) : null;
  }

  // true the first time the end of this terminal's output arrives
  exit(data: PtyExitedData): boolean {
    if (data.terminal_id !== this.terminalId || this.ended) return false;
    this.ended = true;
    return true;
  }
}

export class TerminalLink {
  readonly feed: OutputFeed;
  private stops: (() => void)[] = [];
  // output that waits for the next hand-off, and its number of events
  private readonly gathered = new OutputBuffer();
  private gatheredEvents = 0;
  // hand-offs the screen has not parsed yet
  private handedOut = 0;
  // false once the daemon refused an acknowledgement: it holds nothing for this page
  private acking = true;
  // keystrokes not yet sent, as bytes, in order
  private queued: Uint8Array[] = [];
  private sending = false;
  private closed = false;
  private retry: ReturnType<typeof setTimeout> | null = null;
  private lastSize = "";

  constructor(
    private readonly client: LinkClient,
    readonly terminalId: string,
    private readonly sink: LinkSink,
  ) {
    this.feed = new OutputFeed(terminalId);
  }

  // Follows the terminal's events, then asks for its shell. The subscription
  // comes first: the first output may arrive before the answer; then the
  // first acknowledgement, after which the daemon waits for this page's.
  async open(shell: string, cwd: string, cols: number, rows: number): Promise<void> {
    this.stops.push(
      this.client.on("PtyOutput", (data) => {
        if (!this.feed.shows(data)) return;
        try {
          this.gathered.appendBase64(data.data);
        } catch (e) {
          // nothing of it can be shown; it still counts among the events
          // acknowledged, or the daemon would wait for it for good
          this.sink.problem(`The daemon sent output that could not be read: ${text(e)}`);
        }
        this.gatheredEvents += 1;
        this.handOnWhenDue();
      }),
      this.client.on("PtyExited", (data) => {
        if (this.feed.exit(data)) this.sink.exited();
      }),
      this.client.subscribe([{ channel: "Pty", id: this.terminalId }]),
      () => {
        this.gathered.clear();
        this.gatheredEvents = 0;
      },
    );
    this.acknowledge(0);
    this.lastSize = `${cols}x${rows}`;
    await this.client.requestAs("CreatePtySession", { terminal_id: this.terminalId, shell, cwd, cols, rows }, "PtySessionCreated");
  }

  // Text typed or pasted (UTF-8 on the wire).
  type(text: string): void {
    this.enqueue(encoder.encode(text));
  }

  // Bytes as the terminal reports them (each character one byte).
  typeBinary(text: string): void {
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i) & 0xff;
    this.enqueue(bytes);
  }

  resize(cols: number, rows: number): void {
    const size = `${cols}x${rows}`;
    if (this.closed || size === this.lastSize) return;
    this.lastSize = size;
    this.client
      .requestAs("ResizePty", { terminal_id: this.terminalId, cols, rows }, "Ok")
      .catch((e) => this.sink.problem(`Resize failed: ${text(e)}`));
  }

  // Ends the terminal's session; its last events are not shown any more.
  // Fails (and stays open) when the daemon could not be asked.
  async close(): Promise<void> {
    if (this.closed) return;
    this.closed = true;
    if (this.retry) clearTimeout(this.retry);
    this.queued = [];
    try {
      await this.client.requestAs("ClosePtySession", { terminal_id: this.terminalId }, "PtySessionClosed");
    } catch (e) {
      // still open: it may be closed again
      this.closed = false;
      throw e;
    }
    for (const stop of this.stops) stop();
    this.stops = [];
  }

  // A screen with nothing to parse takes what was gathered now, one that
  // parses takes a second part once it is large.
  private handOnWhenDue(): void {
    if (this.handedOut === 0 || (this.handedOut < HANDOFFS_OUT && this.gathered.size >= HANDOFF_BYTES)) this.handOn();
  }

  // Hands what was gathered to the screen; once parsed, its events are
  // acknowledged and what came meanwhile follows when due.
  private handOn(): void {
    if (!this.gatheredEvents) return;
    const events = this.gatheredEvents;
    this.gatheredEvents = 0;
    if (!this.gathered.size) {
      // events of no bytes: nothing to parse
      this.acknowledge(events);
      return;
    }
    this.handedOut += 1;
    let done = false;
    this.sink.write(this.gathered.take(), (buffer) => {
      if (done) return;
      done = true;
      if (buffer) this.gathered.giveBack(buffer);
      this.handedOut -= 1;
      this.acknowledge(events);
      this.handOnWhenDue();
    });
  }

  private acknowledge(count: number): void {
    if (!this.acking || this.closed) return;
    this.client.requestAs("AckPtyOutput", { terminal_id: this.terminalId, count }, "Ok").catch((e) => {
      // a daemon that takes no acknowledgement holds nothing for them; a
      // lost connection holds nothing either, and the next one starts anew
      if (e instanceof DaemonError) this.acking = false;
    });
  }

  private enqueue(bytes: Uint8Array): void {
    if (this.closed || bytes.length === 0) return;
    this.queued.push(bytes);
    void this.pump();
  }

  // One PtyInput at a time, so that the daemon gets the keystrokes in the
  // order typed; what was typed meanwhile goes together in the next one.
  private async pump(): Promise<void> {
    if (this.sending || this.retry) return;
    this.sending = true;
    try {
      while (!this.closed && this.queued.length) {
        const part = this.takePart();
        try {
          await this.client.requestAs("PtyInput", { terminal_id: this.terminalId, data: toBase64(part) }, "Ok");
          this.sink.problem(null);
        } catch (e) {
          if (e instanceof DaemonError && e.code === 503 && !this.closed) {
            // the program has not read what came before: keep it, try again
            this.queued.unshift(part);
            this.sink.problem(`Waiting for the program to read its input: ${e.message}`);
            this.retry = setTimeout(() => {
              this.retry = null;
              void this.pump();
            }, INPUT_RETRY_MS);
            return;
          }
          this.sink.problem(`Input not sent: ${text(e)}`);
        }
      }
    } finally {
      this.sending = false;
    }
  }

  private takePart(): Uint8Array {
    let size = 0;
    let count = 0;
    while (count < this.queued.length && size + this.queued[count]!.length <= INPUT_PART_BYTES) {
      size += this.queued[count]!.length;
      count += 1;
    }
    if (count === 0) {
      // one piece larger than a part: its first part now, the rest stays first in line
      const head = this.queued[0]!;
      this.queued[0] = head.subarray(INPUT_PART_BYTES);
      return head.subarray(0, INPUT_PART_BYTES);
    }
    const pieces = this.queued.splice(0, count);
    return pieces.length === 1 ? pieces[0]! : concat(pieces);
  }
}

function text(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}
