// A read-only view of one file of a project, as the daemon reads it
// (ReadProjectFile): opened at a line, which is scrolled into view and
// marked; the language chosen from the file's name. With
// onToggleBreakpoint the view has a breakpoint gutter: a click on a line's
// gutter (or F9 on the cursor's line) asks for a toggle, and the gutter
// shows the lines of `breakpoints` as the owner sets them.
//
//   <FileView projectId={id} path="src/main.py" line={12} />
//   <FileView projectId={id} path={file} breakpoints={lines} currentLine={stopped}
//             onToggleBreakpoint={(line) => toggle(file, line)} />
import { useEffect, useRef, useState } from "react";
import { minimalSetup } from "codemirror";
import { Compartment, EditorSelection, EditorState } from "@codemirror/state";
import { EditorView, highlightActiveLineGutter, lineNumbers } from "@codemirror/view";
import { ErrorText } from "../app/errors";
import { useDaemonData } from "../screens/common/useDaemonData";
import { breakpointGutter, lineMarkExtensions, setLineMarks } from "./marks";
import { languageFor } from "./language";
import { darkEditor } from "./theme";
import "./editor.css";

export interface FileViewProps {
  projectId: string;
  // relative to the project's folder
  path: string;
  // 1-based: scrolled into view and marked
  line?: number | null;
  breakpoints?: readonly number[];
  onToggleBreakpoint?: (line: number) => void;
  // where a debugger stopped, marked apart from `line`
  currentLine?: number | null;
  // the text as it is, in no language's colours: a file with git's
  // conflict markers is no longer its language (markdown read the
  // "=======" line as the underline of a heading)
  plain?: boolean;
}

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / (1024 * 1024)).toFixed(1)} MB`;
}

export function FileView({
  projectId,
  path,
  line = null,
  breakpoints,
  onToggleBreakpoint,
  currentLine = null,
  plain = false,
}: FileViewProps) {
  const read = useDaemonData({ kind: "ReadProjectFile", data: { project_id: projectId, path }, answer: "ProjectFile" });
  const file = read.data;
  const error = read.error ? `${path} could not be opened: ${read.error}` : null;
  const [view, setView] = useState<EditorView | null>(null);
  const host = useRef<HTMLDivElement>(null);
  const toggle = useRef(onToggleBreakpoint);
  toggle.current = onToggleBreakpoint;
  const hasGutter = Boolean(onToggleBreakpoint);

  // one editor per file read; its language arrives when loaded
  useEffect(() => {
    if (!file || !host.current) return;
    const language = new Compartment();
    const v = new EditorView({
      parent: host.current,
      state: EditorState.create({
        doc: file.content,
        extensions: [
          minimalSetup,
          lineNumbers(),
          highlightActiveLineGutter(),
          hasGutter ? breakpointGutter((n) => toggle.current?.(n)) : [],
          lineMarkExtensions(),
          language.of([]),
          EditorState.readOnly.of(true),
          EditorView.contentAttributes.of({ "aria-label": `${file.path}, read only`, "aria-readonly": "true", tabindex: "0" }),
          darkEditor,
        ],
      }),
    });
    // the scroller takes the keyboard: a long file scrolls without a mouse
    v.scrollDOM.tabIndex = 0;
    setView(v);
    let live = true;
    (plain ? Promise.resolve(null) : languageFor(file.path))
      .then((support) => live && support && v.dispatch({ effects: language.reconfigure(support) }))
      .catch(() => undefined); // no highlighting is still a view of the text
    return () => {
      live = false;
      setView(null);
      v.destroy();
    };
  }, [file, hasGutter, plain]);

  const marksKey = (breakpoints ?? []).join(",");
  useEffect(() => {
    if (!view) return;
    view.dispatch({
      effects: setLineMarks.of({ breakpoints: marksKey ? marksKey.split(",").map(Number) : [], target: line, current: currentLine }),
    });
  }, [view, marksKey, line, currentLine]);

  // the asked line (or the debugger's) in the middle of the view, the cursor on it
  const focusLine = currentLine ?? line;
  useEffect(() => {
    if (!view || focusLine === null || focusLine < 1 || focusLine > view.state.doc.lines) return;
    const at = view.state.doc.line(focusLine).from;
    view.dispatch({ selection: EditorSelection.cursor(at), effects: EditorView.scrollIntoView(at, { y: "center" }) });
  }, [view, focusLine]);

  return (
    <section className="file-view" aria-label={`File ${path}`}>
      <header className="file-view-head">
        <span className="file-view-path">{file?.path ?? path}</span>
        {line !== null && <span className="file-view-meta">line {line}</span>}
        {file && <span className="file-view-meta">{formatBytes(file.size)}</span>}
      </header>
      {file?.truncated && (
        <p className="file-view-cut" role="status">
          Only the start of this {formatBytes(file.size)} file is shown, up to a line's end.
        </p>
      )}
      <ErrorText error={error} />
      {!file && !error && <p className="file-view-meta">Opening {path}…</p>}
      <div className="file-view-editor" ref={host} data-path={file?.path} />
    </section>
  );
}
