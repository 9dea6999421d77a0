// @vitest-environment jsdom
// The data hook with the window's own client, signed in to a stand-in of
// the daemon's WebSocket server on 127.0.0.1 that holds each request until
// the test answers it: a late answer is dropped, an event reloads, the
// daemon's error text is said, and an unmounted screen lets go of its
// channel and its events.
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterAll, beforeAll, beforeEach, describe, expect, test } from "vitest";
import { WebSocketServer, type WebSocket } from "ws";
import { daemon } from "../../daemon";
import { useDaemonData } from "./useDaemonData";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

interface Asked {
  id: string;
  kind: string;
  data: { session_id?: string; channels?: unknown[] };
  ws: WebSocket;
}

// Answers what the client asks of the connection itself; every other
// request waits in `asked` for the test.
class StandIn {
  readonly server = new WebSocketServer({ host: "127.0.0.1", port: 0 });
  readonly frames: Asked[] = [];
  readonly asked: Asked[] = [];
  private waiters: (() => void)[] = [];

  constructor() {
    this.server.on("connection", (ws) => {
      ws.on("message", (raw) => {
        const m = JSON.parse(String(raw));
        const a: Asked = { id: m.id, kind: m.payload.kind, data: m.payload.data ?? {}, ws };
        this.frames.push(a);
        const own: Record<string, [string, object]> = {
          Authenticate: ["Authenticated", { node_id: "local", scopes: ["*"] }],
          Subscribe: ["Ok", { message: "Subscribed" }],
          Unsubscribe: ["Ok", { message: "Unsubscribed" }],
          ResumeEvents: ["Ok", { message: "Replayed up to seq=1" }],
          Ping: ["Pong", { timestamp: 1 }],
        };
        const reply = own[a.kind];
        if (reply) this.answer(a, reply[0], reply[1]);
        else this.asked.push(a);
        this.waiters.splice(0).forEach((w) => w());
      });
    });
  }

  get address(): string {
    const where = this.server.address();
    return `ws://127.0.0.1:${typeof where === "object" && where ? where.port : 0}`;
  }

  answer(a: Asked, kind: string, data: object): void {
    a.ws.send(JSON.stringify({ id: a.id, payload: { type: "Response", kind, data } }));
  }

  publish(kind: string, data: object): void {
    for (const ws of this.server.clients) ws.send(JSON.stringify({ id: crypto.randomUUID(), payload: { type: "Event", kind, data } }));
  }

  // resolves once `n` requests wait for an answer
  async waitAsked(n: number): Promise<Asked> {
    while (this.asked.length < n) await new Promise<void>((r) => this.waiters.push(r));
    return this.asked[n - 1]!;
  }

  async waitFrame(pred: (a: Asked) => boolean): Promise<Asked> {
    for (;;) {
      const found = this.frames.find(pred);
      if (found) return found;
      await new Promise<void>((r) => this.waiters.push(r));
    }
  }
}

const standIn = new StandIn();
let box: HTMLDivElement;
let root: Root;

beforeAll(async () => {
  if (!standIn.server.address()) await new Promise<void>((r) => standIn.server.once("listening", r));
  window.__corvanta = {
    invoke: async (cmd) => {
      if (cmd !== "start_local_daemon") throw new Error(`${cmd} is not available on this stand-in`);
      return { address: standIn.address, token: "tok" };
    },
    listen: () => () => {},
  };
  daemon.start();
  await new Promise<void>((resolve) => {
    const off = daemon.onState((s) => s === "signed-in" && (off(), resolve()));
    if (daemon.state === "signed-in") resolve();
  });
});

afterAll(async () => {
  daemon.stop();
  delete window.__corvanta;
  await new Promise((r) => standIn.server.close(r));
});

beforeEach(() => {
  standIn.asked.length = 0;
  standIn.frames.length = 0;
  box = document.createElement("div");
  document.body.append(box);
  root = createRoot(box);
  return () => {
    act(() => root.unmount());
    box.remove();
  };
});

// The checkpoints of one session, reloaded when one is made.
function Checkpoints({ sessionId }: { sessionId: string }) {
  const list = useDaemonData(
    { kind: "ListCheckpoints", data: { session_id: sessionId }, answer: "CheckpointList" },
    {
      reloadOn: ["CheckpointCreated"],
      reloadIf: (e) => e.data.session_id === sessionId,
      channels: [{ channel: "Checkpoints", id: sessionId }],
    },
  );
  return createElement(
    "output",
    {},
    list.loading ? "loading" : list.error ? `error: ${list.error}` : (list.data?.checkpoints.map((c) => c.id).join(",") ?? "none"),
  );
}

