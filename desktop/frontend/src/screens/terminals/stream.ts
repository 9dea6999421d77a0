// A terminal's stream as the page sees it: the same calls as a TerminalLink
// (open, type, resize, close), with the link itself in the terminals'
// worker (stream_worker.ts), so that receiving the daemon's frames, reading
// their JSON and Base64 and acknowledging happen off the page's thread,
// which is left to parsing and drawing. Where no worker can be made, the
// link runs in the page on the window's client.
import { daemon, locateDaemon } from "../../daemon";
import { TerminalLink, type LinkSink } from "./link";
import type { FromWorker, ToWorker } from "./stream_messages";

export interface TerminalStream {
  // where its traffic runs now: the terminals' worker, or the page
  readonly where: "worker" | "page";
  open(shell: string, cwd: string, cols: number, rows: number): Promise<void>;
  type(text: string): void;
  typeBinary(text: string): void;
  resize(cols: number, rows: number): void;
  close(): Promise<void>;
}

interface Opening {
  args: [shell: string, cwd: string, cols: number, rows: number];
  resolve: () => void;
  reject: (e: Error) => void;
}

// One terminal's stream through the worker; if the worker could not start
// at all, through a link in the page instead.
class WorkerStream implements TerminalStream {
  inPage: TerminalLink | null = null;
  opening: Opening | null = null;
  closing: { resolve: () => void; reject: (e: Error) => void } | null = null;
  // the running worker failed: the terminal has nothing more to say
  dead = false;

  constructor(
    private readonly owner: StreamWorker,
    readonly id: string,
    readonly sink: LinkSink,
  ) {}

  get where(): "worker" | "page" {
    return this.inPage ? "page" : "worker";
  }

  open(shell: string, cwd: string, cols: number, rows: number): Promise<void> {
    if (this.inPage) return this.inPage.open(shell, cwd, cols, rows);
    return new Promise((resolve, reject) => {
      this.opening = { args: [shell, cwd, cols, rows], resolve, reject };
      this.owner.send({ op: "open", id: this.id, shell, cwd, cols, rows });
    });
  }
  type(text: string): void {
    if (this.inPage) this.inPage.type(text);
    else this.owner.send({ op: "type", id: this.id, text, binary: false });
  }
  typeBinary(text: string): void {
    if (this.inPage) this.inPage.typeBinary(text);
    else this.owner.send({ op: "type", id: this.id, text, binary: true });
  }
  resize(cols: number, rows: number): void {
    if (this.inPage) this.inPage.resize(cols, rows);
    else this.owner.send({ op: "resize", id: this.id, cols, rows });
  }
  close(): Promise<void> {
    if (this.inPage) return this.inPage.close();
    if (this.dead) return Promise.resolve();
    return new Promise((resolve, reject) => {
      this.closing = { resolve, reject };
      this.owner.send({ op: "close", id: this.id });
    });
  }

  // The worker never started: from now on the page's own link.
  moveIntoPage(): void {
    this.inPage = new TerminalLink(daemon, this.id, this.sink);
    const opening = this.opening;
    this.opening = null;
    if (opening) this.inPage.open(...opening.args).then(opening.resolve, opening.reject);
    this.closing?.resolve();
    this.closing = null;
  }
}

// The one worker of the window's terminals, made with the first of them.
class StreamWorker {
  private readonly streams = new Map<string, WorkerStream>();
  // whether the worker has said anything: one that has, runs
  private started = false;
  broken = false;

  constructor(private readonly worker: Worker) {
    worker.onmessage = (e: MessageEvent<FromWorker>) => {
      this.started = true;
      this.take(e.data);
    };
    worker.onerror = (e) => {
      if (this.started) {
        // a fault of the running worker: what waits on it fails, with why
        const why = new Error(`The terminal's stream failed: ${e.message || "its worker stopped"}`);
        // and every terminal it carried says so; new ones run in the page
        this.broken = true;
        for (const s of this.streams.values()) {
          s.opening?.reject(why);
          s.closing?.resolve();
          s.opening = s.closing = null;
          if (!s.inPage && !s.dead) {
            s.dead = true;
            s.sink.problem(why.message);
          }
        }
        return;
      }
      // a worker that could not start (its script refused or missing): the
      // terminals run in the page, as they would without workers
      e.preventDefault();
      this.broken = true;
      worker.terminate();
      for (const s of this.streams.values()) s.moveIntoPage();
    };
  }

  send(m: ToWorker, transfer: Transferable[] = []): void {
    this.worker.postMessage(m, transfer);
  }

  stream(id: string, sink: LinkSink): TerminalStream {
    const s = new WorkerStream(this, id, sink);
    this.streams.set(id, s);
    return s;
  }

  private take(m: FromWorker): void {
    if (m.op === "locate") {
      locateDaemon().then(
        (location) => this.send({ op: "located", ask: m.ask, location, error: null }),
        (e) => this.send({ op: "located", ask: m.ask, location: null, error: e instanceof Error ? e.message : String(e) }),
      );
      return;
    }
    const s = this.streams.get(m.id);
    if (!s) return;
    switch (m.op) {
      case "output":
        s.sink.write(m.bytes, () =>
          // their buffer goes back to be filled again, once the terminal has
          // let go of it: it still reads their length right after saying so
          queueMicrotask(() => {
            const buffer = m.bytes.buffer as ArrayBuffer;
            this.send({ op: "parsed", id: m.id, hand: m.hand, buffer }, [buffer]);
          }),
        );
        return;
      case "exited":
        s.sink.exited();
        return;
      case "problem":
        s.sink.problem(m.text);
        return;
      case "opened":
      case "open-failed": {
        const w = s.opening;
        s.opening = null;
        if (m.op === "opened") w?.resolve();
        else w?.reject(new Error(m.text));
        return;
      }
      case "closed":
      case "close-failed": {
        const w = s.closing;
        s.closing = null;
        if (m.op === "closed") {
          this.streams.delete(m.id);
          w?.resolve();
        } else w?.reject(new Error(m.text));
        return;
      }
    }
  }
}

// The link in the page, where no worker runs.
class PageStream extends TerminalLink implements TerminalStream {
  readonly where = "page";
}

let shared: StreamWorker | null | undefined;

function streamWorker(): StreamWorker | null {
  if (shared !== undefined) return shared;
  try {
    shared = new StreamWorker(new Worker(new URL("./stream_worker.ts", import.meta.url), { type: "module", name: "terminals" }));
  } catch {
    shared = null;
  }
  return shared;
}

export function terminalStream(id: string, sink: LinkSink): TerminalStream {
  const worker = streamWorker();
  return worker && !worker.broken ? worker.stream(id, sink) : new PageStream(daemon, id, sink);
}
