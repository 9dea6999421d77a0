// What was written in a session's composer and not sent: kept for the
// window's run (in memory, the attachment whole) and for a later start (in
// the page's storage), until it is sent or cleared. A storage that is full
// or refuses keeps the draft for this run only.
import type { Attachment } from "./useChatSession";
import { pageStorage } from "../../app/storage";

export interface Draft {
  text: string;
  attachment: Attachment | null;
}

const NONE: Draft = { text: "", attachment: null };
const textKey = (sessionId: string) => `corvanta.draft.${sessionId}`;
const fileKey = (sessionId: string) => `corvanta.draft-file.${sessionId}`;

const kept = new Map<string, Draft>();

// A stored attachment as it was picked; anything else is none.
export function storedAttachment(text: string | null): Attachment | null {
  try {
    const v: unknown = JSON.parse(text ?? "null");
    if (!v || typeof v !== "object") return null;
    const { name, type, base64 } = v as Record<string, unknown>;
    if (typeof name !== "string" || typeof type !== "string" || typeof base64 !== "string" || !name) return null;
    // the preview is the image's own bytes again: not stored twice
    return { name, type, base64, ...(type.startsWith("image/") ? { preview: `data:${type};base64,${base64}` } : {}) };
  } catch {
    return null;
  }
}

export function readDraft(sessionId: string): Draft {
  const inMemory = kept.get(sessionId);
  if (inMemory) return inMemory;
  const s = pageStorage();
  if (!s) return NONE;
  try {
    const draft = { text: s.getItem(textKey(sessionId)) ?? "", attachment: storedAttachment(s.getItem(fileKey(sessionId))) };
    kept.set(sessionId, draft);
    return draft;
  } catch {
    return NONE;
  }
}

function put(s: Storage, key: string, value: string) {
  try {
    if (value) s.setItem(key, value);
    else s.removeItem(key);
  } catch {
    // full or refused: kept in memory for this run, and what was stored
    // before goes, so a later start never shows an older draft as this one
    try {
      s.removeItem(key);
    } catch {
      // storage refuses even that: nothing more to do
    }
  }
}

// Keeps the session's draft; an empty text without an attachment is none.
export function keepDraft(sessionId: string, draft: Draft): void {
  // what is kept, from the storage when this run has not read it yet
  const before = readDraft(sessionId);
  if (before.text === draft.text && before.attachment === draft.attachment) return;
  if (draft.text || draft.attachment) kept.set(sessionId, draft);
  else kept.delete(sessionId);
  const s = pageStorage();
  if (!s) return;
  if (before.text !== draft.text) put(s, textKey(sessionId), draft.text);
  // the file's bytes are written when it changes, not with every keystroke
  if (before.attachment !== draft.attachment) {
    const a = draft.attachment;
    put(s, fileKey(sessionId), a ? JSON.stringify({ name: a.name, type: a.type, base64: a.base64 }) : "");
  }
}
