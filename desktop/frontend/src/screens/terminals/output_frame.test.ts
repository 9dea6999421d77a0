// The hand reader of output events gives what JSON.parse gives, or leaves
// the frame to JSON.parse.
import { describe, expect, it } from "vitest";
import { readOutputFrame } from "./output_frame";

const frame = (terminal: string, data: string, tail = ',"seq":42}') =>
  `{"id":"0b8c1f6e-3f0a","payload":{"type":"Event","kind":"PtyOutput","data":{"terminal_id":"${terminal}","data":"${data}"}}${tail}`;

describe("readOutputFrame", () => {
  it.each([
    ["an event with its number", frame("term-1", "aGk=")],
    ["an event with none", frame("term-1", "aGk=", "}")],
    ["an event of no bytes", frame("term-1", "")],
    ["the number 0", frame("term-1", "aGk=", ',"seq":0}')],
    ["a large number", frame("term-1", "aGk=", ',"seq":900719925474099}')],
    ["a terminal id of other characters", frame("térm 1/€", "aGk=")],
    // not Base64, and read as it is: the decoder refuses it
    ["a text that is not Base64", frame("term-1", "not Base64!")],
  ])("reads %s as JSON.parse does", (_, raw) => {
    expect(readOutputFrame(raw)).toEqual(JSON.parse(raw));
  });

  it.each([
    ["another kind", frame("term-1", "aGk=").replace("PtyOutput", "PtyExited")],
    ["an answer", '{"id":"a1","payload":{"type":"Response","kind":"Ok","data":{"message":"ok"}}}'],
    ["an escape in the terminal id", frame("term\\u002d1", "aGk=")],
    ["an escaped quote in the terminal id", frame('term\\"1', "aGk=")],
    ["an escape in the Base64", frame("term-1", "aG\\u0073=")],
    ["an escape in the id", frame("term-1", "aGk=").replace("0b8c1f6e", "0b8c\\n1f6e")],
    ["a control character in the Base64", frame("term-1", "aG\nk=")],
    [
      "the keys in another order",
      frame("term-1", "aGk=").replace('"type":"Event","kind":"PtyOutput"', '"kind":"PtyOutput","type":"Event"'),
    ],
    ["white space", frame("term-1", "aGk=").replace('"payload":{', '"payload": {')],
    ["another field", frame("term-1", "aGk=", ',"seq":42,"more":1}')],
    ["a number with a leading zero", frame("term-1", "aGk=", ',"seq":042}')],
    ["a number with a fraction", frame("term-1", "aGk=", ',"seq":4.5}')],
    ["a number with an exponent", frame("term-1", "aGk=", ',"seq":4e2}')],
    ["a negative number", frame("term-1", "aGk=", ',"seq":-4}')],
    ["a number past what a double holds exactly", frame("term-1", "aGk=", ',"seq":9007199254740993}')],
    ["no number after its name", frame("term-1", "aGk=", ',"seq":}')],
    ["something after the end", frame("term-1", "aGk=", ',"seq":42} ')],
    ["no end", frame("term-1", "aGk=", ',"seq":42')],
    ["a cut frame", frame("term-1", "aGk=").slice(0, 60)],
    ["no frame at all", ""],
  ])("leaves %s to JSON.parse", (_, raw) => {
    expect(readOutputFrame(raw)).toBeNull();
  });
});
