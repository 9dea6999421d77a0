// The keyboard's way between the window's regions. F6 goes to the shown
// screen's main controls (the part marked data-main-controls, else the
// screen's first control); pressed there, to the sidebar, then to the title
// bar, then to the screen's controls again. Shift+F6 goes the other way.
// From anywhere on a screen its main controls are one press away.
import { useEffect } from "react";

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// The first control a person can reach in `root`: drawn, not hidden away.
export function firstControl(root: Element | null): HTMLElement | null {
  if (!root) return null;
  const all = [...(root.matches(FOCUSABLE) ? [root as HTMLElement] : []), ...root.querySelectorAll<HTMLElement>(FOCUSABLE)];
  for (const el of all) {
    if (el.closest("[inert], [aria-hidden='true']")) continue;
    const box = el.getBoundingClientRect();
    if (box.width === 0 && box.height === 0) continue;
    if (el.classList.contains("visually-hidden") && !(el instanceof HTMLTextAreaElement || el instanceof HTMLInputElement)) continue;
    return el;
  }
  return null;
}

// The control the screen's keys lead to: the first of its main controls.
export function screenControl(): HTMLElement | null {
  const main = document.getElementById("main");
  const marked = main?.querySelector("[data-main-controls]") ?? null;
  return firstControl(marked) ?? firstControl(main);
}

type Region = "screen" | "sidebar" | "title";
const ORDER: Region[] = ["screen", "sidebar", "title"];

function regionTarget(region: Region): HTMLElement | null {
  if (region === "screen") return screenControl() ?? document.getElementById("main");
  if (region === "sidebar") return firstControl(document.querySelector(".sidebar"));
  return firstControl(document.querySelector(".title-bar"));
}

// Where the focus is now: in the screen's main controls, the sidebar, the
// title bar, or elsewhere (the rest of the screen, the status line, nothing).
function regionOf(el: Element | null): Region | "elsewhere" {
  if (!el) return "elsewhere";
  const controls = document.querySelector("#main [data-main-controls]");
  if (controls ? controls.contains(el) : el === screenControl()) return "screen";
  if (el.closest(".sidebar")) return "sidebar";
  if (el.closest(".title-bar")) return "title";
  return "elsewhere";
}

// Moves the focus to the screen's main controls; false when it has none.
export function focusScreenControls(): boolean {
  const target = regionTarget("screen");
  if (!target) return false;
  target.focus({ preventScroll: false });
  return true;
}

// The region F6 (or Shift+F6, `back`) leads to from where the focus is.
export function nextRegion(from: Region | "elsewhere", back: boolean): Region {
  if (from === "elsewhere") return "screen";
  const i = ORDER.indexOf(from);
  return ORDER[(i + (back ? ORDER.length - 1 : 1)) % ORDER.length]!;
}

export function useLandmarkKeys(): void {
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.key !== "F6" || e.ctrlKey || e.altKey || e.metaKey) return;
      // a dialog over the frame keeps the keys
      if (document.querySelector("[aria-modal='true']")) return;
      e.preventDefault();
      let region = nextRegion(regionOf(document.activeElement), e.shiftKey);
      // a region without a control is passed over
      for (let i = 0; i < ORDER.length; i++) {
        const target = regionTarget(region);
        if (target) {
          target.focus();
          return;
        }
        region = nextRegion(region, e.shiftKey);
      }
    };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, []);
}

// Moves the focus to the control after (or, `back`, before) `box` in the
// page's order, past everything inside it: the way out of a control that
// takes Tab itself (a terminal). False when there is none.
export function focusBeside(box: Element, back: boolean): boolean {
  const all = [...document.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => firstControl(el) === el);
  const outside = all.filter((el) => !box.contains(el));
  const after = (el: HTMLElement) => (box.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
  // past the page's last control, round to its first (and back), as Tab does
  const target = (back ? outside.filter((el) => !after(el)).pop() : outside.find(after)) ?? (back ? outside.at(-1) : outside[0]);
  if (!target) return false;
  target.focus();
  return true;
}
