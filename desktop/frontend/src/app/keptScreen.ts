// A picture of the conversation the window was closed on, drawn at its next
// start before any of the page's code has run: the program asks the page
// for it as the window closes (window.corvantaKeptScreen), keeps it, and
// puts it into the next start's page, over the frame, as plain HTML after a
// gate of its own that lets through only the elements and attributes below
// (nothing that loads or runs anything). A small script of the page
// (index.html) scrolls it as it was and gives its composer the focus, so
// what is typed goes in at once. Only its composer takes input; the rest
// is inert. Once the conversation itself is rendered beneath it, the
// picture gives way (handOverKeptScreen): what was typed into it, its
// selection and the focus go to the real composer. Any other end of the
// start (an error, another screen, a kid's account) drops it, keeping what
// was typed as the session's draft.
import { afterStart, reachedStep } from "./startTimeline";
import { focusAtEnd } from "./fields";
import { useApp } from "./store";
import { isKidAccount, useAccount } from "../account/kidFrame";
import { keepDraft, readDraft } from "../screens/chat/drafts";

// What the program's gate lets through (the lists of desktop/src/assets/
// kept_screen.cpp, which a test holds these to); anything else is left out of the
// picture here (a form is drawn as the box it is, an element of any other
// kind as an empty box of its size).
export const KEPT_TAGS: ReadonlySet<string> = new Set(
  (
    "a abbr article aside b bdi bdo blockquote br button caption code col colgroup dd del details dfn div dl dt em " +
    "fieldset figcaption figure footer h1 h2 h3 h4 h5 h6 header hr i input ins kbd label legend li main mark menu nav " +
    "ol optgroup option output p pre progress q s samp section select small span strong sub summary sup table tbody td " +
    "textarea tfoot th thead time tr u ul var wbr svg g path circle ellipse line polyline polygon rect defs " +
    "lineargradient radialgradient stop clippath mask symbol title desc tspan text"
  ).split(" "),
);
export const VOID_TAGS: ReadonlySet<string> = new Set(["br", "col", "hr", "input", "wbr"]);
export const KEPT_ATTRIBUTES: ReadonlySet<string> = new Set(
  (
    "class style role title tabindex type disabled readonly checked selected value placeholder rows cols maxlength " +
    "minlength spellcheck autocomplete autocapitalize autocorrect wrap dir lang hidden inert open colspan rowspan " +
    "scope start reversed datetime width height draggable name viewbox d fill stroke stroke-width stroke-linecap " +
    "stroke-linejoin stroke-dasharray stroke-opacity fill-rule fill-opacity clip-rule clip-path x y x1 y1 x2 y2 cx cy " +
    "r rx ry points transform xmlns opacity focusable preserveaspectratio offset stop-color stop-opacity " +
    "gradientunits gradienttransform text-anchor dominant-baseline font-size font-weight"
  ).split(" "),
);
const SCOPED_ATTRIBUTE = /^(aria|data)-[a-z0-9._-]+$/;
export function keptAttribute(name: string): boolean {
  const lower = name.toLowerCase();
  return KEPT_ATTRIBUTES.has(lower) || SCOPED_ATTRIBUTE.test(lower);
}

// The program keeps a picture of at most this many bytes.
export const KEPT_BYTES = 2 * 1024 * 1024;

const escapeText = (s: string) =>
  s
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/\u00a0/g, "&nbsp;");
// (a value's < and > too: nothing in a picture reads as a tag in any context)
const escapeValue = (s: string) =>
  s
    .replace(/&/g, "&amp;")
    .replace(/"/g, "&quot;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/\u00a0/g, "&nbsp;");

export interface PictureOptions {
  // the composer that keeps its place in the picture as its one live field
  composer: HTMLTextAreaElement;
  sessionId: string;
}

