import { describe, expect, test } from "vitest";
import { JSDOM } from "jsdom";
import { MAX_PREVIEW_DEPTH, cssValue, designPreviewDocument, usageLines } from "./preview";

const parse = (html: string) => new JSDOM(html).window.document;
const HOSTILE = `<b>bold</b><script>alert(1)</script><img src=x onerror=alert(2)>"'&`;

describe("designPreviewDocument", () => {
  test("every text slot of every node type stays text", () => {
    const h = HOSTILE;
    const node = (node_type: string, props: Record<string, unknown>) => ({ node_type, props, children: [] });
    const root = {
      node_type: "container",
      props: { title: h },
      children: [
        node("text", { text: h }),
        node("navbar", { brand: h, links: [h], ctaText: h }),
        node("hero", { headline: h, subtext: h, ctaText: h, ctaSecondaryText: h }),
        node("feature_grid", { columns: 3, features: [{ title: h, description: h }] }),
        node("footer", { brand: h, columns: [{ title: h, links: [h] }], copyright: h }),
        node("form", {
          fields: [
            { label: h, placeholder: h, type: `text" onfocus="x`, required: true },
            { label: h, type: "textarea", placeholder: h },
          ],
          submitText: h,
        }),
        node("sidebar", { items: [{ label: h, active: true }] }),
        node("stat", { label: h, value: h }),
        node("avatar", { fallback: h, src: "http://example.com/a.png" }),
        node("activity_feed", { items: [{ text: h, time: h }] }),
        node("map_placeholder", { label: h }),
        node("card", {
          title: h,
          price: h,
          period: h,
          excerpt: h,
          body: h,
          date: h,
          author: h,
          tag: h,
          tags: [h],
          features: [h],
          ctaText: h,
        }),
        node(`x"><script>`, { text: h }),
      ],
    };
    const html = designPreviewDocument({ root }, "");
    const doc = parse(html);
    expect(doc.querySelectorAll("b, script, img").length).toBe(0);
    expect([...doc.querySelectorAll("*")].flatMap((e) => e.getAttributeNames()).filter((a) => a.startsWith("on"))).toEqual([]);
    // 13 nodes and their many slots: each hostile text is there, as text
    const texts = [...doc.body.querySelectorAll("*")].filter((e) => e.children.length === 0).map((e) => e.textContent);
    expect(texts.filter((x) => x?.includes(HOSTILE)).length).toBeGreaterThanOrEqual(30);
    const placeholders = [...doc.querySelectorAll("input, textarea")].map((e) => e.getAttribute("placeholder"));
    expect(placeholders).toEqual([HOSTILE, HOSTILE]);
    expect(doc.querySelector("input")!.getAttribute("type")).toBe("text");
    expect(html).not.toContain("example.com");
  });

  test("props become CSS of the node's class only when they are plain values", () => {
    const root = {
      node_type: "container",
      props: {
        display: "grid",
        padding: "2rem",
        color: "red;} body{background:url(http://x.test/)}",
        background: "#fafafa",
        borderRadius: "xl",
        shadow: "lg",
        margin: "0 auto /* */",
        onclick: "x",
        width: "expression(alert(1))",
      },
      classes: ["grid-cols-3"],
      children: [{ node_type: "text", props: { text: "a", fontSize: 24, fontWeight: "700" } }],
    };
    const tokens = { borderRadius: { xl: "0.75rem" }, shadows: { lg: "0 10px 15px -3px rgb(0 0 0 / 0.1)" } };
    const doc = parse(designPreviewDocument({ root, tokens }, ""));
    const css = doc.querySelector("style")!.textContent!;
    const rule = (cls: string) => css.split("\n").find((l) => l.startsWith(`.${cls}{`));
    expect(rule("n0")).toBe(
      ".n0{display: grid;padding: 2rem;background: #fafafa;border-radius: 0.75rem;" +
        "box-shadow: 0 10px 15px -3px rgb(0 0 0 / 0.1);grid-template-columns: repeat(3, minmax(0, 1fr))}",
    );
    expect(rule("n1")).toBe(".n1{font-size: 24;font-weight: 700}");
    expect(css).not.toContain("x.test");
    expect(doc.querySelectorAll("[style]").length).toBe(0);
    expect(doc.querySelector(".n1")!.className).toBe("n1 t-text");
  });

  test.each([
    ["a plain colour", "#18181b", "#18181b"],
    ["a shorthand", "0 1px 2px rgb(0 0 0 / 0.05)", "0 1px 2px rgb(0 0 0 / 0.05)"],
    ["a declaration's end", "red; color: blue", null],
    ["a rule's end", "red}", null],
    ["an address", "url(https://x.test/a.png)", null],
    ["an at-rule", "@import 'x'", null],
    ["an escape", "\\72 ed", null],
    ["a comment", "red /* x */", null],
    ["the end of the style element", "</style><script>", null],
    ["an object", { a: 1 }, null],
  ])("cssValue: %s", (_, value, expected) => {
    expect(cssValue(value)).toBe(expected);
  });

  test("the style carries the window's nonce, escaped", () => {
    const doc = parse(designPreviewDocument({ root: { node_type: "text", props: { text: "x" } } }, `abc"><script>`));
    expect(doc.querySelector("style")!.getAttribute("nonce")).toBe(`abc"><script>`);
    expect(doc.querySelectorAll("script").length).toBe(0);
    expect(
      parse(designPreviewDocument({ root: {} }, ""))
        .querySelector("style")!
        .hasAttribute("nonce"),
    ).toBe(false);
  });

  test("a tree deeper than the bound is cut with a note, not drawn without end", () => {
    let root: Record<string, unknown> = { node_type: "text", props: { text: "bottom" } };
    for (let i = 0; i < 5000; i++) root = { node_type: "container", children: [root] };
    const doc = parse(designPreviewDocument({ root }, ""));
    expect(doc.querySelectorAll(".t-container").length).toBe(MAX_PREVIEW_DEPTH + 1);
    expect(doc.body.textContent).not.toContain("bottom");
    expect(doc.querySelector(".cut")!.textContent).toMatch(/^1 more part of the design not shown/);
  });
});

describe("usageLines", () => {
  test("says each generation's use in words, and what it cannot read", () => {
    const at = "2026-12-29T10:00:00Z";
    const lines = usageLines([
      {
        cost_usd: 0.0123,
        design_id: "d-1",
        input_tokens: 1000,
        model: "claude-x",
        operation: "generate",
        output_tokens: 234,
        timestamp: at,
        total_tokens: 1234,
      },
      { operation: "refine", total_tokens: 0 },
      "junk",
    ]);
    expect(lines).toEqual([
      `Generated ${new Date(at).toLocaleString()} with claude-x: $0.0123 · 1,234 tokens`,
      "Refined: cost not reported",
      "A usage record this window cannot read.",
    ]);
    expect(lines.join(" ")).not.toMatch(/d-1|[{}"]/);
    expect(usageLines({ not: "a list" })).toEqual(["The usage came in a form this window cannot read."]);
  });
});