const shown = () => box.querySelector("output")?.textContent;
const checkpoints = (...ids: string[]) => ({
  checkpoints: ids.map((id) => ({
    id,
    session_id: "s",
    timestamp: "2026-01-01T00:00:00Z",
    agent_id: "a",
    description: id,
    files_changed: [],
    git_commit_hash: null,
  })),
});

async function show(sessionId: string) {
  await act(async () => root.render(createElement(Checkpoints, { sessionId })));
}

// Until the stand-in's frames sent so far have reached the hook: the
// client reads one socket in order, so a Ping's answer comes after them.
async function settled() {
  await act(async () => void (await daemon.requestAs("Ping", undefined, "Pong")));
}

describe("useDaemonData", () => {
  test("an answer to a request the screen no longer shows is dropped", async () => {
    await show("a");
    const first = await standIn.waitAsked(1);
    expect(first.data.session_id).toBe("a");
    expect(shown()).toBe("loading");
    await show("b");
    const second = await standIn.waitAsked(2);
    expect(second.data.session_id).toBe("b");
    standIn.answer(second, "CheckpointList", checkpoints("b1"));
    await settled();
    expect(shown()).toBe("b1");
    standIn.answer(first, "CheckpointList", checkpoints("a1"));
    await settled();
    expect(shown()).toBe("b1");
  });

  test("an event about the answer asks again, on the channel it holds", async () => {
    await show("s");
    standIn.answer(await standIn.waitAsked(1), "CheckpointList", checkpoints("c1"));
    await settled();
    expect(shown()).toBe("c1");
    const subscribed = await standIn.waitFrame((f) => f.kind === "Subscribe" && JSON.stringify(f.data.channels).includes('"s"'));
    expect(subscribed.data.channels).toEqual([{ channel: "Checkpoints", id: "s" }]);
    // another session's checkpoint is not about this list
    standIn.publish("CheckpointCreated", { session_id: "other", checkpoint_id: "x" });
    await settled();
    expect(standIn.asked).toHaveLength(1);
    const again = await act(async () => {
      standIn.publish("CheckpointCreated", { session_id: "s", checkpoint_id: "c2" });
      return standIn.waitAsked(2);
    });
    expect(again.data.session_id).toBe("s");
    standIn.answer(again, "CheckpointList", checkpoints("c1", "c2"));
    await settled();
    expect(shown()).toBe("c1,c2");
  });

  test("the daemon's error text is said, and the next answer clears it", async () => {
    await show("gone");
    standIn.answer(await standIn.waitAsked(1), "Error", { code: 404, message: "Session not found: gone", recoverable: true });
    await settled();
    expect(shown()).toBe("error: Session not found: gone");
    const again = await act(async () => {
      standIn.publish("CheckpointCreated", { session_id: "gone", checkpoint_id: "c" });
      return standIn.waitAsked(2);
    });
    standIn.answer(again, "CheckpointList", checkpoints());
    await settled();
    expect(shown()).toBe("");
  });

  test("the first ask draws the screen once, and its answer once more", async () => {
    const drawn: string[] = [];
    function Counted() {
      const list = useDaemonData({ kind: "ListCheckpoints", data: { session_id: "once" }, answer: "CheckpointList" });
      const said = list.loading ? "loading" : (list.data?.checkpoints.map((c) => c.id).join(",") ?? "none");
      drawn.push(said);
      return createElement("output", {}, said);
    }
    await act(async () => root.render(createElement(Counted)));
    const asked = await standIn.waitAsked(1);
    await settled();
    standIn.answer(asked, "CheckpointList", checkpoints("o1"));
    await settled();
    expect(shown()).toBe("o1");
    expect(drawn).toEqual(["loading", "o1"]);
  });

  test("an unmounted screen drops its answer and lets go of its channel and events", async () => {
    await show("u");
    const pending = await standIn.waitAsked(1);
    await standIn.waitFrame((f) => f.kind === "Subscribe" && JSON.stringify(f.data.channels).includes('"u"'));
    act(() => root.unmount());
    const left = await standIn.waitFrame((f) => f.kind === "Unsubscribe" && JSON.stringify(f.data.channels).includes('"u"'));
    expect(left.data.channels).toEqual([{ channel: "Checkpoints", id: "u" }]);
    standIn.answer(pending, "CheckpointList", checkpoints("late"));
    standIn.publish("CheckpointCreated", { session_id: "u", checkpoint_id: "c" });
    await settled();
    expect(standIn.asked).toHaveLength(1);
    expect(box.textContent).toBe("");
    root = createRoot(box);
  });
});
