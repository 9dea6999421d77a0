// @vitest-environment jsdom
// The one question before a loss: nothing runs before its confirm button;
// Cancel has the focus, so Enter and Escape keep the work, and the focus goes
// back to the button that asked; once confirmed, it goes to the place named
// when the action took that button away.
import { act, createElement, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { AskFirst } from "./AskFirst";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
// jsdom lays nothing out, so it has no scrolling into view
Element.prototype.scrollIntoView ??= () => {};

let box: HTMLDivElement;
let root: Root;
let runs: number;

beforeEach(() => {
  box = document.createElement("div");
  document.body.append(box);
  root = createRoot(box);
  runs = 0;
});

afterEach(() => {
  act(() => root.unmount());
  box.remove();
});

// a banner that the action ends, and a note that says so
function Banner() {
  const [open, setOpen] = useState(true);
  return open
    ? createElement(AskFirst, {
        label: "Abort merge",
        question: "Abort the merge?",
        loses: "What is in README.md now is lost.",
        confirm: "Abort the merge",
        run: async () => {
          runs += 1;
          setOpen(false);
        },
        focusAfter: () => document.getElementById("after"),
      })
    : createElement("p", { id: "after", tabIndex: -1 }, "Merge aborted");
}

const button = (name: string) => [...box.querySelectorAll("button")].find((b) => b.textContent === name) ?? null;
const question = () => box.querySelector('[role="alertdialog"]');
const click = (b: HTMLElement | null) => act(async () => b!.click());
const key = (k: string) =>
  act(async () => {
    (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true }));
  });
const frame = () => act(() => new Promise((r) => requestAnimationFrame(() => r(undefined))));

describe("AskFirst", () => {
  test("asks, naming what is lost, with Cancel focused; Cancel and Escape keep the work and give the focus back", async () => {
    await act(async () => root.render(createElement(Banner)));
    for (const leave of [() => click(document.activeElement as HTMLElement), () => key("Escape")]) {
      await click(button("Abort merge"));
      expect(question()?.textContent).toBe("Abort the merge? What is in README.md now is lost.CancelAbort the merge");
      expect(question()?.getAttribute("aria-labelledby")).toBeTruthy();
      expect(document.activeElement?.textContent).toBe("Cancel");
      await leave();
      expect(question()).toBeNull();
      expect(runs).toBe(0);
      expect(document.activeElement).toBe(button("Abort merge"));
    }
  });

  test("runs once confirmed, and the focus goes to what replaced the button, not the page's body", async () => {
    await act(async () => root.render(createElement(Banner)));
    await click(button("Abort merge"));
    await click(button("Abort the merge"));
    await frame();
    expect(runs).toBe(1);
    expect(button("Abort merge")).toBeNull();
    expect(document.activeElement?.id).toBe("after");
  });
});
