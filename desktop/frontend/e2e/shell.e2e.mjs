// The front end end to end: desktop_bridge_host serves the built asset
// table with its window.__corvanta, the page starts the real daemon through
// start_local_daemon and signs in, and Playwright drives Debian's Chromium
// (see harness.mjs). The screenshot goes to $CORVANTA_BUILD_DIR/desktop/frontend-e2e/.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { assertAccessible, screenshot, startWindow } from "./harness.mjs";

let win;

before(async () => {
  win = await startWindow();
});

after(async () => {
  await win?.close();
});

test("the page signs in, pings the daemon, passes axe and looks right", async () => {
  const page = await win.browser.newPage({ viewport: { width: 1200, height: 800 } });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${win.url}/`);

  const status = page.locator("#connection-status");
  await status.filter({ hasText: /^signed in at / }).waitFor({ timeout: 60000 });
  assert.equal(await status.textContent(), `signed in at ws://127.0.0.1:${win.daemonPort}`);
  assert.match(await page.getByRole("status").textContent(), /daemon: signed-in/);

  await page.locator("#ping").click();
  await page.locator("#connection-answer").filter({ hasText: "Pong" }).waitFor({ timeout: 30000 });
  assert.equal(await page.locator("#connection-answer").textContent(), "Pong");

  // the navigation reaches every screen by its label
  const labels = await page.locator("nav button").allTextContents();
  assert.deepEqual(labels.slice(0, 2), ["connection", "events"]);
  await page.getByRole("button", { name: "console", exact: true }).click();
  await page.locator("#console-command").waitFor();
  await page.getByRole("button", { name: "connection", exact: true }).click();
  await status.filter({ hasText: /^signed in at / }).waitFor();

  await assertAccessible(page);
  await screenshot(page, "shell.png");
  assert.deepEqual(errors, []);
});
