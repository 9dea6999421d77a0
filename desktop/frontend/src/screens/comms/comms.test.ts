import { describe, expect, it } from "vitest";
import type { JsonValue } from "../../generated/protocol";
import { deleteMessage, editMessage, mergeMessages, readChannels, readHistory, readMessage, stillQueued, wasQueued } from "./comms";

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

  it("merges history and events by id, so a replayed event does not double a message", () => {
    const { messages, hasMore } = readHistory({
      messages: [msg("m2", "2026-01-01T10:02:00Z"), msg("m1", "2026-01-01T10:01:00Z")],
      has_more: true,
    });
    expect(hasMore).toBe(true);
    const live = readMessage(msg("m3", "2026-01-01T10:03:00Z"))!;
    let state = mergeMessages(messages, [live]);
    state = mergeMessages(state, [live]); // the replay after a reconnect
    state = editMessage(state, "m2", "changed");
    state = editMessage(state, "m2", "changed");
    expect(state.map((m) => `${m.id}:${m.content}:${m.edited}`)).toEqual(["m1:m1:false", "m2:changed:true", "m3:m3:false"]);
    expect(deleteMessage(deleteMessage(state, "m1"), "m1").map((m) => m.id)).toEqual(["m2", "m3"]);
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
});
