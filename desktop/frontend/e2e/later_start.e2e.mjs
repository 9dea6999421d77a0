// A later start as a person meets it, in Chromium with the window's headers
// against the real daemon: the window was left on a conversation and closed
// (its daemon ended with it); opened again, it lands on that conversation
// with the cursor in the composer, and the screen's code and the
// conversation's first page, both read while it signs in, are drawn without
// a loading line before them.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { chatControls, rememberedConversation, until } from "./chat_helpers.mjs";
import { screenshot, startWindow } from "./harness.mjs";
import { standInWindow, startMessagesApi } from "./messages_api.mjs";

const ANSWER = "## The plan\n\nShip on **Friday**:\n\n```python\ndef ship(day):\n    return day == 'Friday'\n```";
const QUESTIONS = ["When do we ship?", "And the notes?", "Who signs off?"];

// Set up in the page before its own scripts: every loading line the main
// area shows, in order.
function watchLoadingLines() {
  window.loadingLines = [];
  const look = () => {
    for (const line of document.querySelectorAll("main .status, main .chat-loading")) {
      const text = line.textContent.trim();
      if (text && window.loadingLines[window.loadingLines.length - 1] !== text) window.loadingLines.push(text);
    }
  };
  const watch = new MutationObserver(look);
  const start = () => watch.observe(document.documentElement, { childList: true, subtree: true, characterData: true });
  if (document.documentElement) start();
  else document.addEventListener("readystatechange", start, { once: true });
}

// Set up in the page before its own scripts: at each frame, where the
// conversation starts and whether the session bar has its controls.
function watchFrames() {
  window.frames_ = [];
  const look = () => {
    const rows = document.querySelector(".chat-conversation .chat-row");
    if (rows) {
      window.frames_.push({
        top: document.querySelector(".chat-conversation").getBoundingClientRect().top,
        bar: document.querySelector(".chat-session-bar select") !== null,
      });
    }
    if (window.frames_.length < 40) requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
}

// The start asks for the screen's code and for the daemon's address at
// once; which answer comes first is up to the machine (a loaded one can run
// the code after signing in, and the screen then says it is loading). Here
// the address is held until the code has been asked for and run, the order
// an idle machine gives, so that what is drawn in that order is what is
// tested. Were the code asked for only after signing in, the address would
// never come and the test would fail.
async function codeBeforeSigningIn(page) {
  const chatCode = page.waitForRequest((r) => /\/assets\/Chat-[\w-]+\.js$/.test(r.url()), { timeout: 20_000 });
  await page.route("**/invoke", async (route) => {
    if (JSON.parse(route.request().postData() ?? "{}").cmd === "start_local_daemon") {
      const url = (await chatCode).url();
      // the page's own module, run once: this import waits for its run
      await page.evaluate((u) => import(u).then(() => undefined), url);
    }
    await route.fallback();
  });
}

let api, win, storageState;
before(async () => {
  api = await startMessagesApi(() => ({ blocks: [{ type: "text", text: ANSWER }] }));
  win = await startWindow(standInWindow(api));
  storageState = await rememberedConversation(win, QUESTIONS);
});
after(async () => {
  await win?.close();
  await api?.close();
});

test("a later start lands on the remembered conversation, drawn without a loading line, and the composer takes what is typed", async () => {
  const context = await win.browser.newContext({ viewport: { width: 1200, height: 800 }, storageState });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.addInitScript(watchLoadingLines);
  await codeBeforeSigningIn(page);
  await page.goto(`${win.url}/`);
  const ui = chatControls(page, "notes");
  await ui.answers().filter({ hasText: "Ship on Friday" }).last().waitFor();
  for (const question of QUESTIONS) await page.getByLabel("Your message").filter({ hasText: question }).waitFor();
  // the cursor is in the composer: what is typed goes there
  await until(() => page.evaluate(() => document.activeElement?.id === "chat-input"), "the composer focused");
  await page.keyboard.type("next question");
  assert.equal(await ui.composer().inputValue(), "next question");
  await page.getByRole("button", { name: "Send the message" }).and(page.locator(":enabled")).waitFor();
  assert.deepEqual(
    (await page.evaluate(() => window.loadingLines)).filter((l) => l !== "Signing in…"),
    [],
    "no loading line between signing in and the conversation",
  );
  assert.deepEqual(errors, []);
  await screenshot(page, "later-start.png");
  await context.close();
});

test("a later start draws the conversation before the session bar, whose place is kept: the conversation does not move when it comes", async () => {
  const context = await win.browser.newContext({ viewport: { width: 1200, height: 800 }, storageState });
  const page = await context.newPage();
  await page.addInitScript(watchFrames);
  await page.goto(`${win.url}/`);
  const ui = chatControls(page, "notes");
  await ui.answers().filter({ hasText: "Ship on Friday" }).last().waitFor();
  await page.getByLabel("Model of the next turn").waitFor();
  await until(() => page.evaluate(() => window.frames_.length >= 40), "forty frames of the conversation");
  const frames = await page.evaluate(() => window.frames_);
  assert.equal(frames[0].bar, false, "the first frame of the conversation draws it alone");
  assert.ok(
    frames.some((f) => f.bar),
    "the bar's controls come after it",
  );
  assert.deepEqual(new Set(frames.map((f) => f.top)).size, 1, `the conversation's top: ${frames.map((f) => f.top).join(", ")}`);
  await screenshot(page, "later-start-bar.png");
  await context.close();
});
