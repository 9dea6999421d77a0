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
  open(shell: string, cwd: string, cols: number, rows: number): Promise<void>;
  type(text: string): void;
  typeBinary(text: string): void;
  resize(cols: number, rows: number): void;
  close(): Promise<void>;
}

interface Waiting {
  resolve: () => void;
  reject: (e: Error) => void;
}

// The one worker of the window's terminals, made with the first of them.
class StreamWorker {
  private readonly sinks = new Map<string, LinkSink>();
  private readonly opening = new Map<string, Waiting>();
  private readonly closing = new Map<string, Waiting>();

  constructor(private readonly worker: Worker) {
    worker.onmessage = (e: MessageEvent<FromWorker>) => this.take(e.data);
    // a worker that could not start: every terminal waiting on it says so
    worker.onerror = (e) => {
      const why = new Error(`The terminal's stream did not start: ${e.message || "its worker failed"}`);
      for (const w of [...this.opening.values(), ...this.closing.values()]) w.reject(why);
      this.opening.clear();
      this.closing.clear();
    };
  }

  send(m: ToWorker): void {
    this.worker.postMessage(m);
  }

  stream(id: string, sink: LinkSink): TerminalStream {
    this.sinks.set(id, sink);
    return {
      open: (shell, cwd, cols, rows) =>
        new Promise((resolve, reject) => {
          this.opening.set(id, { resolve, reject });
          this.send({ op: "open", id, shell, cwd, cols, rows });
        }),
      type: (text) => this.send({ op: "type", id, text, binary: false }),
      typeBinary: (text) => this.send({ op: "type", id, text, binary: true }),
      resize: (cols, rows) => this.send({ op: "resize", id, cols, rows }),
      close: () =>
        new Promise((resolve, reject) => {
          this.closing.set(id, {
            resolve: () => {
              this.sinks.delete(id);
              resolve();
            },
            reject,
          });
          this.send({ op: "close", id });
        }),
    };
  }

  private take(m: FromWorker): void {
    switch (m.op) {
      case "locate":
        locateDaemon().then(
          (location) => this.send({ op: "located", ask: m.ask, location, error: null }),
          (e) => this.send({ op: "located", ask: m.ask, location: null, error: e instanceof Error ? e.message : String(e) }),
        );
        return;
      case "output":
        this.sinks.get(m.id)?.write(m.bytes, () => this.send({ op: "parsed", id: m.id, hand: m.hand }));
        return;
      case "exited":
        this.sinks.get(m.id)?.exited();
        return;
      case "problem":
        this.sinks.get(m.id)?.problem(m.text);
        return;
      case "opened":
      case "open-failed": {
        const w = this.opening.get(m.id);
        this.opening.delete(m.id);
        if (m.op === "opened") w?.resolve();
        else w?.reject(new Error(m.text));
        return;
      }
      case "closed":
      case "close-failed": {
        const w = this.closing.get(m.id);
        this.closing.delete(m.id);
        if (m.op === "closed") w?.resolve();
        else w?.reject(new Error(m.text));
        return;
      }
    }
  }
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
  return streamWorker()?.stream(id, sink) ?? new TerminalLink(daemon, id, sink);
}
