// A form's field is emptied once what it held was sent, unless the user
// typed on meanwhile: an answer that comes later never wipes the next entry.
import type { Dispatch, SetStateAction } from "react";

export function clearSent(set: Dispatch<SetStateAction<string>>, sent: string): void {
  set((now) => (now === sent ? "" : now));
}

// The field takes the focus with the caret after what it holds, so that
// what is typed next goes on from there: WebKit puts a focused field's
// caret before its text, and a restored draft would be typed on at its
// start. False when there is no such field.
export function focusAtEnd(field: Element | null): boolean {
  if (!(field instanceof HTMLTextAreaElement || field instanceof HTMLInputElement) || field.disabled) return false;
  field.focus({ preventScroll: true });
  const end = field.value.length;
  field.setSelectionRange(end, end);
  return true;
}

// The chat's composer, when it is drawn, takes what is typed next.
export const focusComposer = (): boolean => focusAtEnd(document.getElementById("chat-input"));
