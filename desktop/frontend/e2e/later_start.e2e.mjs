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
