// The markdown helper: what a model or a file writes never reaches the
// page as a script, an event attribute or a javascript: link.
import { JSDOM } from "jsdom";
import { beforeAll, describe, expect, it } from "vitest";
import { renderMarkdown, usePurifierWindow } from "./render";

let doc: Document;
beforeAll(() => {
  const dom = new JSDOM("<!doctype html><body></body>");
  usePurifierWindow(dom.window as unknown as Window & typeof globalThis);
  doc = dom.window.document;
});

// The rendered HTML as elements, to ask what reached the page.
function rendered(text: string): HTMLElement {
  const box = doc.createElement("div");
  box.innerHTML = renderMarkdown(text);
  return box;
}

describe("renderMarkdown", () => {
  const hostile = [
    "<script>alert(1)</script>",
    "hi <img src=x onerror=alert(1)>",
    "[click](javascript:alert(1))",
    "[click](JaVaScRiPt:alert(1))",
    "[data](data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==)",
    '<a href="javascript:alert(1)" onclick="alert(1)">x</a>',
    "<svg><script>alert(1)</script></svg>",
    "<iframe src=\"https://example.com\"></iframe>",
    "![x](javascript:alert(1))",
    '<div onmouseover="alert(1)">hover</div>',
    "```\n</code></pre><script>alert(1)</script>\n```",
  ];
  it.each(hostile)("keeps %j from running", (text) => {
    const box = rendered(text);
    expect(box.querySelectorAll("script, iframe, object, embed, style").length).toBe(0);
    for (const el of box.querySelectorAll("*")) {
      for (const attr of el.getAttributeNames()) expect(attr.startsWith("on")).toBe(false);
      for (const attr of ["href", "src"]) expect(el.getAttribute(attr) ?? "").not.toMatch(/^\s*(javascript|data|vbscript):/i);
    }
  });

  it("renders markdown, safe links and highlighted code", () => {
    const box = rendered("# Title\n\n**bold** [site](https://example.com)\n\n```ts\nconst x: number = 1;\n```\n");
    expect(box.querySelector("h1")?.textContent).toBe("Title");
    expect(box.querySelector("strong")?.textContent).toBe("bold");
    const a = box.querySelector("a")!;
    expect([a.getAttribute("href"), a.getAttribute("rel")]).toEqual(["https://example.com", "noopener noreferrer"]);
    const code = box.querySelector("pre.code code.hljs")!;
    expect(code.textContent).toBe("const x: number = 1;\n");
    expect(code.querySelector(".hljs-keyword")?.textContent).toBe("const");
    // raw HTML is shown as text, not made into elements
    expect(rendered("<b>not bold</b>").querySelector("b")).toBeNull();
  });
});