// The HTML of `nodes` (the frame's elements) in the form the gate takes:
// allowed elements and attributes only, each attribute as name="value",
// fields with what they hold now, scrolled boxes with their offset, and
// everything but the composer and the elements around it inert.
export function pictureHtml(nodes: Iterable<Node>, { composer, sessionId }: PictureOptions): string {
  const around = new Set<Node>();
  for (let n: Node | null = composer; n; n = n.parentNode) around.add(n);
  const out: string[] = [];
  const attribute = (name: string, value: string) => out.push(` ${name}="${escapeValue(value)}"`);
  const walk = (node: Node, parentAround: boolean) => {
    if (node.nodeType === Node.TEXT_NODE) {
      out.push(escapeText(node.nodeValue ?? ""));
      return;
    }
    if (node.nodeType !== Node.ELEMENT_NODE) return;
    const el = node as Element;
    // a form is a box like any other in the picture (nothing in it is sent)
    const tag = el.localName === "form" ? "div" : el.localName;
    const inert = parentAround && !around.has(el);
    if (!KEPT_TAGS.has(tag.toLowerCase())) {
      // kept as room of its size, so that nothing around it moves
      const box = el.getBoundingClientRect();
      out.push(`<span style="display:inline-block;width:${Math.round(box.width)}px;height:${Math.round(box.height)}px"></span>`);
      return;
    }
    out.push(`<${tag}`);
    for (const a of Array.from(el.attributes)) {
      if (a.name === "value" || a.name === "inert" || !keptAttribute(a.name)) continue;
      attribute(a.name, a.value);
    }
    if (inert) out.push(` inert=""`);
    if (el.scrollTop > 0) attribute("data-kept-scroll-top", String(Math.round(el.scrollTop)));
    if (el instanceof HTMLInputElement) {
      if (el.type === "checkbox" || el.type === "radio") {
        if (el.checked && !el.hasAttribute("checked")) out.push(` checked=""`);
      } else attribute("value", el.value);
    }
    if (el === composer) {
      out.push(` data-kept-composer=""`);
      attribute("data-kept-session", sessionId);
      attribute("data-kept-start", String(composer.selectionStart));
      attribute("data-kept-end", String(composer.selectionEnd));
    }
    out.push(">");
    if (el instanceof HTMLTextAreaElement) {
      // the parser drops a field's first line break
      out.push((el.value.startsWith("\n") ? "\n" : "") + escapeText(el.value));
    } else if (!VOID_TAGS.has(tag) && !el.hasAttribute("data-not-kept")) {
      // (an element marked so is kept as its box alone: what it holds is
      // true only of the moment, the connection's state)
      const mine = around.has(el);
      for (const child of Array.from(el.childNodes)) walk(child, mine);
    }
    if (!VOID_TAGS.has(tag)) out.push(`</${tag}>`);
  };
  for (const n of nodes) walk(n, true);
  return out.join("");
}

// The stylesheets the page links itself: its next start has them already.
const pageSheets = new Set<string>();
if (typeof document !== "undefined")
  for (const l of Array.from(document.querySelectorAll<HTMLLinkElement>('link[rel="stylesheet"]'))) pageSheets.add(l.href);

// What the program keeps as the window closes: the conversation on the
// screen as a picture, or null when the window shows anything else (another
// screen, a dialog, an account not yet known or a kid's, a start not over).
export function keptScreenJson(): string | null {
  try {
    if (shown() || !startOver) return null;
    const account = useAccount.getState();
    const app = useApp.getState();
    if (app.screen !== "chat" || account.type === null || isKidAccount(account.type) || account.error !== null) return null;
    const root = document.getElementById("root");
    const composer = document.getElementById("chat-input");
    const sessionId = app.sessionId;
    if (!root || !(composer instanceof HTMLTextAreaElement) || !sessionId || !root.contains(composer)) return null;
    // the conversation opens at its end: a picture of it scrolled back
    // elsewhere would give way to another place
    const log = root.querySelector(".chat-conversation");
    if (!log || log.scrollHeight - log.scrollTop - log.clientHeight > 48 || root.querySelector('[aria-modal="true"]')) return null;
    const html = pictureHtml(root.childNodes, { composer, sessionId });
    if (new TextEncoder().encode(html).length > KEPT_BYTES) return null;
    const styles = Array.from(document.querySelectorAll<HTMLLinkElement>('link[rel="stylesheet"]'))
      .filter((l) => !pageSheets.has(l.href) && l.sheet)
      .map((l) => new URL(l.href).pathname)
      .filter((p) => /^\/assets\/[^/]+\.css$/.test(p));
    return JSON.stringify({ version: 1, width: innerWidth, height: innerHeight, styles, html });
  } catch {
    return null;
  }
}

