// The start's picture of the conversation: what the page gives the program
// to keep (only what its gate lets through, the fields as they are, all but
// the composer inert), and how the picture gives way to the conversation
// without losing what was typed into it.
import { readFileSync } from "node:fs";
import { JSDOM } from "jsdom";
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { QuotaStorage } from "./storage.testing";

let dom: JSDOM;
beforeEach(() => {
  dom = new JSDOM("<!doctype html><body><div id='root'></div></body>");
  const w = dom.window;
  for (const name of ["window", "document", "Node", "HTMLInputElement", "HTMLTextAreaElement", "HTMLElement", "Element"])
    vi.stubGlobal(name, name === "window" ? w : (w as unknown as Record<string, unknown>)[name]);
  vi.stubGlobal("localStorage", new QuotaStorage());
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.resetModules();
});

const frame = `<div class="frame"><nav class="sidebar"><button id="b" onclick="x()" class="side">Notes</button>
<a href="https://example.com/x" class="link">link</a><img src="/a.png" class="avatar"></nav>
<main class="screen"><div class="chat-conversation" role="log"><p>a &lt; b &amp; <code>c</code></p></div>
<form class="composer"><label for="chat-input">Message</label><input class="search"><textarea id="chat-input" class="chat-input"></textarea></form></main>
<footer class="status-line" data-not-kept=""><span>Connected</span></footer></div>`;

function mount(): { composer: HTMLTextAreaElement; root: HTMLElement } {
  const root = document.getElementById("root")!;
  root.innerHTML = frame;
  const composer = root.querySelector("textarea")!;
  composer.value = "\nfirst line <b>\u00a0";
  composer.setSelectionRange(3, 5);
  root.querySelector("input")!.value = 'say "hi" </title><b>';
  return { composer, root };
}

test("the picture keeps only what the gate lets through, the fields as they hold now, and the composer alone live", async () => {
  const { pictureHtml, keptAttribute, KEPT_TAGS } = await import("./keptScreen");
  const { composer, root } = mount();
  const html = pictureHtml(root.childNodes, { composer, sessionId: "s-1" });
  // nothing that loads, runs or names another element
  for (const gone of ["onclick", "href", "src", "id=", "for=", "<img", "<form"]) expect(html).not.toContain(gone);
  // every element and attribute in it is one the program's gate takes
  const again = new JSDOM(`<body>${html}</body>`).window.document;
  for (const el of Array.from(again.body.querySelectorAll("*"))) {
    expect(KEPT_TAGS.has(el.localName)).toBe(true);
    for (const a of Array.from(el.attributes)) expect(keptAttribute(a.name)).toBe(true);
  }
  // the image is room of its size, so nothing moves around it; the form a box like others
  expect(again.querySelectorAll("nav > span[style^='display:inline-block']")).toHaveLength(1);
  expect(again.querySelector("div.composer > textarea")).not.toBeNull();
  // the fields as they are, the composer's first line break too
  const field = again.querySelector("textarea")!;
  expect(field.value).toBe("\nfirst line <b>\u00a0");
  expect(field.dataset).toMatchObject({ keptComposer: "", keptSession: "s-1", keptStart: "3", keptEnd: "5" });
  expect(again.querySelector("input")!.getAttribute("value")).toBe('say "hi" </title><b>');
  expect(html).toContain('value="say &quot;hi&quot; &lt;/title&gt;&lt;b&gt;"');
  expect(again.querySelector("p")!.innerHTML).toBe("a &lt; b &amp; <code>c</code>");
  // what is true only of the moment is left out, its box kept
  expect(again.querySelector("footer.status-line")!.innerHTML).toBe("");
  // inert: everything beside the composer's own line of boxes, not that line
  const inert = Array.from(again.querySelectorAll("[inert]")).map((e) => e.className || e.localName);
  expect(inert.sort()).toEqual(["chat-conversation", "label", "search", "sidebar", "status-line"]);
  expect(again.querySelector(".frame")!.hasAttribute("inert")).toBe(false);
});

// the picture as the program puts it in the page, its composer typed into
function showPicture(sessionId: string, typed: string) {
  const picture = document.createElement("div");
  picture.id = "kept-screen";
  picture.innerHTML = `<textarea data-kept-composer="" data-kept-session="${sessionId}">kept</textarea>`;
  document.body.append(picture);
  const field = picture.querySelector("textarea")!;
  field.value = typed;
  field.focus();
  field.setSelectionRange(1, 2);
  return picture;
}

test("the picture gives way to the conversation with what was typed, the caret and the focus", async () => {
  const { handOverKeptScreen, keptComposerText } = await import("./keptScreen");
  const { startLine } = await import("./startTimeline");
  showPicture("s-1", "typed");
  window.corvantaKeptDrawn = 1234.5;
  expect(keptComposerText("s-1")).toBe("typed");
  expect(keptComposerText("s-2")).toBeNull();
  const field = document.createElement("textarea");
  document.getElementById("root")!.append(field);
  handOverKeptScreen("s-1", field);
  expect(document.getElementById("kept-screen")).toBeNull();
  expect(field.value).toBe("typed");
  expect(document.activeElement).toBe(field);
  expect([field.selectionStart, field.selectionEnd]).toEqual([1, 2]);
  expect(startLine()).toContain("kept=1234.5");
});

test("a picture of another session, or one the start drops, keeps what was typed into it as that session's draft", async () => {
  const { handOverKeptScreen, dropKeptScreen } = await import("./keptScreen");
  const { readDraft } = await import("../screens/chat/drafts");
  const field = document.createElement("textarea");
  document.getElementById("root")!.append(field);
  showPicture("s-1", "for the first");
  handOverKeptScreen("s-2", field);
  expect(document.getElementById("kept-screen")).toBeNull();
  expect(field.value).toBe("");
  expect(readDraft("s-1").text).toBe("for the first");
  // the focus the picture's composer had is this composer's
  expect(document.activeElement).toBe(field);
  // untouched, it leaves the draft alone
  showPicture("s-3", "kept");
  dropKeptScreen();
  expect(document.getElementById("kept-screen")).toBeNull();
  expect(readDraft("s-3").text).toBe("");
});

test("the page writes the elements and attributes the program's gate takes, no more and no fewer", async () => {
  const { KEPT_TAGS, KEPT_ATTRIBUTES, VOID_TAGS } = await import("./keptScreen");
  const gate = readFileSync(new URL("../../../src/assets/kept_screen.cpp", import.meta.url), "utf8");
  const list = (name: string) => {
    const from = gate.indexOf(`${name}{`);
    expect(from).toBeGreaterThan(0);
    return [...gate.slice(from, gate.indexOf("};", from)).matchAll(/"([^"]+)"/g)].map((m) => m[1]).sort();
  };
  expect(list("kTags")).toEqual([...KEPT_TAGS].sort());
  expect(list("kVoidTags")).toEqual([...VOID_TAGS].sort());
  expect(list("kAttributes")).toEqual([...KEPT_ATTRIBUTES].sort());
});
