// @vitest-environment jsdom
// The one tab bar: a click or the arrow keys (wrapping at both ends) select
// a tab and move the focus to it, only the selected tab is a tab stop, and
// the ids tie each tab to its panel under the label's prefix or the one
// named.
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { Tabs, type Tab } from "./Tabs";
import { useApp } from "./store";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let box: HTMLDivElement;
let root: Root;

beforeEach(() => {
  box = document.createElement("div");
  document.body.append(box);
  root = createRoot(box);
});

afterEach(() => {
  act(() => root.unmount());
  box.remove();
});

const panel = (text: string) => () => createElement("p", null, text);
const TABS: Tab[] = [
  { id: "one", label: "One", panel: panel("first panel") },
  { id: "two", label: "Two", panel: panel("second panel") },
  { id: "three", label: "Three", panel: panel("third panel") },
];

async function show(idPrefix?: string) {
  await act(async () => root.render(createElement(Tabs, { label: "Some screen", tabs: TABS, idPrefix })));
}

const tabs = () => [...box.querySelectorAll<HTMLButtonElement>('[role="tab"]')];
const selected = () => tabs().find((t) => t.getAttribute("aria-selected") === "true")!;
const shownPanel = () => box.querySelector('[role="tabpanel"]')!;

async function press(key: string) {
  await act(async () => {
    (document.activeElement as HTMLElement).dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true }));
  });
}

describe("Tabs", () => {
  test("the first tab is selected, its panel shown and tied to it", async () => {
    await show();
    expect(tabs().map((t) => [t.id, t.textContent, t.tabIndex])).toEqual([
      ["some-screen-tab-one", "One", 0],
      ["some-screen-tab-two", "Two", -1],
      ["some-screen-tab-three", "Three", -1],
    ]);
    expect(shownPanel().id).toBe("some-screen-panel-one");
    expect(shownPanel().getAttribute("aria-labelledby")).toBe("some-screen-tab-one");
    expect(selected().getAttribute("aria-controls")).toBe(shownPanel().id);
    expect(shownPanel().textContent).toBe("first panel");
    expect(box.querySelector('[role="tablist"]')!.getAttribute("aria-label")).toBe("Some screen");
  });

  test("the arrow keys wrap around and take the focus along; a click selects", async () => {
    await show("named");
    tabs()[0]!.focus();
    const steps: [string, string][] = [
      ["ArrowLeft", "three"],
      ["ArrowRight", "one"],
      ["ArrowRight", "two"],
      ["Enter", "two"],
    ];
    for (const [key, want] of steps) {
      await press(key);
      expect(selected().id).toBe(`named-tab-${want}`);
      expect(document.activeElement).toBe(selected());
      expect(selected().tabIndex).toBe(0);
      expect(shownPanel().id).toBe(`named-panel-${want}`);
    }
    await act(async () => tabs()[2]!.click());
    expect(selected().id).toBe("named-tab-three");
    expect(shownPanel().textContent).toBe("third panel");
    expect(tabs().filter((t) => t.tabIndex === 0)).toHaveLength(1);
  });
});

describe("a tab asked for by name", () => {
  test("is shown when the bar is drawn, and again at each ask while it is; another bar's ask is not its", async () => {
    useApp.getState().showTab("settings", "Some screen", "three");
    await show();
    expect(selected().id).toBe("some-screen-tab-three");
    await act(async () => tabs()[0]!.click());
    expect(selected().id).toBe("some-screen-tab-one");
    await act(async () => useApp.getState().showTab("settings", "Another screen", "two"));
    expect(selected().id).toBe("some-screen-tab-one");
    await act(async () => useApp.getState().showTab("settings", "Some screen", "two"));
    expect(selected().id).toBe("some-screen-tab-two");
    await act(async () => useApp.setState({ tabAsked: null }));
  });
});
