// Reads a terminal's output event by hand: a flood brings thousands of them,
// all of one shape as the daemon writes it,
//   {"id":"…","payload":{"type":"Event","kind":"PtyOutput","data":{"terminal_id":"…","data":"…"}},"seq":N}
// and JSON.parse copied each event's Base64 into a string of its own and
// made the objects around it. What is read is what JSON.parse would give;
// anything else (another kind or order, an escape in a text, white space, a
// number JSON would not write so) is left to JSON.parse: null.
export interface OutputFrame {
  id: string;
  payload: { type: "Event"; kind: "PtyOutput"; data: { terminal_id: string; data: string } };
  seq?: number;
}

const HEAD = '{"id":"';
const KIND = '","payload":{"type":"Event","kind":"PtyOutput","data":{"terminal_id":"';
const DATA = '","data":"';
const END = '"}}';
const SEQ = ',"seq":';
// what JSON has escaped in a text (a regular expression: a loop over a
// flood's Base64 by character codes took forty times as long)
// eslint-disable-next-line no-control-regex -- the control characters are what it looks for
const UNESCAPED = /[\u0000-\u001f\\]/;

// The end of a plain text (no escape, no control character) from `at`,
// at its closing quote; -1 when it is not one.
function plainText(raw: string, at: number): number {
  const end = raw.indexOf('"', at);
  return end < 0 || UNESCAPED.test(raw.slice(at, end)) ? -1 : end;
}

export function readOutputFrame(raw: string): OutputFrame | null {
  if (!raw.startsWith(HEAD)) return null;
  const idEnd = plainText(raw, HEAD.length);
  if (idEnd < 0 || !raw.startsWith(KIND, idEnd)) return null;
  const idFrom = idEnd + KIND.length;
  const terminalEnd = plainText(raw, idFrom);
  if (terminalEnd < 0 || !raw.startsWith(DATA, terminalEnd)) return null;
  const dataFrom = terminalEnd + DATA.length;
  // Base64 has no escapes nor control characters; a text that has them is
  // not Base64 either, and JSON.parse says what it reads as
  const dataEnd = plainText(raw, dataFrom);
  if (dataEnd < 0 || !raw.startsWith(END, dataEnd)) return null;
  let at = dataEnd + END.length;
  let seq: number | undefined;
  if (raw.startsWith(SEQ, at)) {
    at += SEQ.length;
    const from = at;
    while (at < raw.length && raw.charCodeAt(at) >= 48 && raw.charCodeAt(at) <= 57) at++;
    // JSON's integers: no leading zero, within what a double holds exactly
    if (at === from || at - from > 15 || (raw.charCodeAt(from) === 48 && at - from > 1)) return null;
    seq = Number(raw.slice(from, at));
  }
  if (at !== raw.length - 1 || raw.charCodeAt(at) !== 125) return null;
  const frame: OutputFrame = {
    id: raw.slice(HEAD.length, idEnd),
    payload: {
      type: "Event",
      kind: "PtyOutput",
      data: { terminal_id: raw.slice(idFrom, terminalEnd), data: raw.slice(dataFrom, dataEnd) },
    },
  };
  if (seq !== undefined) frame.seq = seq;
  return frame;
}
