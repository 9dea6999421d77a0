// The one question asked before an action that throws away what a person
// made and has not committed (a merge's resolutions, a file's changes, a
// worktree, the files a checkpoint puts back): it names what is lost, its
// Cancel is the default (focused, so Enter keeps the work), and Escape or a
// press outside it cancels too. Nothing runs before the confirm button.
import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { useDismiss } from "./dismiss";

export interface AskFirstProps {
  // the button that asks, as the screen shows it ("Abort merge", "Discard…")
  label: ReactNode;
  // its accessible name and tooltip, where the label alone is not enough
  buttonName?: string;
  buttonTitle?: string;
  buttonClass?: string;
  disabled?: boolean;
  // the question ("Abort the merge?") and what is lost, named
  question: string;
  loses: ReactNode;
  // the confirm button's words ("Abort the merge")
  confirm: string;
  // the action, once confirmed; the question closes when it settles (its
  // error is the caller's to show)
  run: () => Promise<unknown>;
  // where the focus goes once the action has taken the asking button away
  // (a banner ended by it); the asking button itself otherwise
  focusAfter?: () => HTMLElement | null | undefined;
  // the question's place in the screen's layout
  className?: string;
}

export function AskFirst(p: AskFirstProps) {
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState(false);
  const trigger = useRef<HTMLButtonElement>(null);
  const box = useRef<HTMLSpanElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  const question = useId();
  const loses = useId();
  // back on the button that asked: a question that vanished with the focus
  // in it would leave the focus on the page's body
  const close = () => {
    setAsking(false);
    trigger.current?.focus({ preventScroll: true });
  };
  useDismiss(asking && !busy, box, close);
  const panel = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    if (!asking) return;
    cancel.current?.focus({ preventScroll: true });
    panel.current?.scrollIntoView({ block: "nearest" });
  }, [asking]);
  const yes = async () => {
    setBusy(true);
    try {
      await p.run();
    } finally {
      setBusy(false);
      setAsking(false);
    }
    // the action may have ended what held the button (a merge's banner)
    requestAnimationFrame(() => {
      const target = trigger.current?.isConnected ? trigger.current : p.focusAfter?.();
      target?.focus({ preventScroll: true });
    });
  };
  return (
    <span className="ask-first" ref={box}>
      <button
        type="button"
        ref={trigger}
        className={p.buttonClass}
        aria-label={p.buttonName}
        title={p.buttonTitle}
        aria-expanded={asking}
        aria-haspopup="dialog"
        disabled={p.disabled || busy}
        onClick={() => (asking ? close() : setAsking(true))}
      >
        {p.label}
      </button>
      {asking && (
        <span
          ref={panel}
          className={`ask-first-question ${p.className ?? ""}`}
          role="alertdialog"
          aria-labelledby={question}
          aria-describedby={loses}
        >
          <span className="ask-first-text">
            <strong id={question}>{p.question}</strong> <span id={loses}>{p.loses}</span>
          </span>
          <span className="ask-first-buttons">
            <button type="button" ref={cancel} onClick={close} disabled={busy}>
              Cancel
            </button>
            <button type="button" className="danger" onClick={() => void yes()} disabled={busy}>
              {p.confirm}
            </button>
          </span>
        </span>
      )}
    </span>
  );
}
