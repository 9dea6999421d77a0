// Since when a daemon runs, as the status line says it: from its start time,
// else from its uptime; the date only when it did not start today.
import { expect, test } from "vitest";
import { runningSince } from "./StatusLine";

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
