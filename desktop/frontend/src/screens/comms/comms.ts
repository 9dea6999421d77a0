// What the comms screen reads from the comms service's answers (passed on
// by the daemon as free JSON): channels, and a channel's messages merged
// from its history and the CommsMessage/Edited/Deleted events, keyed by
// id so that a replayed or repeated event changes nothing.
import type { JsonValue } from "../../generated/protocol";

type Obj = { [key: string]: JsonValue };
const isObj = (v: JsonValue | undefined): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const str = (v: JsonValue | undefined) => (typeof v === "string" ? v : "");

export interface Channel {
  id: string;
  name: string;
  topic: string;
  type: string;
  unread: number;
}

export interface Message {
  id: string;
  author: string;
  content: string;
  at: string;
  edited: boolean;
}

// A list under `key` of the answer, or the answer itself when it is a list.
function listOf(data: JsonValue, key: string): JsonValue[] {
  if (Array.isArray(data)) return data;
  if (isObj(data) && Array.isArray(data[key])) return data[key] as JsonValue[];
  return [];
}

export function readChannels(data: JsonValue): Channel[] {
  return listOf(data, "channels")
    .filter(isObj)
    .filter((c) => typeof c.id === "string")
    .map((c) => ({
      id: str(c.id),
      name: str(c.name) || str(c.id),
      topic: str(c.topic),
      type: str(c.channel_type) || str(c.type) || "text",
      unread: typeof c.unread_count === "number" ? c.unread_count : 0,
    }));
}

export function readMessage(m: JsonValue): Message | null {
  if (!isObj(m) || typeof m.id !== "string") return null;
  const author = isObj(m.author)
    ? str(m.author.name) || str(m.author.id)
    : str(m.author_name) || str(m.user_name) || str(m.author) || str(m.user_id);
  return { id: m.id, author: author || "someone", content: str(m.content), at: str(m.created_at), edited: Boolean(m.edited_at) };
}

export function readHistory(data: JsonValue): { messages: Message[]; hasMore: boolean } {
  const messages = listOf(data, "messages")
    .map(readMessage)
    .filter((m): m is Message => m !== null);
  return { messages: mergeMessages([], messages), hasMore: isObj(data) && data.has_more === true };
}

// Adds or replaces by id, oldest first (by time, then id).
export function mergeMessages(current: readonly Message[], incoming: readonly Message[]): Message[] {
  const byId = new Map(current.map((m) => [m.id, m]));
  for (const m of incoming) byId.set(m.id, m);
  return [...byId.values()].sort((a, b) => a.at.localeCompare(b.at) || a.id.localeCompare(b.id));
}

// Whether a send was queued by the daemon for later (the service is away).
export const wasQueued = (data: JsonValue): boolean => isObj(data) && data.queued === true;

// A message this window sent that the daemon queued for later.
export interface Queued {
  key: number;
  content: string;
  at: string; // when the daemon queued it
}

// The queued messages the history does not show yet: one counts as
// delivered when a message of the same text appears from its time on.
export function stillQueued(queued: readonly Queued[], history: readonly Message[]): Queued[] {
  const seen = history.map((m) => ({ content: m.content, at: m.at, used: false }));
  return queued.filter((q) => {
    const match = seen.find((m) => !m.used && m.content === q.content && (!m.at || m.at >= q.at.slice(0, 19)));
    if (match) match.used = true;
    return !match;
  });
}

// The channel a queued message was posted to, from the path the daemon
// posted it to ("/api/channels/<id, percent-encoded>/messages"); null for
// another path.
export function channelOfPath(path: string): string | null {
  const m = /^\/api\/channels\/([^/]+)\/messages$/.exec(path);
  if (!m) return null;
  try {
    return decodeURIComponent(m[1]!);
  } catch {
    return null;
  }
}

// The queued messages without the first of this text: the daemon has told
// it lost.
export function withoutLost(queued: readonly Queued[], content: string): Queued[] {
  const at = queued.findIndex((q) => q.content === content);
  return at < 0 ? [...queued] : [...queued.slice(0, at), ...queued.slice(at + 1)];
}
