// What a person sees of what came out, in the window's page with the real
// daemon and a local stand-in of the Messages API: an approved write into a
// folder that does not exist reads as failed, in words, with no checkpoint
// of it; an approved write of a file the user saved while its card waited
// keeps the save and reads as failed, saying why; a provider's trouble gets Retry; Ctrl+K to a session lands the
// typing in the composer; the session bar keeps to one row at 900×600 and
// shows the title the sidebar shows; a provider without a model of its own
// names its default, and Costs names the model its turn went out with.
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startChat, stopChat, until } from "./chat_helpers.mjs";
import { assertAccessible, screenshot, signedIn } from "./harness.mjs";
import { lastToolResult, lastUserText } from "./messages_api.mjs";

// the provider's answers fail while this is set
let troubled = true;

function model(body) {
  const said = lastUserText(body);
  if (said.includes("into the new folder")) {
    if (lastToolResult(body) !== "") return { blocks: [{ type: "text", text: "The folder was not there." }] };
    return {
      blocks: [{ type: "tool_use", id: "toolu_nd1", name: "write_file", input: { file_path: "newdir/plan.md", content: "the plan\n" } }],
    };
  }
  if (said.includes("over my notes")) {
    if (lastToolResult(body) !== "") return { blocks: [{ type: "text", text: "Your notes were kept." }] };
    return {
      blocks: [{ type: "tool_use", id: "toolu_ov1", name: "write_file", input: { file_path: "TODO.md", content: "the model's list\n" } }],
    };
  }
  if (said.includes("provider trouble") && troubled) return { status: 500, error: { type: "api_error", message: "Internal server error" } };
  return { blocks: [{ type: "text", text: `Answered: ${said}` }] };
}

let api, win, page, projectDir, pageErrors, sessionRows, composer, answers, idle, send, newSession, newSessionIn;
before(async () => {
  ({ api, win, page, projectDir, pageErrors, sessionRows, composer, answers, idle, send, newSession, newSessionIn } = await startChat(
    model,
    {
      name: "outcomes",
      viewport: { width: 1280, height: 860 },
    },
  ));
});
after(() => stopChat({ win, api }));

test("an approved write into a folder that does not exist is a failure on its card, with no checkpoint", async () => {
  await newSessionIn(projectDir);
  const mode = page.getByLabel("Approvals of tool calls");
  await mode.selectOption("Supervised");
  await page.waitForFunction(() => {
    const el = document.querySelector(".chat-autonomy-picker select");
    return el && !el.disabled && el.value === "Supervised";
  });
  await send("Write the plan into the new folder");
  const pending = page.locator("section.chat-approval-card.pending");
  await pending.waitFor();
  await pending.getByRole("button", { name: "Approve: write newdir/plan.md" }).click();
  await answers().filter({ hasText: "The folder was not there." }).waitFor();
  await idle();
  const card = page.locator("section.chat-approval-card").last();
  assert.equal(await card.locator(".chat-card-kind").innerText(), "Approved, then failed");
  assert.equal(
    await card.locator(".chat-approval-result > p").innerText(),
    "Failed: the folder newdir does not exist, so nothing was written",
  );
  assert.equal(await card.getByText("Approved: write newdir/plan.md").count(), 0);
  // the error as it came, folded away
  await card.getByText("Details").click();
  assert.match(await card.locator(".chat-error-detail pre").innerText(), /^Path traversal blocked: parent directory does not exist: /);
  // nothing was written: no checkpoint is offered, here or in the session's list
  assert.equal(await page.locator(".chat-notice-entry").filter({ hasText: "Checkpoint" }).count(), 0);
  assert.equal(
    await page
      .getByRole("main")
      .getByRole("button", { name: /^Restore/ })
      .count(),
    0,
  );
  await page.getByRole("button", { name: "Checkpoints", exact: true }).click();
  await page.getByText("No checkpoints in this session yet.").waitFor();
  await page.getByRole("button", { name: "Checkpoints", exact: true }).click();
  await assertAccessible(page);
  await screenshot(page, "chat-failed-write.png");

  // read again from the history, the card says the same
  await page.reload();
  await signedIn(page);
  const stored = page.locator("section.chat-approval-card").last();
  await stored.locator(".chat-card-kind").filter({ hasText: "Approved, then failed" }).waitFor();
  assert.equal(await page.locator(".chat-notice-entry").filter({ hasText: "Checkpoint" }).count(), 0);
  await mode.selectOption("SemiAuto");
  await page.waitForFunction(() => document.querySelector(".chat-autonomy-picker select")?.value === "SemiAuto");
});

