import { describe, expect, it } from "vitest";
import type { JsonValue } from "../../generated/protocol";
import { channelOfPath, mergeMessages, readChannels, readHistory, readMessage, stillQueued, wasQueued, withoutLost } from "./comms";

const msg = (id: string, at: string, content = id) => ({ id, content, author_name: "ana", created_at: at });

describe("comms answers", () => {
  it("reads channels from a list or an object holding one", () => {
    const list: JsonValue[] = [{ id: "c1", name: "general", unread_count: 2 }, { name: "no id" }, { id: "c2", channel_type: "voice" }];
    expect(readChannels(list).map((c) => [c.id, c.name, c.type, c.unread])).toEqual([
      ["c1", "general", "text", 2],
      ["c2", "c2", "voice", 0],
    ]);
    expect(readChannels({ channels: list })).toHaveLength(2);
    expect(readChannels("nope")).toEqual([]);
  });

  it("merges the history and a sent message by id, so one read twice is shown once", () => {
    const { messages, hasMore } = readHistory({
      messages: [msg("m2", "2026-01-01T10:02:00Z"), msg("m1", "2026-01-01T10:01:00Z")],
      has_more: true,
    });
    expect(hasMore).toBe(true);
    const sent = readMessage(msg("m3", "2026-01-01T10:03:00Z"))!;
    let state = mergeMessages(messages, [sent]);
    state = mergeMessages(state, [sent]); // the next page of the history holds it too
    expect(state.map((m) => `${m.id}:${m.content}:${m.edited}`)).toEqual(["m1:m1:false", "m2:m2:false", "m3:m3:false"]);
  });

  it("names the author however the service gives it and tells a queued send", () => {
    expect(readMessage({ id: "a", author: { name: "Bo" } })!.author).toBe("Bo");
    expect(readMessage({ id: "b", user_id: "u7" })!.author).toBe("u7");
    expect(readMessage({ content: "no id" })).toBeNull();
    expect(wasQueued({ queued: true })).toBe(true);
    expect(wasQueued({ id: "m9" })).toBe(false);
  });
});

describe("stillQueued", () => {
  it("drops a queued message once the history shows it, one for one", () => {
    const q = [
      { key: 1, content: "hi", at: "2026-01-01T10:00:00.500Z" },
      { key: 2, content: "hi", at: "2026-01-01T10:00:01.000Z" },
      { key: 3, content: "later", at: "2026-01-01T10:00:02.000Z" },
    ];
    const history = [readMessage(msg("old", "2026-01-01T09:00:00Z", "later"))!, readMessage(msg("m1", "2026-01-01T10:05:00Z", "hi"))!];
    expect(stillQueued(q, history).map((x) => x.key)).toEqual([2, 3]);
  });

  it("finds the channel a lost message was posted to and takes it from the waiting ones", () => {
    expect(channelOfPath("/api/channels/c%201/messages")).toBe("c 1");
    expect(channelOfPath("/api/channels/general/messages")).toBe("general");
    expect(channelOfPath("/api/channels/%E0%A4%A/messages")).toBeNull();
    expect(channelOfPath("/api/usage")).toBeNull();
    const q = [
      { key: 1, content: "same", at: "a" },
      { key: 2, content: "other", at: "b" },
      { key: 3, content: "same", at: "c" },
    ];
    expect(withoutLost(q, "same").map((x) => x.key)).toEqual([2, 3]);
    expect(withoutLost(q, "never queued here").map((x) => x.key)).toEqual([1, 2, 3]);
  });
});
