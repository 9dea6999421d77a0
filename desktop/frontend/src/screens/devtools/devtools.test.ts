import { describe, expect, test } from "vitest";
import {
  answerText,
  cellText,
  optionalCount,
  parseArguments,
  recordCall,
  withNode,
  withoutNode,
  HISTORY_LIMIT,
  type ConsoleCall,
  type NodeEntry,
} from "./devtools";

const node = (id: string, p: Partial<NodeEntry> = {}): NodeEntry => ({ id, name: id, address: `ws://${id}:7777`, token: null, ...p });

describe("the node list", () => {
  test("a node is added trimmed, a blank token as none and a blank name as its id", () => {
    expect(withNode([node("a")], { id: " b ", name: " ", address: " ws://b:1 ", token: "  " })).toEqual([
      node("a"),
      { id: "b", name: "b", address: "ws://b:1", token: null },
    ]);
    expect(withNode([], node("c", { token: " t " }))[0]!.token).toBe("t");
  });
  test.each([
    ["no id", { id: " ", name: "x", address: "ws://x", token: null }, "A node needs an id."],
    ["no address", { id: "x", name: "x", address: "", token: null }, "A node needs an address."],
    ["an id listed", node("a"), "A node with the id a is listed already."],
  ])("%s is refused and the list is unchanged", (_, entry, why) => {
    const list = [node("a")];
    expect(() => withNode(list, entry)).toThrow(why);
    expect(list).toEqual([node("a")]);
  });
  test("a node is removed by its id alone", () => {
    expect(withoutNode([node("a"), node("b"), node("c")], "b").map((n) => n.id)).toEqual(["a", "c"]);
  });
});

test.each([
  [null, "NULL", true],
  ["NULL", "NULL", false],
  ["<blob 2 bytes>", "<blob 2 bytes>", false],
  [2.5, "2.5", false],
  [-9007199254740991, "-9007199254740991", false],
])("the cell %j reads %s", (v, text, isNull) => {
  expect(cellText(v)).toEqual({ text, isNull });
});

describe("the console's arguments", () => {
  test.each([
    ["", {}],
    ["  ", {}],
    ['{"size":"tiny","n":[1,2]}', { size: "tiny", n: [1, 2] }],
  ])("%j is read", (text, want) => {
    expect(parseArguments(text)).toEqual(want);
  });
  test.each([
    ["{size: tiny}", /^The arguments are not JSON: /],
    ["[1]", /^The arguments must be one JSON object/],
    ["null", /^The arguments must be one JSON object/],
    ['"tiny"', /^The arguments must be one JSON object/],
  ])("%j is refused", (text, why) => {
    expect(() => parseArguments(text)).toThrow(why);
  });
  test("answers read as JSON", () => {
    expect(answerText(undefined)).toBe("null");
    expect(answerText("a\nb")).toBe('"a\\nb"');
    expect(answerText({ a: [1] })).toBe('{\n  "a": [\n    1\n  ]\n}');
  });
});

describe("the console's history", () => {
  const call = (seq: number, ok: boolean | null = true): ConsoleCall => ({ seq, command: "c", args: "{}", ok, answer: String(seq) });
  test("a finished call takes its running entry's place, newest first, whatever order they end in", () => {
    let h = recordCall([], call(1, null));
    h = recordCall(h, call(2, null));
    h = recordCall(h, call(2, false));
    h = recordCall(h, call(1, true));
    expect(h.map((c) => [c.seq, c.ok])).toEqual([
      [2, false],
      [1, true],
    ]);
  });
  test("only the newest calls are kept", () => {
    let h: ConsoleCall[] = [];
    for (let i = 1; i <= HISTORY_LIMIT + 5; i++) h = recordCall(h, call(i));
    expect(h.length).toBe(HISTORY_LIMIT);
    expect(h[0]!.seq).toBe(HISTORY_LIMIT + 5);
    expect(h.at(-1)!.seq).toBe(6);
  });
});

test.each([
  ["", null],
  [" 0 ", 0],
  ["4294967295", 4294967295],
])("the count %j reads %j", (text, want) => {
  expect(optionalCount("Parallelism", text)).toBe(want);
});
test.each(["-1", "1.5", "4294967296", "two"])("the count %j is refused", (text) => {
  expect(() => optionalCount("Parallelism", text)).toThrow("Parallelism must be a whole number from 0 to 4294967295.");
});
