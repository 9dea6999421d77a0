// The dark look of the editor views, on the colours of the frame. Every
// token colour keeps a contrast of at least 4.5:1 on the view's background.
import { HighlightStyle, syntaxHighlighting } from "@codemirror/language";
import { EditorView } from "@codemirror/view";
import { tags as t } from "@lezer/highlight";
import type { Extension } from "@codemirror/state";
import { pageStyleNonce } from "../app/styleNonce";

const look = EditorView.theme(
  {
    "&": { backgroundColor: "var(--bg)", color: "var(--fg)", height: "100%", fontSize: "13px" },
    ".cm-scroller": { fontFamily: '"JetBrains Mono", ui-monospace, "DejaVu Sans Mono", monospace', lineHeight: "1.5" },
    ".cm-content": { caretColor: "var(--fg)" },
    ".cm-gutters": { backgroundColor: "var(--panel)", color: "var(--muted)", borderRight: "1px solid var(--line)" },
    ".cm-activeLineGutter": { backgroundColor: "var(--raised)", color: "var(--fg)" },
    "&.cm-focused": { outline: "2px solid var(--focus)", outlineOffset: "-2px" },
    "&.cm-focused .cm-selectionBackground, .cm-selectionBackground, ::selection": { backgroundColor: "#3a3162 !important" },
    ".cm-cursor": { borderLeftColor: "var(--fg)" },
  },
  { dark: true },
);

const tokens = HighlightStyle.define([
  { tag: [t.keyword, t.controlKeyword, t.moduleKeyword, t.operatorKeyword], color: "#c4a7ff" },
  { tag: [t.string, t.special(t.string), t.regexp], color: "#9fe3a8" },
  { tag: [t.number, t.bool, t.null, t.atom], color: "#ffb978" },
  { tag: [t.comment, t.lineComment, t.blockComment, t.docComment], color: "#a3a3a3", fontStyle: "italic" },
  { tag: [t.function(t.variableName), t.function(t.propertyName)], color: "#8fd0ff" },
  { tag: [t.typeName, t.className, t.namespace], color: "#ffd479" },
  { tag: [t.definition(t.variableName), t.propertyName], color: "#e8e8e8" },
  { tag: [t.tagName, t.heading], color: "#ff9fb4", fontWeight: "600" },
  { tag: [t.attributeName, t.labelName], color: "#ffd479" },
  { tag: [t.meta, t.processingInstruction], color: "#b8c0cc" },
  { tag: t.invalid, color: "#ff8080" },
  { tag: t.link, color: "#8fd0ff", textDecoration: "underline" },
  { tag: t.emphasis, fontStyle: "italic" },
  { tag: t.strong, fontWeight: "700" },
]);

// The editor's styles are one <style> element of the page, which the
// window's content policy admits with the page's nonce only.
export const darkEditor: Extension = [look, syntaxHighlighting(tokens), EditorView.cspNonce.of(pageStyleNonce(document))];
