// @vitest-environment jsdom
// Where the daemon is, asked early: the window's start asks before the
// rest of its code runs, the client's first connection takes that answer
// instead of asking again, and every later connection asks afresh; an
// early ask that failed is the taker's failure, and the next one asks again.
import { afterEach, beforeEach, expect, test, vi } from "vitest";

let asked: string[] = [];
let answers: (() => Promise<unknown>)[] = [];

beforeEach(() => {
  asked = [];
  answers = [];
  vi.resetModules();
  window.__corvanta = {
    invoke: (cmd) => {
      asked.push(cmd);
      return answers.shift()?.() ?? Promise.reject(new Error("no answer left"));
    },
    listen: () => () => {},
  };
});
afterEach(() => {
  delete window.__corvanta;
});

const at = (port: number) => () => Promise.resolve({ address: `ws://127.0.0.1:${port}`, token: "tok" });

test.each([
  ["asked early, taken by the first locate", true, ["start_local_daemon", "start_local_daemon"]],
  ["not asked early, each locate asks", false, ["start_local_daemon", "start_local_daemon"]],
])("%s", async (_, early, calls) => {
  const { locateDaemon, startLocating, localDaemon } = await import("./local");
  answers.push(at(1), at(2));
  if (early) {
    startLocating();
    startLocating();
    expect(asked).toEqual(["start_local_daemon"]);
  }
  expect((await locateDaemon()).address).toBe("ws://127.0.0.1:1");
  expect(asked).toHaveLength(1);
  expect((await locateDaemon()).address).toBe("ws://127.0.0.1:2");
  expect(localDaemon()?.address).toBe("ws://127.0.0.1:2");
  expect(asked).toEqual(calls);
});

test("an early ask that failed fails its taker, and the next locate asks again", async () => {
  const { locateDaemon, startLocating } = await import("./local");
  answers.push(() => Promise.reject(new Error("the daemon did not start")), at(3));
  startLocating();
  // nothing took it yet: no unhandled rejection meanwhile
  await new Promise((r) => setTimeout(r, 0));
  await expect(locateDaemon()).rejects.toThrow("the daemon did not start");
  expect((await locateDaemon()).address).toBe("ws://127.0.0.1:3");
  expect(asked).toHaveLength(2);
});
