// Text waiting to go into the chat box: the prompt library puts a filled
// prompt here and shows the chat; the composer takes it when it mounts or
// when it arrives, and the store is empty again.
import { create } from "zustand";

interface PendingInsert {
  text: string | null;
  put: (text: string) => void;
  // the waiting text, once; null when there is none
  take: () => string | null;
}

export const usePendingInsert = create<PendingInsert>((set, get) => ({
  text: null,
  put: (text) => set({ text }),
  take: () => {
    const t = get().text;
    if (t !== null) set({ text: null });
    return t;
  },
}));

// The draft with the inserted text: appended on a new line to what is
// already written, or the whole draft when it is empty.
export function insertInto(draft: string, text: string): string {
  return draft.trim() === "" ? text : `${draft.replace(/\s+$/, "")}\n${text}`;
}
