// The terminals' worker: their output stream off the page's thread. It holds
// a connection of its own to the daemon (the daemon client's, located as the
// page's client is), follows each terminal through a TerminalLink on it,
// decodes the output events there and hands the bytes to the page by
// transfer; the page says when its terminal has parsed them, and only then
// are they acknowledged, on this connection (the one they came on).
import { DaemonClient } from "../../daemon/client";
import { TerminalLink } from "./link";
import type { FromWorker, ToWorker } from "./stream_messages";

interface WorkerScope {
  onmessage: ((e: MessageEvent<ToWorker>) => void) | null;
  postMessage(message: FromWorker, transfer?: Transferable[]): void;
}
const scope = self as unknown as WorkerScope;
const post = (message: FromWorker, transfer: Transferable[] = []) => scope.postMessage(message, transfer);

let nextAsk = 1;
const asked = new Map<number, { resolve: (l: { address: string; token: string }) => void; reject: (e: Error) => void }>();

// Each frame is read by JSON.parse: a reader by hand of the output events'
// one shape took four times as long for a flood's events, in Chromium and in
// WebKitGTK alike.
const client = new DaemonClient({
  locate: () =>
    new Promise((resolve, reject) => {
      const ask = nextAsk++;
      asked.set(ask, { resolve, reject });
      post({ op: "locate", ask });
    }),
});

type Parsed = (buffer?: ArrayBuffer) => void;
// per terminal: its link, and the parsed callbacks of what it handed out
const terminals = new Map<string, { link: TerminalLink; handed: Map<number, Parsed>; next: number }>();

function terminal(id: string) {
  let t = terminals.get(id);
  if (t) return t;
  const handed = new Map<number, Parsed>();
  const state = { handed, next: 1, link: null as unknown as TerminalLink };
  state.link = new TerminalLink(client, id, {
    write: (bytes, parsed) => {
      const hand = state.next++;
      handed.set(hand, parsed);
      // the buffer goes with them (and comes back once they are parsed); a
      // view of a buffer from elsewhere goes as a copy of its own
      const own = bytes.byteOffset === 0 ? bytes : bytes.slice();
      post({ op: "output", id, hand, bytes: own }, [own.buffer]);
    },
    exited: () => post({ op: "exited", id }),
    problem: (text) => post({ op: "problem", id, text }),
  });
  t = state;
  terminals.set(id, t);
  return t;
}

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

scope.onmessage = ({ data: m }) => {
  switch (m.op) {
    case "located": {
      const waiting = asked.get(m.ask);
      asked.delete(m.ask);
      if (m.location) waiting?.resolve(m.location);
      else waiting?.reject(new Error(m.error ?? "the daemon was not found"));
      return;
    }
    case "open":
      client.start();
      terminal(m.id)
        .link.open(m.shell, m.cwd, m.cols, m.rows)
        .then(
          () => post({ op: "opened", id: m.id }),
          (e) => post({ op: "open-failed", id: m.id, text: message(e) }),
        );
      return;
    case "type":
      if (m.binary) terminals.get(m.id)?.link.typeBinary(m.text);
      else terminals.get(m.id)?.link.type(m.text);
      return;
    case "resize":
      terminals.get(m.id)?.link.resize(m.cols, m.rows);
      return;
    case "parsed": {
      const t = terminals.get(m.id);
      const parsed = t?.handed.get(m.hand);
      t?.handed.delete(m.hand);
      parsed?.(m.buffer ?? undefined);
      return;
    }
    case "close": {
      const t = terminals.get(m.id);
      if (!t) return post({ op: "closed", id: m.id });
      t.link.close().then(
        () => {
          terminals.delete(m.id);
          post({ op: "closed", id: m.id });
        },
        (e) => post({ op: "close-failed", id: m.id, text: message(e) }),
      );
      return;
    }
  }
};
