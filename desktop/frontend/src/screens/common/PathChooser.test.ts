// @vitest-environment jsdom
// The path chooser shared by the Projects and Vault screens: the desktop's
// dialog fills the field and uses the path, a cancelled dialog does
// nothing, a missing dialog says to type the path, and a typed path is
// used as typed (trimmed, refused when empty, by typedPath).
import { act, createElement, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { PathChooser, typedPath, type PathKind } from "./PathChooser";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let box: HTMLDivElement;
let root: Root;
let used: string[];
let asked: [string, unknown][];

beforeEach(() => {
  box = document.createElement("div");
  document.body.append(box);
  root = createRoot(box);
  used = [];
  asked = [];
});

afterEach(() => {
  act(() => root.unmount());
  box.remove();
  delete window.__corvanta;
});

// A desktop whose dialog answers `answer` (a path, or null when cancelled).
function desktopDialog(answer: string | null) {
  window.__corvanta = {
    invoke: async (cmd, args) => {
      asked.push([cmd, args]);
      return answer;
    },
    listen: () => () => {},
  };
}

function Harness({ kind }: { kind: PathKind }) {
  const [path, setPath] = useState("");
  return createElement(PathChooser, {
    kind,
    title: "Choose something",
    path,
    onPathChange: setPath,
    onPath: async (p: string) => {
      used.push(p);
    },
    field: { label: "The path", placeholder: "/x" },
    submit: { label: "Use", busy: false },
  });
}

async function show(kind: PathKind) {
  await act(async () => root.render(createElement(Harness, { kind })));
}

const button = (name: string) => [...box.querySelectorAll("button")].find((b) => b.textContent === name)!;
const field = () => box.querySelector<HTMLInputElement>('input[aria-label="The path"]')!;
const alerts = () => [...box.querySelectorAll('[role="alert"]')].map((e) => e.textContent);

async function click(name: string) {
  await act(async () => button(name).click());
}

async function type(text: string) {
  await act(async () => {
    const input = field();
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

describe("PathChooser", () => {
  test.each([
    ["folder", "Choose folder…", true, "/home/me/code/app"],
    ["file", "Choose file…", false, "/home/me/code/app/.env"],
  ] as const)("a %s picked in the dialog fills the field and is used", async (kind, label, directory, picked) => {
    desktopDialog(picked);
    await show(kind);
    await click(label);
    expect(asked).toEqual([["plugin:dialog|open", { directory, title: "Choose something" }]]);
    expect(used).toEqual([picked]);
    expect(field().value).toBe(picked);
    expect(alerts()).toEqual([]);
  });

  test("a cancelled dialog changes nothing", async () => {
    desktopDialog(null);
    await show("file");
    await type("/typed/before");
    await click("Choose file…");
    expect(asked).toHaveLength(1);
    expect(used).toEqual([]);
    expect(field().value).toBe("/typed/before");
  });

  test("without the desktop the dialog's error says to type the path, and the typed one is used", async () => {
    await show("folder");
    await click("Choose folder…");
    expect(alerts()).toEqual(["not running inside corvanta-desktop — type the folder's path instead."]);
    expect(used).toEqual([]);
    await type(" /typed/by/hand ");
    await click("Use");
    expect(used).toEqual([" /typed/by/hand "]);
  });
});

describe("typedPath", () => {
  test.each([
    ["/a/b", "folder", "/a/b"],
    ["  /a/b c \n", "file", "/a/b c"],
  ] as const)("%j is used as %j", (text, kind, want) => {
    expect(typedPath(text, kind)).toBe(want);
  });

  test.each([
    ["", "folder", "Type the folder's path first."],
    [" \t\n", "file", "Type the file's path first."],
  ] as const)("%j is refused before anything is sent", (text, kind, message) => {
    expect(() => typedPath(text, kind)).toThrow(message);
  });
});
