// A form's field is emptied once what it held was sent, unless the user
// typed on meanwhile: an answer that comes later never wipes the next entry.
import type { Dispatch, SetStateAction } from "react";

export function clearSent(set: Dispatch<SetStateAction<string>>, sent: string): void {
  set((now) => (now === sent ? "" : now));
}