let startOver = false;
declare global {
  interface Window {
    corvantaKeptScreen?: () => string | null;
    // when the page's script saw the picture drawn: the frame after the one that drew it
    corvantaKeptDrawn?: number;
  }
}

// The picture, while it is on the screen.
function shown(): HTMLElement | null {
  return typeof document === "undefined" ? null : document.getElementById("kept-screen");
}

function keptComposer(picture: HTMLElement | null = shown()): HTMLTextAreaElement | null {
  const c = picture?.querySelector("textarea[data-kept-composer]");
  return c instanceof HTMLTextAreaElement ? c : null;
}

// What the picture's composer holds for this session, while it is shown.
export function keptComposerText(sessionId: string): string | null {
  const c = keptComposer();
  return c && c.dataset.keptSession === sessionId ? c.value : null;
}

// Calls `changed` with what the picture's composer holds whenever it is
// typed into, while the picture is shown; returns the way to stop.
export function followKeptComposer(sessionId: string, changed: (text: string) => void): () => void {
  const c = keptComposer();
  if (!c || c.dataset.keptSession !== sessionId) return () => undefined;
  const input = () => changed(c.value);
  c.addEventListener("input", input);
  return () => c.removeEventListener("input", input);
}

// The picture goes: what was typed into it is kept as its session's draft.
export function dropKeptScreen(): void {
  const picture = shown();
  if (!picture) return;
  const c = keptComposer(picture);
  const session = c?.dataset.keptSession;
  if (c && session && c.value !== c.defaultValue) keepDraft(session, { text: c.value, attachment: readDraft(session).attachment });
  picture.remove();
}

// The conversation of `sessionId` is rendered beneath the picture, its
// composer `field`: the picture gives way to it, the composer taking what
// was typed, where the caret was, and the focus when the picture's had it.
export function handOverKeptScreen(sessionId: string, field: HTMLTextAreaElement | null): void {
  const picture = shown();
  const c = keptComposer(picture);
  if (!picture || !c || c.dataset.keptSession !== sessionId || !field) {
    // (a picture of another session: the focus it had goes to this composer)
    const had = !!c && document.activeElement === c;
    dropKeptScreen();
    if (had && field) focusAtEnd(field);
    return;
  }
  const focused = document.activeElement === c;
  const [start, end] = [c.selectionStart, c.selectionEnd];
  if (field.value !== c.value) field.value = c.value;
  picture.remove();
  if (focused) {
    field.focus({ preventScroll: true });
    field.setSelectionRange(start, end);
  }
  const drawn = window.corvantaKeptDrawn;
  if (typeof drawn === "number") reachedStep("kept", drawn);
}

// Whether the window opened on a picture of this session's conversation.
export function keptScreenOf(sessionId: string): boolean {
  return keptComposer()?.dataset.keptSession === sessionId;
}

if (typeof window !== "undefined") {
  window.corvantaKeptScreen = keptScreenJson;
  afterStart(() => {
    startOver = true;
    dropKeptScreen();
  });
  // a kid's window shows nothing of a grown-up's before its frame
  useAccount.subscribe((s) => {
    if (isKidAccount(s.type)) dropKeptScreen();
  });
}
