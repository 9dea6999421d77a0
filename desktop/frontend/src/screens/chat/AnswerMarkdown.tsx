// An answer as sanitised markdown (the one renderer, ../../markdown; an
// answer kept from the start before drawn without it) with a copy button
// on each code block. Each top-level block is its own element,
// rendered again only when its source changes: a streamed answer of
// thousands of pieces redraws its last block, not the whole answer. The buttons are added to the rendered
// blocks after each render; one click handler on the answer serves them all.
import { memo, useLayoutEffect, useMemo, useRef, useSyncExternalStore } from "react";
import { answerDocument, drawableNow, loadRenderer, rendererLoaded, whenRendererLoaded } from "../../markdown/answers";
import type { MarkdownBlock, MarkdownDocument } from "../../markdown/blocks";
import { afterStart } from "../../app/startTimeline";

// The screens that draw answers have the renderer from the moment their
// code is here; at the window's start, once its first screen is drawn.
afterStart(() => void loadRenderer().catch(() => undefined));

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
  // An answer not kept from the start before is drawn once the renderer
  // is here (asked for then); the conversation draws none before it is.
  const withRenderer = useSyncExternalStore(whenRendererLoaded, rendererLoaded);
  const blocks = useMemo(() => {
    const doc = withRenderer || drawableNow(text) ? answerDocument(text, parsed.current) : null;
    if (doc) parsed.current = doc;
    else void loadRenderer().catch(() => undefined);
    return doc?.blocks ?? [];
  }, [text, withRenderer]);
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
