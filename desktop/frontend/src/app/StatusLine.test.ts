// @vitest-environment jsdom
// Since when a daemon runs, as the status line says it: from its start time,
// else from its uptime; the date only when it did not start today. And the
// line's connection, drawn: the words a person reads for each state, the
// reason when something went wrong, the daemon's address only in the
// tooltip, and the state itself in data-state for whatever waits on it.
import { act, createElement } from "react";
import { createRoot } from "react-dom/client";
import { expect, test } from "vitest";
import type { ConnectionState } from "../daemon";
import { runningSince, StatusLine } from "./StatusLine";
import { useApp } from "./store";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const now = new Date(2026, 11, 28, 19, 40, 0);
const time = (d: Date) => d.toLocaleTimeString([], { hour: "numeric", minute: "2-digit" });

test.each([
  [
    "its start time today",
    { started_at: new Date(2026, 11, 28, 18, 5).toISOString(), uptime_secs: 1 },
    time(new Date(2026, 11, 28, 18, 5)),
  ],
  [
    "its start time on another day",
    { started_at: new Date(2026, 11, 24, 9, 30).toISOString(), uptime_secs: null },
    `${new Date(2026, 11, 24).toLocaleDateString([], { day: "numeric", month: "short" })} ${time(new Date(2026, 11, 24, 9, 30))}`,
  ],
  ["its uptime, from a daemon that gives no start time", { started_at: null, uptime_secs: 600 }, time(new Date(2026, 11, 28, 19, 30))],
  ["nothing", { started_at: null, uptime_secs: null }, null],
  ["a start time that is no time", { started_at: "yesterday", uptime_secs: 5 }, null],
])("%s", (_, status, want) => {
  expect(runningSince(status, now)).toBe(want);
});

const ADDRESS = "ws://127.0.0.1:58609";

test.each<[ConnectionState, string, string]>([
  ["signed-in", "", "Connected"],
  ["connecting", "", "Connecting…"],
  ["signing-in", "", "Signing in…"],
  ["reconnecting", "connection lost", "Reconnecting… Connection lost"],
  ["reconnecting", "sign-in refused: Authentication failed: bad token", "Reconnecting… Sign-in refused: Authentication failed: bad token"],
  ["stopped", "", "Not connected"],
])("the connection %s (%s) reads %j", (state, detail, words) => {
  const was = useApp.getState().connection;
  useApp.getState().setConnection({ state, detail, address: ADDRESS });
  const box = document.createElement("div");
  document.body.append(box);
  const root = createRoot(box);
  try {
    act(() => root.render(createElement(StatusLine)));
    const shown = box.querySelector<HTMLElement>("#connection-status")!;
    expect(shown.textContent).toBe(words);
    expect(shown.dataset.state).toBe(state);
    expect(shown.title).toBe(`The daemon at ${ADDRESS}`);
    // nowhere on the line but in the tooltip
    expect(box.textContent).not.toContain(ADDRESS);
  } finally {
    act(() => root.unmount());
    box.remove();
    useApp.getState().setConnection(was);
  }
});
