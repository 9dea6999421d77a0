// The page's side of the socket worker: what the worker says reaches the
// right socket in order, and a worker that cannot start leaves the page
// with plain sockets. (The worker itself runs under every browser test.)
import { describe, expect, it } from "vitest";
import type { SocketLike } from "./client";
import { SocketWorker, type FromSocketWorker, type ToSocketWorker } from "./worker_socket";

// A worker as the page sees one: what the page posts, and a way to answer.
class FakeWorker {
  posted: ToSocketWorker[] = [];
  onmessage: ((e: MessageEvent<FromSocketWorker>) => void) | null = null;
  onerror: (() => void) | null = null;
  terminated = false;
  postMessage(m: ToSocketWorker) {
    this.posted.push(m);
  }
  terminate() {
    this.terminated = true;
  }
  say(m: FromSocketWorker) {
    this.onmessage?.({ data: m } as MessageEvent<FromSocketWorker>);
  }
}

function record(socket: SocketLike): string[] {
  const seen: string[] = [];
  socket.onopen = () => seen.push("open");
  socket.onmessage = (m) => seen.push(String(m.data));
  socket.onclose = () => seen.push("close");
  return seen;
}

describe("SocketWorker", () => {
  it("hands each socket its own messages in order, and nothing after its close", () => {
    const worker = new FakeWorker();
    const sockets = new SocketWorker(() => worker as unknown as Worker);
    const a = sockets.open("ws://127.0.0.1:1");
    const b = sockets.open("ws://127.0.0.1:2");
    const seenA = record(a);
    const seenB = record(b);
    expect(worker.posted).toEqual([
      { op: "open", id: 1, url: "ws://127.0.0.1:1" },
      { op: "open", id: 2, url: "ws://127.0.0.1:2" },
    ]);
    expect(() => a.send("early")).toThrow("not open");

    worker.say({ op: "open", id: 1 });
    worker.say({ op: "open", id: 2 });
    a.send("hello");
    expect(worker.posted.at(-1)).toEqual({ op: "send", id: 1, text: "hello" });
    worker.say({ op: "messages", id: 1, texts: ["a1", "a2"] });
    worker.say({ op: "messages", id: 2, texts: ["b1"] });
    worker.say({ op: "close", id: 1 });
    worker.say({ op: "messages", id: 1, texts: ["late"] });
    expect(seenA).toEqual(["open", "a1", "a2", "close"]);
    expect(seenB).toEqual(["open", "b1"]);
    expect(a.readyState).toBe(3);
  });

  it("stops a batch at the socket's close by its own handler", () => {
    const worker = new FakeWorker();
    const sockets = new SocketWorker(() => worker as unknown as Worker);
    const socket = sockets.open("ws://127.0.0.1:1");
    const seen = record(socket);
    socket.onmessage = (m) => {
      seen.push(String(m.data));
      if (m.data === "stop") socket.close();
    };
    worker.say({ op: "open", id: 1 });
    worker.say({ op: "messages", id: 1, texts: ["one", "stop", "never"] });
    expect(seen).toEqual(["open", "one", "stop"]);
    expect(worker.posted.at(-1)).toEqual({ op: "close", id: 1 });
  });

  it("falls back to plain sockets once the worker fails, and ends the sockets it held", () => {
    const worker = new FakeWorker();
    const plain: string[] = [];
    const plainSocket = { readyState: 0 } as SocketLike;
    const sockets = new SocketWorker(
      () => worker as unknown as Worker,
      (url) => {
        plain.push(url);
        return plainSocket;
      },
    );
    const held = sockets.open("ws://127.0.0.1:1");
    const seen = record(held);
    worker.onerror?.();
    expect(seen).toEqual(["close"]);
    expect(worker.terminated).toBe(true);
    expect(sockets.open("ws://127.0.0.1:2")).toBe(plainSocket);
    expect(plain).toEqual(["ws://127.0.0.1:2"]);

    const refused = new SocketWorker(
      () => {
        throw new Error("no workers here");
      },
      (url) => {
        plain.push(url);
        return plainSocket;
      },
    );
    expect(refused.open("ws://127.0.0.1:3")).toBe(plainSocket);
  });
});