test("an approved write of a file the user saved while its card waited keeps the save and fails on its card", async () => {
  await newSessionIn(projectDir);
  const todo = join(projectDir, "TODO.md");
  writeFileSync(todo, "first list\n");
  const mode = page.getByLabel("Approvals of tool calls");
  await mode.selectOption("Supervised");
  await page.waitForFunction(() => {
    const el = document.querySelector(".chat-autonomy-picker select");
    return el && !el.disabled && el.value === "Supervised";
  });
  await send("Write a list over my notes");
  const pending = page.locator("section.chat-approval-card.pending");
  await pending.waitFor();
  // the user's editor saves while the card waits
  writeFileSync(todo, "the user's own list\n");
  await pending.getByRole("button", { name: "Approve: write TODO.md" }).click();
  await answers().filter({ hasText: "Your notes were kept." }).waitFor();
  await idle();
  assert.equal(readFileSync(todo, "utf8"), "the user's own list\n");
  const card = page.locator("section.chat-approval-card").last();
  assert.equal(await card.locator(".chat-card-kind").innerText(), "Approved, then failed");
  assert.equal(
    await card.locator(".chat-approval-result > p").innerText(),
    "Failed: TODO.md changed after you were asked, so it was not written over: what is there now is kept",
  );
  assert.equal(await page.locator(".chat-notice-entry").filter({ hasText: "Checkpoint" }).count(), 0);
  await assertAccessible(page);
  await screenshot(page, "chat-write-after-save.png");
  await mode.selectOption("SemiAuto");
  await page.waitForFunction(() => document.querySelector(".chat-autonomy-picker select")?.value === "SemiAuto");
});

test("a provider's trouble is said with Retry, which asks again", async () => {
  troubled = true;
  await send("Is there provider trouble?");
  const row = page.locator(".chat-error-entry").filter({ hasText: "Provider trouble" });
  await row.waitFor({ timeout: 90000 });
  await idle();
  const retry = row.getByRole("button", { name: "Retry" });
  await retry.waitFor();
  troubled = false;
  await retry.click();
  await answers().filter({ hasText: "Answered: Is there provider trouble?" }).waitFor();
  assert.equal(await page.locator(".chat-error-entry").count(), 0);
  await idle();
});

test("the session bar shows the title the sidebar shows, in one row at 900×600 with every control in reach", async () => {
  // the daemon has named the session after its first exchange
  const current = sessionRows().and(page.locator('[aria-current="true"]')).locator(".row-text");
  await until(async () => !/^New session/.test(await current.innerText()), "the session's title");
  const title = await current.innerText();
  await until(async () => (await page.locator(".chat-session-title").innerText()) === title, "the bar's title to be the sidebar's");
  for (const size of [
    { width: 900, height: 600 },
    { width: 1600, height: 900 },
  ]) {
    await page.setViewportSize(size);
    // as the window draws it at that size (its next frame)
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    // the bar's content is one control high, and each control lies whole inside it
    const bar = await page.evaluate(() => {
      const el = document.querySelector(".chat-session-bar");
      const box = el.getBoundingClientRect();
      const style = getComputedStyle(el);
      const inner = el.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom);
      const controls = [...el.querySelectorAll("select, button")].filter((c) => c.getBoundingClientRect().height > 0);
      const tallest = Math.max(...controls.map((c) => c.getBoundingClientRect().height));
      const outside = controls
        .filter((c) => {
          const r = c.getBoundingClientRect();
          return r.left < box.left || r.right > box.right || r.top < box.top || r.bottom > box.bottom;
        })
        .map((c) => c.getAttribute("aria-label") ?? c.textContent);
      return { height: box.height, inner, tallest, outside, overflow: el.scrollWidth - el.clientWidth };
    });
    const at = `${size.width}×${size.height}`;
    assert.ok(bar.inner <= bar.tallest + 4, `at ${at} the bar is ${bar.height}px high, its controls ${bar.tallest}px`);
    assert.deepEqual(bar.outside, [], `at ${at} controls out of the bar`);
    assert.ok(bar.overflow <= 0, `at ${at} the bar overflows by ${bar.overflow}px`);
    await assertAccessible(page);
    await screenshot(page, `chat-session-bar-${size.width}.png`);
  }
  await page.setViewportSize({ width: 900, height: 600 });
  // the title whole in its tooltip
  assert.equal(await page.locator(".chat-session-title").getAttribute("title"), title);
  // what folds away opens from the keyboard, and Escape folds it again
  const checkpoints = page.getByRole("button", { name: "Checkpoints", exact: true });
  assert.equal(await checkpoints.count(), 0);
  await page.getByRole("button", { name: "Approvals, context and checkpoints" }).focus();
  await page.keyboard.press("Enter");
  await page.getByRole("button", { name: "Compact" }).waitFor();
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  assert.equal(await checkpoints.evaluate((b) => b === document.activeElement), true);
  await page.keyboard.press("Enter");
  await page.getByRole("dialog", { name: "Checkpoints" }).waitFor();
  await screenshot(page, "chat-session-bar-900-open.png");
  await page.keyboard.press("Escape");
  await page.keyboard.press("Escape");
  await checkpoints.waitFor({ state: "hidden" });
  await page.setViewportSize({ width: 1280, height: 860 });
});

