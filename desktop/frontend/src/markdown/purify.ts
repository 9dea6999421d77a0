// The one sanitizer of rendered markdown (DOMPurify): no scripts, no event
// attributes, no javascript: or data: links, no image that loads by itself.
// Apart from the renderer (./render), so that answers drawn from what was
// kept (./blocks) are sanitized without the parser and the highlighter.
import DOMPurify from "dompurify";

const SAFE_LINK = /^(https?:|mailto:|#)/i;

// DOMPurify needs a window: the page's, or (in tests) one given here. Two
// sanitizers of the same rules: one answers text, the other the sanitized
// tree (several blocks sanitized in one pass, then parted).
type Purifier = ReturnType<typeof DOMPurify>;
let purifier: Purifier | null = null;
let treePurifier: Purifier | null = null;

export function usePurifierWindow(w: Window & typeof globalThis): void {
  purifier = configure(DOMPurify(w), false);
  treePurifier = configure(DOMPurify(w), true);
}

// Set once: a configuration given with every call is read again at every
// call, which cost a millisecond a block in a long answer.
function configure(p: Purifier, tree: boolean): Purifier {
  p.setConfig({ USE_PROFILES: { html: true }, FORBID_TAGS: ["style", "form", "input"], RETURN_DOM: tree });
  p.addHook("afterSanitizeAttributes", (node) => {
    if (node.tagName === "A") {
      const href = node.getAttribute("href") ?? "";
      if (!SAFE_LINK.test(href.trim())) node.removeAttribute("href");
      node.setAttribute("rel", "noopener noreferrer");
      node.setAttribute("target", "_blank");
    }
    // answers load no image: whatever made one, it keeps no address
    if (node.tagName === "IMG") {
      node.removeAttribute("src");
      node.removeAttribute("srcset");
    }
  });
  return p;
}

export function sanitize(html: string): string {
  if (!purifier) purifier = configure(DOMPurify(window), false);
  return purifier.sanitize(html);
}

// Several blocks' HTML sanitized in one pass, each in a box of its own:
// a pass costs about as much for one small block as for many (the page a
// streamed answer adds several blocks to at once).
export function sanitizeEach(htmls: readonly string[]): string[] {
  if (htmls.length === 1) return [sanitize(htmls[0]!)];
  if (!treePurifier) treePurifier = configure(DOMPurify(window), true);
  const body = treePurifier.sanitize(htmls.map((h) => `<div>${h}</div>`).join("")) as unknown as HTMLElement;
  const boxes = [...body.children];
  // a box that did not come back whole (no markdown makes one) reads each alone
  if (boxes.length !== htmls.length || boxes.some((b) => b.tagName !== "DIV")) return htmls.map(sanitize);
  return boxes.map((b) => b.innerHTML);
}
