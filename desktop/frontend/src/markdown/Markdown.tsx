// A markdown text as sanitized HTML (see render.ts): the one place where
// rendered outside text enters the page.
import { useMemo } from "react";
import { renderMarkdown } from "./render";

export function Markdown({ text, className }: { text: string; className?: string }) {
  const html = useMemo(() => renderMarkdown(text), [text]);
  return <div className={className ?? "markdown"} dangerouslySetInnerHTML={{ __html: html }} />;
}
