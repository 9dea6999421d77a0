// The conversation as a virtualised list: only the rows near the view are
// in the page, so a session of thousands of messages opens at once. It
// opens at its last row and follows a streaming answer while the reader is
// at the bottom; scrolling up stops the following.
import { memo, startTransition, useEffect, useLayoutEffect, useRef, useState } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import type { Entry } from "./conversation";
import { EntryView, type EntryActions } from "./Entries";
import { drawableNow, loadRenderer } from "../../markdown/answers";
import { flushKept } from "../../markdown/kept";

// Within this many pixels of the end the list counts as at the bottom.
const BOTTOM_SLACK = 48;
// A row's height before it is measured: a message by its lines (a long
// line wraps, a code block adds its bar), any other row as a card. Close
// guesses let the first frame draw the rows it will keep: a guess far too
// small puts a dozen rows in it that measuring then pushes out of sight
// again, each drawn for nothing, over as many renders.
const ESTIMATE = 72;
const LINE = 21;
const WRAP = 90;
export function estimatedHeight(entry: Entry): number {
  if (entry.type !== "message") return ESTIMATE;
  let lines = 0;
  let fences = 0;
  for (const line of entry.content.split("\n")) {
    lines += Math.max(1, Math.ceil(line.length / WRAP));
    if (line.trimStart().startsWith("```")) fences += 1;
  }
  return Math.max(ESTIMATE, 40 + lines * LINE + (fences / 2) * 36);
}

// Rows drawn beyond those in sight. The list's first frame, which a window
// reopening on a conversation waits on, draws one: each row is markdown,
// highlighted code and a measure, and three more cost that frame nearly a
// third of its time (166 against 117 ms on two busy cores, in the window).
// The frame after it is painted adds the rest, so that a scroll finds them
// drawn, once the markdown renderer is here (see firstRowsDrawable). The
// rows in sight are drawn whole in the first frame, their code
// coloured: drawn plain and coloured later, a code block changed in sight
// (and, a pixel taller or shorter, moved the rows below it) a frame or
// hundreds of milliseconds after it first showed.
export const FIRST_OVERSCAN = 1;
export const OVERSCAN = 4;

// Whether the list may be drawn before the markdown renderer is loaded:
// every answer among the rows of its first frame (the last rows that fill
// the window by their guessed heights, and FIRST_OVERSCAN more) and the
// row after them was kept from the start before. The start before drew
// those rows and OVERSCAN more, so a window reopening on its conversation
// does not wait for the renderer; it is loaded after the first frame,
// before the rows beyond are drawn.
export function firstRowsDrawable(entries: readonly Entry[]): boolean {
  const height = typeof window === "undefined" ? 0 : window.innerHeight;
  let filled = 0;
  let beyond = FIRST_OVERSCAN + 1;
  for (let i = entries.length - 1; i >= 0; i--) {
    if (filled >= height && beyond-- <= 0) break;
    const entry = entries[i]!;
    if (entry.type === "message" && entry.role !== "user" && !drawableNow(entry.content)) return false;
    filled += estimatedHeight(entry);
  }
  return true;
}

// Drawn again only when its entries or actions change, not with every
// render of the screen around it (the session bar's answers).
export const Conversation = memo(function Conversation({ entries, actions }: { entries: readonly Entry[]; actions: EntryActions }) {
  const scroller = useRef<HTMLDivElement>(null);
  const atBottom = useRef(true);
  const [firstFrame, setFirstFrame] = useState(true);
  useEffect(() => {
    let next = 0;
    let live = true;
    const painted = requestAnimationFrame(() => {
      next = requestAnimationFrame(() => {
        const more = () => live && startTransition(() => setFirstFrame(false));
        // a renderer that does not load leaves the answers not kept undrawn, not the rows
        loadRenderer().then(more, more);
      });
    });
    return () => {
      live = false;
      cancelAnimationFrame(painted);
      cancelAnimationFrame(next);
    };
  }, []);
  // What the list drew at its start, its rows beyond the first frame's
  // among it, is kept for the next start at once: the window may be closed
  // within the moment kept answers otherwise wait to be written, and the
  // next start draws its first frame from them only when all its rows were.
  useEffect(() => {
    if (!firstFrame) flushKept();
  }, [firstFrame]);
  const virtualizer = useVirtualizer({
    count: entries.length,
    getScrollElement: () => scroller.current,
    estimateSize: (i) => estimatedHeight(entries[i]!),
    overscan: firstFrame ? FIRST_OVERSCAN : OVERSCAN,
    // the rows of the first frame, before the list is measured: the
    // conversation fills the window's height at most
    initialRect: { width: 0, height: typeof window === "undefined" ? 0 : window.innerHeight },
    getItemKey: (i) => entries[i]!.key,
    // the first rows drawn are the last ones, and rows put in front of the
    // shown ones (the older history) leave those where they are in sight
    initialOffset: () => entries.reduce((sum, e) => sum + estimatedHeight(e), 0),
    anchorTo: "end",
  });

  // follow the end while the reader is there; the reader's own new message
  // brings the view back to the end wherever it was
  const last = entries[entries.length - 1];
  const lastSize = last && last.type === "message" ? last.content.length : 0;
  const sending = last?.type === "message" && last.role === "user" && last.send === "sending";
  useLayoutEffect(() => {
    if (sending) atBottom.current = true;
    if (!atBottom.current || entries.length === 0) return;
    virtualizer.scrollToIndex(entries.length - 1, { align: "end" });
  }, [entries.length, lastSize, sending, virtualizer]);

  // a window made smaller keeps the end in view for a reader who was there
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const watch = new ResizeObserver(() => {
      if (atBottom.current && entries.length > 0) virtualizer.scrollToIndex(entries.length - 1, { align: "end" });
    });
    watch.observe(el);
    return () => watch.disconnect();
  }, [entries.length, virtualizer]);

  const items = virtualizer.getVirtualItems();
  return (
    <div
      ref={scroller}
      className="chat-conversation"
      role="log"
      aria-label="Conversation"
      aria-live="polite"
      tabIndex={0}
      onScroll={(ev) => {
        const el = ev.currentTarget;
        atBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight < BOTTOM_SLACK;
      }}
    >
      <div className="chat-conversation-inner" style={{ height: virtualizer.getTotalSize() }}>
        <div className="chat-conversation-rows">
          {items.map((item) => (
            <div
              key={item.key}
              data-index={item.index}
              ref={virtualizer.measureElement}
              className="chat-row"
              style={{ transform: `translateY(${item.start}px)` }}
            >
              <EntryView entry={entries[item.index]!} actions={actions} />
            </div>
          ))}
        </div>
      </div>
    </div>
  );
});
