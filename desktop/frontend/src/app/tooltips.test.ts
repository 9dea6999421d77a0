// @vitest-environment jsdom
// The window's own tooltip takes an element's title over (so the engine
// draws none) and keeps the element named; it goes below the element, or
// above it at the window's foot, always inside the window.
import { describe, expect, it } from "vitest";
import { tipOwner, tipPlace } from "./tooltips";

describe("an element's title, taken over", () => {
  it("moves to data-tip, and a control named by its title alone keeps that name", () => {
    document.body.innerHTML = `<button id="plus" title="Add a project">+</button><button id="bare" title="Close"></button>
      <span title=""><b id="inside">x</b></span>`;
    const plus = tipOwner(document.getElementById("plus"));
    expect(plus?.id).toBe("plus");
    expect(plus?.hasAttribute("title")).toBe(false);
    expect(plus?.dataset.tip).toBe("Add a project");
    expect(plus?.hasAttribute("aria-label")).toBe(false);
    const bare = tipOwner(document.getElementById("bare"));
    expect(bare?.getAttribute("aria-label")).toBe("Close");
    // a second look finds the same tip
    expect(tipOwner(document.getElementById("plus"))?.dataset.tip).toBe("Add a project");
    // an empty title is no tip
    expect(tipOwner(document.getElementById("inside"))).toBeNull();
  });
});

describe("where the tooltip goes", () => {
  const view = { width: 900, height: 600 };
  it("below the element, centred on it", () => {
    expect(tipPlace({ left: 100, top: 50, bottom: 70, width: 20 }, { width: 80, height: 24 }, view)).toEqual({ left: 70, top: 76 });
  });
  it("above it at the window's foot, and inside the window at its edges", () => {
    expect(tipPlace({ left: 880, top: 580, bottom: 598, width: 16 }, { width: 200, height: 30 }, view)).toEqual({ left: 696, top: 544 });
    expect(tipPlace({ left: 0, top: 10, bottom: 20, width: 10 }, { width: 300, height: 20 }, view).left).toBe(4);
  });
});
