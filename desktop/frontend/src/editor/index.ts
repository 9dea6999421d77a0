// The read-only file view and its line marks, for the screens that show a
// project's file (search hits, diagnostics, the debugger's breakpoints).
// Import it only from lazily loaded screens: CodeMirror comes with it.
export { FileView, formatBytes } from "./FileView";
export type { FileViewProps } from "./FileView";
