// The line marks of a read-only file view as CodeMirror state: the
// breakpoints of the gutter, the line the view was opened at and the line a
// debugger stopped at. Kept apart from the component so that the logic
// runs (and is tested) on an EditorState alone.
import { RangeSet, StateEffect, StateField, type EditorState, type Extension } from "@codemirror/state";
import { Decoration, EditorView, GutterMarker, gutter, keymap, type DecorationSet } from "@codemirror/view";

export interface LineMarks {
  // 1-based line numbers; lines past the document's end are left out
  breakpoints: readonly number[];
  target: number | null;
  current: number | null;
}

export const setLineMarks = StateEffect.define<LineMarks>();

const NO_MARKS: LineMarks = { breakpoints: [], target: null, current: null };

// The marks as the document can hold them: whole numbers within its lines,
// breakpoints once each and in order.
export function fitMarks(marks: LineMarks, lines: number): LineMarks {
  const fits = (n: number | null) => (n !== null && Number.isInteger(n) && n >= 1 && n <= lines ? n : null);
  const breakpoints = [...new Set(marks.breakpoints)].filter((n) => fits(n) !== null).sort((a, b) => a - b);
  return { breakpoints, target: fits(marks.target), current: fits(marks.current) };
}

export const lineMarks = StateField.define<LineMarks>({
  create: () => NO_MARKS,
  update(value, tr) {
    let next = value;
    for (const e of tr.effects) if (e.is(setLineMarks)) next = fitMarks(e.value, tr.state.doc.lines);
    return next;
  },
});

// The line a keyboard user's toggle stands on: the main cursor's.
export function cursorLine(state: EditorState): number {
  return state.doc.lineAt(state.selection.main.head).number;
}

class BreakpointMarker extends GutterMarker {
  override eq(other: GutterMarker) {
    return other instanceof BreakpointMarker;
  }
  override toDOM() {
    const dot = document.createElement("span");
    dot.className = "cm-breakpoint";
    dot.setAttribute("aria-hidden", "true");
    return dot;
  }
}
const BREAKPOINT = new BreakpointMarker();

function breakpointMarkers(state: EditorState): RangeSet<GutterMarker> {
  const { breakpoints } = state.field(lineMarks);
  return RangeSet.of(breakpoints.map((n) => BREAKPOINT.range(state.doc.line(n).from)));
}

const targetLine = Decoration.line({ class: "cm-target-line" });
const currentLine = Decoration.line({ class: "cm-current-line", attributes: { "aria-current": "step" } });

const lineDecorations = EditorView.decorations.compute([lineMarks], (state): DecorationSet => {
  const { target, current } = state.field(lineMarks);
  const ranges = [];
  if (target !== null) ranges.push(targetLine.range(state.doc.line(target).from));
  if (current !== null) ranges.push(currentLine.range(state.doc.line(current).from));
  return Decoration.set(ranges, true);
});

// The breakpoint gutter: a click on a line's gutter, or F9 on the cursor's
// line, asks `toggle` for that line; what the gutter shows is only what the
// owner sets back with setLineMarks (the debugger's answer, not a guess).
export function breakpointGutter(toggle: (line: number) => void): Extension {
  return [
    gutter({
      class: "cm-breakpoint-gutter",
      markers: (view) => breakpointMarkers(view.state),
      initialSpacer: () => BREAKPOINT,
      domEventHandlers: {
        mousedown(view, block) {
          toggle(view.state.doc.lineAt(block.from).number);
          return true;
        },
      },
    }),
    keymap.of([{ key: "F9", run: (view) => (toggle(cursorLine(view.state)), true) }]),
  ];
}

export function lineMarkExtensions(): Extension {
  return [lineMarks, lineDecorations];
}
