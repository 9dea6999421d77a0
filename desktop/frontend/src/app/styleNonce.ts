// The window's style nonce and the libraries' own <style> elements. The
// window's content policy admits an inline style only with the nonce of
// the page it served; the style sheets of the bundle come from the page's
// own origin and need none. CodeMirror takes the nonce (EditorView.cspNonce);
// xterm.js makes its <style> elements (its rows' font, colours and cell
// sizes) while its terminal opens, with no way to name a nonce, so
// `withPageStyleNonce` gives every <style> made during that call the nonce.

// The nonce of the page's own inline <style> (the property, as the
// attribute is hidden once the page is parsed); "" outside the window.
export function pageStyleNonce(doc: Document): string {
  const style = doc.querySelector<HTMLStyleElement>("style[nonce]");
  return style?.nonce || style?.getAttribute("nonce") || "";
}

// Runs `make` (which makes the elements it needs synchronously) with every
// <style> element that `doc` makes meanwhile carrying the page's nonce.
export function withPageStyleNonce<T>(doc: Document, make: () => T): T {
  const nonce = pageStyleNonce(doc);
  if (!nonce || Object.prototype.hasOwnProperty.call(doc, "createElement")) return make();
  const create = Document.prototype.createElement;
  // the document's own property, over the prototype's, for this call only
  Object.defineProperty(doc, "createElement", {
    configurable: true,
    value: function (this: Document, ...args: Parameters<Document["createElement"]>) {
      const element = create.apply(this, args);
      if (element instanceof HTMLStyleElement) element.setAttribute("nonce", nonce);
      return element;
    },
  });
  try {
    return make();
  } finally {
    delete (doc as { createElement?: unknown }).createElement;
  }
}
