// Restoring a checkpoint asks first, saying what it puts back; and what
// every popover of the chat shares: it closes on Escape and on a click
// outside it.
import { useEffect, useId, useRef, useState, type RefObject } from "react";
import { useAction } from "../../app/errors";
import { showFileName } from "../../daemon/fileName";

// Calls close() on Escape (which then stops nothing else, such as the
// running turn) and on a press outside `box`, while open.
export function useDismiss(open: boolean, box: RefObject<HTMLElement | null>, close: () => void) {
  const latest = useRef(close);
  latest.current = close;
  useEffect(() => {
    if (!open) return;
    const key = (ev: KeyboardEvent) => {
      if (ev.key !== "Escape" || ev.defaultPrevented) return;
      ev.preventDefault();
      ev.stopPropagation();
      latest.current();
    };
    const press = (ev: PointerEvent) => {
      if (box.current && ev.target instanceof Node && !box.current.contains(ev.target)) latest.current();
    };
    // in the capture phase: before the screen's own Escape (stop the turn)
    document.addEventListener("keydown", key, true);
    document.addEventListener("pointerdown", press, true);
    return () => {
      document.removeEventListener("keydown", key, true);
      document.removeEventListener("pointerdown", press, true);
    };
  }, [open, box]);
}

// What a restore does, in words: the question it asks and what follows
// for the files now. A file the call created did not exist before it: the
// restore deletes it.
export interface RestoreWords {
  question: string;
  warning: string;
}
export function restoreWords(files: readonly string[], before: string | undefined, created: readonly string[] = []): RestoreWords {
  const kept = files.filter((f) => !created.includes(f));
  const deleted = files.filter((f) => created.includes(f));
  const creator = before ?? "the call";
  const them = (n: number) => (n > 1 ? "them" : "it");
  if (files.length && !kept.length)
    return {
      question: `Delete ${deleted.map(showFileName).join(", ")}?`,
      warning: `${creator} created ${them(deleted.length)}: restoring this checkpoint deletes ${them(deleted.length)}.`,
    };
  const named = kept.length ? kept.map(showFileName).join(", ") : "the files of this checkpoint";
  const what = before ? `${named} as ${kept.length > 1 ? "they were" : "it was"} before ${before}` : named;
  const overwritten = `What is in ${kept.length > 1 ? "these files" : "the file"} now is overwritten.`;
  if (!deleted.length) return { question: `Restore ${what}?`, warning: overwritten };
  return {
    question: `Restore ${what}, and delete ${deleted.map(showFileName).join(", ")}?`,
    warning: `${overwritten} ${creator} created ${deleted.map(showFileName).join(", ")}: ${deleted.length > 1 ? "they go" : "it goes"}.`,
  };
}

// A Restore button that asks first. `restore` runs once the user said yes;
// its error (thrown) is shown beside the button.
export function RestoreButton({ words, restore }: { words: RestoreWords; restore: () => Promise<unknown> }) {
  const [asking, setAsking] = useState(false);
  const action = useAction();
  const box = useRef<HTMLDivElement>(null);
  const first = useRef<HTMLButtonElement>(null);
  const dialog = useRef<HTMLDivElement>(null);
  const title = useId();
  useDismiss(asking, box, () => setAsking(false));
  useEffect(() => {
    if (!asking) return;
    first.current?.focus({ preventScroll: true });
    dialog.current?.scrollIntoView({ block: "nearest" });
  }, [asking]);
  const yes = () =>
    action.run(async () => {
      await restore();
      setAsking(false);
    });
  return (
    <span className="chat-restore" ref={box}>
      <button type="button" aria-expanded={asking} onClick={() => setAsking(!asking)}>
        Restore
      </button>
      {asking && (
        <div className="chat-restore-confirm" role="dialog" aria-labelledby={title} ref={dialog}>
          <p id={title}>{words.question}</p>
          <p className="muted">{words.warning}</p>
          <div className="chat-row-actions">
            <button ref={first} type="button" className="primary" disabled={action.busy} onClick={() => void yes()}>
              Restore
            </button>
            <button type="button" onClick={() => setAsking(false)}>
              Cancel
            </button>
          </div>
        </div>
      )}
      {action.error && (
        <span className="chat-bar-note bad" role="alert">
          Restore failed: {action.error}
        </span>
      )}
    </span>
  );
}
