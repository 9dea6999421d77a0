// @vitest-environment jsdom
// The page's style nonce given to the <style> elements a library makes
// while one call runs, and to nothing made after it.
import { afterEach, describe, expect, it } from "vitest";
import { pageStyleNonce, withPageStyleNonce } from "./styleNonce";

afterEach(() => {
  document.head.innerHTML = "";
});

describe("withPageStyleNonce", () => {
  it("gives the page's nonce to the <style> elements made during the call only", () => {
    document.head.innerHTML = '<style nonce="n0nce">html { background: #0d0d0d }</style>';
    expect(pageStyleNonce(document)).toBe("n0nce");
    const made = withPageStyleNonce(document, () => [document.createElement("style"), document.createElement("div")]);
    expect(made[0]!.getAttribute("nonce")).toBe("n0nce");
    expect(made[1]!.hasAttribute("nonce")).toBe(false);
    expect(document.createElement("style").hasAttribute("nonce")).toBe(false);
    expect(Object.prototype.hasOwnProperty.call(document, "createElement")).toBe(false);
  });

  it("leaves the document as it was when the call throws, and does nothing outside the window", () => {
    document.head.innerHTML = '<style nonce="n0nce"></style>';
    expect(() =>
      withPageStyleNonce(document, () => {
        throw new Error("open failed");
      }),
    ).toThrow("open failed");
    expect(Object.prototype.hasOwnProperty.call(document, "createElement")).toBe(false);
    document.head.innerHTML = "";
    expect(pageStyleNonce(document)).toBe("");
    expect(withPageStyleNonce(document, () => document.createElement("style")).hasAttribute("nonce")).toBe(false);
  });
});
