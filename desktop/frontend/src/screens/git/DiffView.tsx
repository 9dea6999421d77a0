// The diff of one file in CodeMirror's merge views: side by side (the old
// side left) or inline (removed lines shown above the new ones). The
// changed blocks come from git's own diff (diff.ts), handed to the views as
// their diff, so that nothing is diffed in the page; CodeMirror draws only
// the lines in sight, which keeps a diff of any length smooth to scroll.
import { useEffect, useRef } from "react";
import { Change, MergeView, unifiedMergeView } from "@codemirror/merge";
import { Compartment, EditorState, type Extension } from "@codemirror/state";
import { Decoration, EditorView, lineNumbers } from "@codemirror/view";
import { languageFor } from "../../editor/language";
import { darkEditor } from "../../editor/theme";
import type { DiffSides } from "./diff";

export type DiffMode = "inline" | "split";

function numbered(numbers: readonly (number | null)[]): Extension {
  return lineNumbers({ formatNumber: (n) => String(numbers[n - 1] ?? "") });
}

// A hunk's header ("@@ -1,4 +1,5 @@ class Stack:") is git's, not the file's:
// drawn as a header line, never highlighted as code.
const hunkLine = Decoration.line({ class: "cm-diff-hunk" });
function hunkHeaders(at: readonly number[]): Extension {
  return EditorView.decorations.of(Decoration.set(at.map((p) => hunkLine.range(p))));
}

function common(label: string, language: Compartment): Extension {
  return [
    EditorState.readOnly.of(true),
    EditorView.contentAttributes.of({ "aria-label": label, "aria-readonly": "true", tabindex: "0" }),
    language.of([]),
    darkEditor,
  ];
}

export function DiffView({ sides, mode, path }: { sides: DiffSides; mode: DiffMode; path: string }) {
  const host = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const parent = host.current;
    if (!parent) return;
    const changes = sides.blocks.map((k) => new Change(k.fromA, k.toA, k.fromB, k.toB));
    const diffConfig = { override: () => changes };
    const languages: [EditorView, Compartment][] = [];
    let destroy: () => void;
    if (mode === "split") {
      const la = new Compartment();
      const lb = new Compartment();
      const view = new MergeView({
        parent,
        a: { doc: sides.a, extensions: [common(`${path}, before`, la), numbered(sides.aNumbers), hunkHeaders(sides.aHeaders)] },
        b: { doc: sides.b, extensions: [common(`${path}, after`, lb), numbered(sides.bNumbers), hunkHeaders(sides.bHeaders)] },
        highlightChanges: false,
        gutter: true,
        diffConfig,
      });
      languages.push([view.a, la], [view.b, lb]);
      destroy = () => view.destroy();
    } else {
      const lb = new Compartment();
      const view = new EditorView({
        parent,
        state: EditorState.create({
          doc: sides.b,
          extensions: [
            common(`${path}, changes`, lb),
            numbered(sides.bNumbers),
            hunkHeaders(sides.bHeaders),
            unifiedMergeView({ original: sides.a, highlightChanges: false, gutter: true, mergeControls: false, diffConfig }),
          ],
        }),
      });
      languages.push([view, lb]);
      destroy = () => view.destroy();
    }
    let live = true;
    languageFor(path)
      .then((support) => {
        if (live && support) for (const [v, c] of languages) v.dispatch({ effects: c.reconfigure(support) });
      })
      .catch(() => undefined); // unhighlighted is still the diff
    return () => {
      live = false;
      destroy();
    };
  }, [sides, mode, path]);

  return <div className={`git-diff-view git-diff-${mode}`} ref={host} data-testid="diff-view" />;
}
