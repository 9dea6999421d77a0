// The event kinds a screen may listen for: only those the daemon sends. A
// kind the schema marks unsent is no argument of on(): each line marked as
// an expected error below must stay a type error, or `tsc` (npm run
// typecheck, and the build) fails.
import { describe, expect, test } from "vitest";
import { EVENT_KINDS, UNSENT_EVENT_KINDS, type EventKind, type SentEventKind, type UnsentEventKind } from "../generated/protocol";
import { DaemonClient } from "./client";

type Same<A, B> = [A] extends [B] ? ([B] extends [A] ? true : false) : false;
// every kind is sent or unsent, none both
const whole: Same<SentEventKind | UnsentEventKind, EventKind> = true;
const apart: Same<SentEventKind & UnsentEventKind, never> = true;

function listen(client: DaemonClient): (() => void)[] {
  return [
    client.on("ChatChunk", () => {}),
    // @ts-expect-error nothing sends SyncProgress: a listener would wait for ever
    client.on("SyncProgress", () => {}),
    // @ts-expect-error nor any other kind marked unsent
    client.on(UNSENT_EVENT_KINDS[0]!, () => {}),
    // @ts-expect-error a kind of no schema
    client.on("SyncFinished", () => {}),
  ];
}

describe("sent and unsent event kinds", () => {
  test("the unsent kinds are kinds of the schemas, each named once", () => {
    expect(whole && apart).toBe(true);
    expect(UNSENT_EVENT_KINDS.length).toBeGreaterThan(0);
    expect(new Set(UNSENT_EVENT_KINDS).size).toBe(UNSENT_EVENT_KINDS.length);
    expect(UNSENT_EVENT_KINDS.filter((k) => !EVENT_KINDS.includes(k))).toEqual([]);
    expect(UNSENT_EVENT_KINDS).toContain("SyncProgress");
    expect(UNSENT_EVENT_KINDS).not.toContain("ChatChunk");
  });

  test("a listener for a sent kind is held until its unsubscribe", () => {
    const client = new DaemonClient({ locate: () => new Promise(() => {}) });
    const stops = listen(client);
    expect(stops.every((stop) => typeof stop === "function")).toBe(true);
    stops.forEach((stop) => stop());
  });
});
