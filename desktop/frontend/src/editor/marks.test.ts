import { describe, expect, it } from "vitest";
import { EditorState } from "@codemirror/state";
import { cursorLine, fitMarks, lineMarks, setLineMarks } from "./marks";

const doc = "one\ntwo\nthree\nfour\n"; // five lines: the last is empty

describe("line marks", () => {
  it("keep only the lines the document has, breakpoints once each and in order", () => {
    expect(fitMarks({ breakpoints: [4, 2, 9, 2, 0, -1, 1.5], target: 7, current: 5 }, 5)).toEqual({
      breakpoints: [2, 4],
      target: null,
      current: 5,
    });
  });

  it("are what the last effect set, fitted to the document", () => {
    let state = EditorState.create({ doc, extensions: [lineMarks] });
    expect(state.field(lineMarks)).toEqual({ breakpoints: [], target: null, current: null });
    state = state.update({ effects: setLineMarks.of({ breakpoints: [3, 1], target: 2, current: null }) }).state;
    state = state.update({ effects: setLineMarks.of({ breakpoints: [3, 1, 40], target: 2, current: 3 }) }).state;
    expect(state.field(lineMarks)).toEqual({ breakpoints: [1, 3], target: 2, current: 3 });
    // a change of the text alone leaves them as they were set
    state = state.update({ changes: { from: 0, insert: "zero\n" } }).state;
    expect(state.field(lineMarks).breakpoints).toEqual([1, 3]);
  });

  it("toggle on the cursor's line", () => {
    const state = EditorState.create({ doc, selection: { anchor: doc.indexOf("three") + 2 } });
    expect(cursorLine(state)).toBe(3);
  });
});
