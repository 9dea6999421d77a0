// The window's tooltips, drawn by the page in its own theme: the engine's
// own for a `title` is a GTK window in the WebKitGTK window (light, or an
// empty black box where nothing composites it, as under Xvfb). An element
// pointed at or given the keyboard's focus shows its title in one tooltip
// of the page, beside it; its title moves to data-tip so that the engine
// draws none, and an element that was named only by it keeps that name.
import { useEffect } from "react";

const SHOW_AFTER_MS = 450;
// a tooltip's text is the element's own, cut for the box
const MAX_CHARS = 400;

// The element whose tooltip `target` shows, taking its title over; none
// when neither it nor a parent has one.
export function tipOwner(target: EventTarget | null): HTMLElement | null {
  if (!(target instanceof Element)) return null;
  const el = target.closest<HTMLElement>("[title], [data-tip]");
  if (!el) return null;
  const title = el.getAttribute("title");
  if (title !== null) {
    el.removeAttribute("title");
    if (title.trim()) el.dataset.tip = title;
    // a control named by its title alone keeps the name
    const named = el.getAttribute("aria-label") || el.getAttribute("aria-labelledby") || el.textContent?.trim();
    if (!named && title.trim()) el.setAttribute("aria-label", title);
  }
  return el.dataset.tip ? el : null;
}

// Where the tooltip goes: below the element, else above it, inside the view.
export function tipPlace(
  owner: { left: number; top: number; bottom: number; width: number },
  tip: { width: number; height: number },
  view: { width: number; height: number },
): { left: number; top: number } {
  const gap = 6;
  const left = Math.max(4, Math.min(owner.left + owner.width / 2 - tip.width / 2, view.width - tip.width - 4));
  const below = owner.bottom + gap;
  const top = below + tip.height <= view.height - 4 ? below : Math.max(4, owner.top - gap - tip.height);
  return { left, top };
}

export function useTooltips(): void {
  useEffect(() => {
    // in the page only while it shows
    const tip = document.createElement("div");
    tip.className = "page-tooltip";
    tip.setAttribute("role", "tooltip");
    tip.id = "page-tooltip";
    let owner: HTMLElement | null = null;
    let timer = 0;
    const hide = () => {
      window.clearTimeout(timer);
      if (owner?.getAttribute("aria-describedby") === tip.id) owner.removeAttribute("aria-describedby");
      owner = null;
      tip.remove();
      tip.textContent = "";
    };
    const show = (el: HTMLElement) => {
      if (!el.isConnected || !el.dataset.tip) return;
      tip.textContent = el.dataset.tip.length > MAX_CHARS ? `${el.dataset.tip.slice(0, MAX_CHARS)}…` : el.dataset.tip;
      document.body.append(tip);
      const at = tipPlace(el.getBoundingClientRect(), tip.getBoundingClientRect(), { width: innerWidth, height: innerHeight });
      tip.style.left = `${Math.round(at.left)}px`;
      tip.style.top = `${Math.round(at.top)}px`;
      if (!el.hasAttribute("aria-describedby")) el.setAttribute("aria-describedby", tip.id);
    };
    const point = (e: Event, delay: number) => {
      const el = tipOwner(e.target);
      if (el === owner) return;
      hide();
      if (!el) return;
      owner = el;
      timer = window.setTimeout(() => show(el), delay);
    };
    const over = (e: PointerEvent) => point(e, SHOW_AFTER_MS);
    const focus = (e: FocusEvent) => {
      if (e.target instanceof Element && e.target.matches(":focus-visible")) point(e, SHOW_AFTER_MS);
    };
    const out = (e: PointerEvent) => {
      if (owner && !(e.relatedTarget instanceof Node && owner.contains(e.relatedTarget))) hide();
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape" || !owner?.contains(document.activeElement)) hide();
    };
    document.addEventListener("pointerover", over, true);
    document.addEventListener("pointerout", out, true);
    document.addEventListener("focusin", focus, true);
    document.addEventListener("focusout", hide, true);
    document.addEventListener("pointerdown", hide, true);
    document.addEventListener("keydown", key, true);
    window.addEventListener("scroll", hide, true);
    return () => {
      hide();
      document.removeEventListener("pointerover", over, true);
      document.removeEventListener("pointerout", out, true);
      document.removeEventListener("focusin", focus, true);
      document.removeEventListener("focusout", hide, true);
      document.removeEventListener("pointerdown", hide, true);
      document.removeEventListener("keydown", key, true);
      window.removeEventListener("scroll", hide, true);
    };
  }, []);
}
