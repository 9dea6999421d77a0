// The window's one client: the daemon that the desktop command
// start_local_daemon starts (or finds running), at the address and with
// the token it answers.
import { invoke, type LocalDaemon } from "../bridge";
import { reachedStep } from "../app/startTimeline";
import { DaemonClient } from "./client";

let last: LocalDaemon | null = null;
let early: Promise<LocalDaemon> | null = null;

// Asks where the daemon is at once, before anything needs it: the next
// locateDaemon takes this answer instead of asking again (the window's
// start asks while its code is still being run).
export function startLocating(): void {
  if (early) return;
  early = invoke<LocalDaemon>("start_local_daemon");
  // the taker sees a failure; until then it is no one's
  early.catch(() => undefined);
}

// Where the daemon is (started first when it was not running): asked
// before every connection, by this client and by the terminals' worker,
// whose connection is its own. An answer asked early is taken once.
export async function locateDaemon(): Promise<LocalDaemon> {
  const asked = early;
  early = null;
  last = await (asked ?? invoke<LocalDaemon>("start_local_daemon"));
  reachedStep("located");
  return last;
}

export const daemon = new DaemonClient({ locate: locateDaemon });

// Where the client last found the daemon, or null before it did: what the
// screens that reach the daemon's health server need.
export function localDaemon(): LocalDaemon | null {
  return last;
}
