// @vitest-environment jsdom
// The data hook with the window's own client, signed in to a stand-in of
// the daemon's WebSocket server on 127.0.0.1 that holds each request until
// the test answers it: a late answer is dropped, an event reloads, the
// daemon's error text is said, and an unmounted screen lets go of its
// channel and its events.
import { act, createElement } from "react";
import { createRoot } from "react-dom/client";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { StandIn, drawEachTest, readSoFar, signInTo } from "../../daemon/standIn";
import { useDaemonData } from "./useDaemonData";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const standIn = new StandIn();
const area = drawEachTest(standIn);

let signOut: () => Promise<void>;
beforeAll(async () => {
  signOut = await signInTo(standIn);
});

afterAll(() => signOut());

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

const shown = () => area.box.querySelector("output")?.textContent;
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
  await act(async () => area.root.render(createElement(Checkpoints, { sessionId })));
}

async function settled() {
  await act(() => readSoFar());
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
    await act(async () => area.root.render(createElement(Counted)));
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
    act(() => area.root.unmount());
    const left = await standIn.waitFrame((f) => f.kind === "Unsubscribe" && JSON.stringify(f.data.channels).includes('"u"'));
    expect(left.data.channels).toEqual([{ channel: "Checkpoints", id: "u" }]);
    standIn.answer(pending, "CheckpointList", checkpoints("late"));
    standIn.publish("CheckpointCreated", { session_id: "u", checkpoint_id: "c" });
    await settled();
    expect(standIn.asked).toHaveLength(1);
    expect(area.box.textContent).toBe("");
    area.root = createRoot(area.box);
  });
});
