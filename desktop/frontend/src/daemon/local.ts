// The window's one client: the daemon that the desktop command
// start_local_daemon starts (or finds running), at the address and with
// the token it answers.
import { invoke, type LocalDaemon } from "../bridge";
import { reachedStep } from "../app/startTimeline";
import { DaemonClient } from "./client";

let last: LocalDaemon | null = null;

// Where the daemon is (started first when it was not running): asked
// before every connection, by this client and by the terminals' worker,
// whose connection is its own.
export async function locateDaemon(): Promise<LocalDaemon> {
  last = await invoke<LocalDaemon>("start_local_daemon");
  reachedStep("located");
  return last;
}

export const daemon = new DaemonClient({ locate: locateDaemon });

// Where the client last found the daemon, or null before it did: what the
// screens that reach the daemon's health server need.
export function localDaemon(): LocalDaemon | null {
  return last;
}
