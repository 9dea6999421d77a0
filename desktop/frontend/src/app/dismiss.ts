// What every pop-over and every question in the page shares: it closes on
// Escape and on a press outside it.
import { useEffect, useRef, type RefObject } from "react";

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
