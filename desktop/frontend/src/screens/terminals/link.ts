// One terminal's traffic with the daemon, apart from its drawing: the
// output events of its id turned into bytes for the screen (each event once,
// also when the subscription's replay brings it again), what the screen has
// taken in acknowledged as AckPtyOutput, the keystrokes sent in order as
// PtyInput, the size as ResizePty, and the end of its output.
//
//   const link = new TerminalLink(daemon, id, { write: (b) => term.write(b), exited: () => ..., problem: ... });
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
  // bytes of the output, in order; a chunk may end inside a character
  write(bytes: Uint8Array): void;
  // the output has ended (the shell and what it started are gone)
  exited(): void;
  // something the daemon refused, to be shown with the terminal; null clears it
  problem(text: string | null): void;
}

// Keystrokes sent in one request at most; a paste larger goes in parts.
export const INPUT_PART_BYTES = 64 * 1024;
// After the daemon's "the program has not read its input yet", the next try.
export const INPUT_RETRY_MS = 300;

// The page's socket may take whatever the daemon sends, however far behind
// the screen is (the window's WebKit holds nothing back for its page), so the
// screen says what it has taken in: the daemon holds the program up while a quarter of
// a megabyte of the terminal's output is sent and not acknowledged, and lets
// it go on below 64 KiB. Output is acknowledged at most ACK_EVERY events at a
// time (fewer than 64 KiB of them) or ACK_MS after it came, and not at all
// while the screen has more than SCREEN_BEHIND_BYTES to draw.
export const ACK_EVERY = 8;
export const ACK_MS = 10;
export const SCREEN_BEHIND_BYTES = 4 * 1024 * 1024;

// The bytes of a standard, padded Base64 text.
export function fromBase64(text: string): Uint8Array {
  const native = (Uint8Array as unknown as { fromBase64?: (t: string) => Uint8Array }).fromBase64;
  if (native) return native(text);
  const raw = atob(text);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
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

// Output held back at most before it is written, and for how long. A flood
// arrives at a few hundred kilobytes per BATCH_MS: each write of it makes
// xterm.js parse and draw once, so a larger bound draws 10 MB in fewer,
// larger steps (a quarter of the bound cost the flood a tenth more).
export const BATCH_BYTES = 1024 * 1024;
export const BATCH_MS = 32;

// Hands a terminal's output to its screen: output after a quiet spell (an
// echoed keystroke) is written at once; output that follows soon after is
// gathered and written every BATCH_MS (two frames): each write makes
// xterm.js draw its rows and move its scroll bar again, which costs more
// in a flood than parsing the bytes. A large backlog is handed over at once,
// so that nothing piles up here.
//
// It counts what the screen has yet to draw: what waits here and what was
// written and not yet taken in (`write` calls `parsed` then), and tells
// `behind` when that passes SCREEN_BEHIND_BYTES and when it is back within.
export class WriteBatcher {
  private pending: Uint8Array[] = [];
  private pendingBytes = 0;
  private writtenBytes = 0;
  private isBehind = false;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private lastWrite = -Infinity;

  constructor(
    private readonly write: (bytes: Uint8Array, parsed: () => void) => void,
    private readonly behind: (on: boolean) => void = () => {},
    private readonly now: () => number = () => performance.now(),
  ) {}

  // Bytes the screen has been given and has yet to take in.
  get backlog(): number {
    return this.pendingBytes + this.writtenBytes;
  }

  push(bytes: Uint8Array): void {
    if (this.timer === null && this.now() - this.lastWrite >= BATCH_MS) {
      this.lastWrite = this.now();
      this.hand(bytes);
      return;
    }
    this.pending.push(bytes);
    this.pendingBytes += bytes.length;
    if (this.pendingBytes >= BATCH_BYTES) this.flush();
    else if (this.timer === null) this.timer = setTimeout(() => this.flush(), BATCH_MS);
    this.measure();
  }

  // Writes what waits now.
  flush(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    if (!this.pending.length) return;
    this.lastWrite = this.now();
    const parts = this.pending;
    this.pending = [];
    this.pendingBytes = 0;
    this.hand(parts.length === 1 ? parts[0]! : concat(parts));
  }

  // Drops what waits: the screen is gone.
  dispose(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.pending = [];
    this.pendingBytes = 0;
  }

  private hand(bytes: Uint8Array): void {
    this.writtenBytes += bytes.length;
    this.write(bytes, () => {
      this.writtenBytes -= bytes.length;
      this.measure();
    });
    this.measure();
  }

  private measure(): void {
    const behind = this.backlog > SCREEN_BEHIND_BYTES;
    if (behind === this.isBehind) return;
    this.isBehind = behind;
    this.behind(behind);
  }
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

  output(data: PtyOutputData): Uint8Array | null {
    if (data.terminal_id !== this.terminalId || this.ended) return null;
    return fromBase64(data.data);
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
  // output events handed to the screen and not yet acknowledged
  private unacked = 0;
  private screenBehind = false;
  // false once the daemon refused an acknowledgement: it holds nothing for this page
  private acking = true;
  private ackTimer: ReturnType<typeof setTimeout> | null = null;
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
        const bytes = this.feed.output(data);
        if (!bytes) return;
        if (bytes.length) this.sink.write(bytes);
        this.unacked += 1;
        this.acknowledgeSoon();
      }),
      this.client.on("PtyExited", (data) => {
        if (this.feed.exit(data)) this.sink.exited();
      }),
      this.client.subscribe([{ channel: "Pty", id: this.terminalId }]),
      () => {
        if (this.ackTimer) clearTimeout(this.ackTimer);
        this.ackTimer = null;
      },
    );
    this.acknowledge();
    this.lastSize = `${cols}x${rows}`;
    await this.client.requestAs("CreatePtySession", { terminal_id: this.terminalId, shell, cwd, cols, rows }, "PtySessionCreated");
  }

  // The screen has more than SCREEN_BEHIND_BYTES to draw (or no longer):
  // nothing is acknowledged meanwhile, so the program waits for it.
  behind(on: boolean): void {
    this.screenBehind = on;
    if (!on && this.unacked) this.acknowledge();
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

  private acknowledgeSoon(): void {
    if (!this.acking || this.screenBehind) return;
    if (this.unacked >= ACK_EVERY) this.acknowledge();
    else if (this.ackTimer === null) this.ackTimer = setTimeout(() => this.acknowledge(), ACK_MS);
  }

  // What came since the last acknowledgement (none, the first time).
  private acknowledge(): void {
    if (this.ackTimer) clearTimeout(this.ackTimer);
    this.ackTimer = null;
    if (!this.acking || this.closed) return;
    const count = this.unacked;
    this.unacked = 0;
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
