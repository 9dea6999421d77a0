// What is written in a session's composer and not sent stays with that
// session: over a visit to another screen and another session, over a
// reload of the window, until it is sent.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startChat, stopChat, until } from "./chat_helpers.mjs";
import { screenshot } from "./harness.mjs";
import { lastUserText } from "./messages_api.mjs";

const model = (body) => ({
  blocks: [{ type: "text", text: lastUserText(body).includes("half a thought") ? "Answered: half a thought" : "Answered: first question" }],
});

let chat;
before(async () => {
  chat = await startChat(model, { name: "drafts", viewport: { width: 1280, height: 860 } });
});
after(() => stopChat(chat));

const chip = () => chat.page.locator(".chat-attachment-chip");
const firstSession = () => chat.sessionRows().filter({ hasText: "first question" });

test("a draft and its attachment stay through Tasks, another session and a reload, and go once sent", async () => {
  const { page, composer } = chat;
  await chat.newSessionIn(chat.projectDir);
  await chat.send("first question");
  await chat.answers().filter({ hasText: "Answered: first question" }).waitFor();
  await firstSession().waitFor();

  await composer().fill("half a thought\nand its second line");
  const file = join(chat.win.home, "error.txt");
  writeFileSync(file, "Traceback: boom\n");
  await page.getByLabel("Attachment").setInputFiles(file);
  await chip().filter({ hasText: "error.txt" }).waitFor();

  await chat.sidebar().getByRole("button", { name: "Tasks", exact: true }).click();
  await page.getByRole("heading", { name: "Tasks · drafts" }).waitFor();
  // another session has its own composer, empty, and keeps its own draft
  await chat.newSession();
  assert.equal(await composer().inputValue(), "");
  assert.equal(await chip().count(), 0);
  await composer().fill("the other session's words");

  await firstSession().click();
  await until(async () => (await composer().inputValue()) === "half a thought\nand its second line", "the draft back");
  await chip().filter({ hasText: "error.txt" }).waitFor();
  await screenshot(page, "draft-kept.png");

  await page.reload();
  await chat.signedIn();
  await firstSession().and(page.locator('[aria-current="true"]')).waitFor();
  await until(async () => (await composer().inputValue()) === "half a thought\nand its second line", "the draft after a reload");
  await chip().filter({ hasText: "error.txt" }).waitFor();

  await composer().press("Enter");
  await chat.answers().filter({ hasText: "Answered: half a thought" }).waitFor();
  assert.equal(await composer().inputValue(), "");
  assert.equal(await chip().count(), 0);
  await page.reload();
  await chat.signedIn();
  await firstSession().and(page.locator('[aria-current="true"]')).waitFor();
  await chat.answers().filter({ hasText: "Answered: half a thought" }).waitFor();
  assert.equal(await composer().inputValue(), "");
  assert.equal(await chip().count(), 0);
  assert.deepEqual(chat.pageErrors, []);
});
