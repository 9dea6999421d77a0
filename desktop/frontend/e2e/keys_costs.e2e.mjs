// A provider whose key lives only in providers.json, as a person who wrote
// the file (or set the key in an older window) has it: Settings shows the
// key as set and where it is kept, and says where a key saved there goes.
// Then a turn in a project, with a local stand-in of the Messages API as
// the model: Costs charges it to the project, and the status line's figure
// for today is the one Costs shows.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { assertAccessible, screenshot, signedIn, startWindow } from "./harness.mjs";
import { addProject } from "./git_helpers.mjs";
import { startMessagesApi } from "./messages_api.mjs";

const KEY = "sk-ant-only-in-the-file-0123";
let win, page, api, projectDir;

before(async () => {
  api = await startMessagesApi(() => ({ blocks: [{ type: "text", text: "Counted." }] }));
  // no key in the environment: the file's is the only one
  win = await startWindow({
    files: {
      ".corvanta/providers.json": JSON.stringify({
        active_provider: "anthropic-api",
        providers: { "anthropic-api": { type: "anthropic-api", name: "Anthropic API", api_key: KEY, model: "claude-sonnet-4-5" } },
      }),
    },
    env: { ANTHROPIC_BASE_URL: api.url },
  });
  projectDir = join(win.home, "work", "ledger");
  mkdirSync(projectDir, { recursive: true });
  page = await win.browser.newPage({ viewport: { width: 1200, height: 800 } });
  await page.goto(`${win.url}/`);
  await signedIn(page);
});

after(async () => {
  await win?.close();
  await api?.close();
});

test("a key kept in providers.json shows as set, with where it is kept", async () => {
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  const card = page.locator('[data-provider="anthropic-api"]');
  await card.locator("#provider-anthropic-api-key-status").filter({ hasText: /^set$/ }).waitFor();
  assert.equal(
    await card.locator("#provider-anthropic-api-key-place").innerText(),
    "Kept in ~/.corvanta/providers.json (only your user can read it).",
  );
  assert.equal(await page.locator("#setup-reason").count(), 0);
  assert.ok(!(await page.content()).includes(KEY));
  await assertAccessible(page);
  await screenshot(page, "settings-key-in-file-1200.png");

  // a key saved here: both places it is kept are said
  await card.getByLabel("API key").fill(KEY);
  await card.getByRole("button", { name: "Save key" }).click();
  await card.getByText("Key saved in ~/.corvanta/providers.json (only your user can read it) and in the vault.").waitFor();
  await card
    .locator("#provider-anthropic-api-key-place")
    .filter({ hasText: "Kept in ~/.corvanta/providers.json (only your user can read it) and in the vault." })
    .waitFor();
  assert.ok(!(await page.content()).includes(KEY));
  await page.setViewportSize({ width: 900, height: 600 });
  await assertAccessible(page);
  await screenshot(page, "settings-key-saved-900.png");
  await page.setViewportSize({ width: 1200, height: 800 });
});

test("a turn in a project is charged to it, and the status line says what Costs says", async () => {
  await addProject(page, projectDir, "ledger");
  await page.getByRole("complementary").getByRole("button", { name: "New session", exact: true }).click();
  // the new session open: until then the composer is the open session's
  await page.locator(".chat-empty").waitFor();
  const composer = page.getByRole("textbox", { name: "Message" });
  await composer.fill("count this");
  await composer.press("Enter");
  await page.getByLabel("Answer", { exact: true }).last().getByText("Counted.").waitFor();

  // by the palette: where the sidebar lists the screen is no part of this test
  await page.keyboard.press("Control+K");
  const jump = page.getByRole("combobox", { name: "Jump to a project, session or screen" });
  await jump.fill("costs");
  await jump.press("Enter");
  await page.getByRole("main", { name: "Costs" }).waitFor();
  const total = page.locator("#cost-total");
  await total.filter({ hasNotText: /^\$0\.00$/ }).waitFor();
  const projects = page.locator("#by-project-table tbody");
  await projects.getByRole("cell", { name: "ledger", exact: true }).waitFor();
  assert.equal(await projects.getByText("(no project)").count(), 0);
  // the turn is today's only spend: the same figure on both
  await page
    .locator("#today-cost")
    .filter({ hasText: `today: ${await total.innerText()}` })
    .waitFor();
  await assertAccessible(page);
  await screenshot(page, "costs-by-project-1200.png");
  await page.setViewportSize({ width: 900, height: 600 });
  await assertAccessible(page);
  await screenshot(page, "costs-by-project-900.png");
});
