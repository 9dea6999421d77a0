// An answer as sanitised markdown (the one renderer, ../../markdown) with a
// copy button on each code block. Each top-level block is its own element,
// rendered again only when its source changes: a streamed answer of
// thousands of pieces redraws its last block, not the whole answer. The buttons are added to the rendered
// blocks after each render; one click handler on the answer serves them all.
import { memo, useLayoutEffect, useMemo, useRef } from "react";
import { parseMarkdown, type MarkdownBlock, type MarkdownDocument } from "../../markdown/render";

// Writes text to the clipboard; where the page may not use the clipboard
// API (a plain http page, some WebKit builds) through a selected text field.
export async function copyText(value: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(value);
    return;
  } catch {
    const area = document.createElement("textarea");
    area.value = value;
    area.setAttribute("readonly", "");
    area.style.position = "fixed";
    area.style.opacity = "0";
    document.body.appendChild(area);
    area.select();
    const ok = document.execCommand("copy");
    area.remove();
    if (!ok) throw new Error("the clipboard refused the text");
  }
}

// One block; the same source keeps its element as it is.
const Block = memo(
  function Block({ block }: { block: MarkdownBlock }) {
    const html = useMemo(() => block.html(), [block]);
    return <div className="md-block" dangerouslySetInnerHTML={{ __html: html }} />;
  },
  (before, after) => before.block.source === after.block.source,
);

export function AnswerMarkdown({ text }: { text: string }) {
  const parsed = useRef<MarkdownDocument | undefined>(undefined);
  const blocks = useMemo(() => {
    parsed.current = parseMarkdown(text, parsed.current);
    return parsed.current.blocks;
  }, [text]);
  const box = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    for (const pre of box.current?.querySelectorAll<HTMLPreElement>("pre.code") ?? []) {
      if (pre.parentElement?.classList.contains("chat-code-block")) continue;
      const wrap = document.createElement("div");
      wrap.className = "chat-code-block";
      const bar = document.createElement("div");
      bar.className = "chat-code-bar";
      const lang = document.createElement("span");
      lang.textContent = pre.dataset.lang || "text";
      const button = document.createElement("button");
      button.type = "button";
      button.className = "copy-code";
      button.textContent = "Copy";
      button.title = "Copy the code";
      bar.append(lang, button);
      pre.replaceWith(wrap);
      wrap.append(bar, pre);
    }
  });
  const onClick = (ev: React.MouseEvent) => {
    const button = (ev.target as HTMLElement).closest("button.copy-code");
    if (!button) return;
    const code = button.closest(".chat-code-block")?.querySelector("pre")?.textContent ?? "";
    copyText(code).then(
      () => (button.textContent = "Copied"),
      (e) => (button.textContent = `Copy failed: ${e instanceof Error ? e.message : String(e)}`),
    );
    setTimeout(() => (button.textContent = "Copy"), 2000);
  };
  return (
    <div ref={box} onClick={onClick}>
      <div className="markdown chat-answer">
        {blocks.map((block, i) => (
          <Block key={i} block={block} />
        ))}
      </div>
    </div>
  );
}