test("after a Ctrl+K jump to a session what is typed lands in the composer", async () => {
  // a second session to jump from
  await newSession();
  await send("A second session");
  await answers().filter({ hasText: "Answered: A second session" }).waitFor();
  await idle();
  await sessionRows().filter({ hasText: "A second session" }).waitFor();
  const first = await sessionRows().filter({ hasNotText: "A second session" }).first().locator(".row-text").innerText();
  await page.getByRole("main").click({ position: { x: 5, y: 5 } });
  await page.keyboard.press("Control+K");
  const jump = page.getByRole("combobox", { name: "Jump to a project, session or screen" });
  await jump.fill(first.slice(0, 12));
  await page.locator("#palette-list [role=option]").filter({ hasText: first }).first().waitFor();
  await jump.press("Enter");
  await jump.waitFor({ state: "detached" });
  await page.locator(".chat-session-title").filter({ hasText: first }).waitFor();
  await page.keyboard.type("typed after the jump");
  assert.equal(await composer().inputValue(), "typed after the jump");
  await screenshot(page, "chat-palette-jump.png");
  await composer().fill("");
});

test("a provider without a model of its own names its default, and Costs names the model of its turns", async () => {
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  const add = page.getByRole("form", { name: "Add a provider" });
  await add.getByLabel("Kind of provider").selectOption({ label: "Anthropic" });
  await add.getByLabel("Provider name").fill("Plain");
  await add.getByRole("button", { name: "Add" }).click();
  const card = page.locator('[data-provider="plain"]');
  await card.waitFor();
  const chosen = card.getByLabel("Model").locator("option:checked");
  await until(async () => (await chosen.innerText()) !== "(none)" && (await chosen.innerText()) !== "", "the model to be named");
  assert.match(await chosen.getAttribute("value"), /^claude-/);
  const defaultModel = await chosen.getAttribute("value");
  await assertAccessible(page);
  await screenshot(page, "settings-new-provider-model.png");

  // a turn on it: the session picks the provider and keeps its model
  await sessionRows().filter({ hasText: "A second session" }).click();
  const picker = page.getByLabel("Provider of the next turn");
  await picker.selectOption("plain");
  // the session keeps the provider's model, named
  const modelPicker = page.getByLabel("Model of the next turn");
  await until(async () => (await modelPicker.inputValue()) === defaultModel, "the session to take the provider's model");
  assert.doesNotMatch(await modelPicker.locator("option:checked").innerText(), /^the provider's model$/);
  await send("Counted on the plain provider");
  await answers().filter({ hasText: "Answered: Counted on the plain provider" }).waitFor();
  await idle();
  const asked = api.requests.find((r) => lastUserText(r).includes("Counted on the plain provider"));
  assert.equal(asked.model, defaultModel);

  await page.keyboard.press("Control+K");
  const jump = page.getByRole("combobox", { name: "Jump to a project, session or screen" });
  await jump.fill("costs");
  await jump.press("Enter");
  await page.getByRole("main", { name: "Costs" }).waitFor();
  const byModel = page.locator("#by-model-table tbody");
  await byModel.getByRole("cell", { name: defaultModel, exact: true }).waitFor();
  assert.equal(await page.getByText("(unknown model)").count(), 0);
  await assertAccessible(page);
  await screenshot(page, "costs-model-named.png");
  assert.deepEqual(pageErrors, []);
});
