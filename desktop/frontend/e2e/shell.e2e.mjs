// The front end end to end: desktop_bridge_host serves the built asset
// table with its window.__corvanta, the page starts the real daemon through
// start_local_daemon and signs in, and Playwright drives Debian's Chromium.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { assertAccessible, screenshot, signedIn, startWindow } from "./harness.mjs";

let env;
before(async () => {
  env = await startWindow();
});
after(async () => {
  await env?.close();
});

test("the page signs in, pings the daemon, passes axe and looks right", async () => {
  const page = await env.browser.newPage({ viewport: { width: 1200, height: 800 } });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${env.url}/`);

  // the status line says it in a person's words, the daemon's address in its tooltip
  await signedIn(page);
  const status = page.locator("#connection-status");
  assert.equal(await status.textContent(), "Connected");
  await status.hover();
  assert.equal(await page.getByRole("tooltip").textContent(), `The daemon at ws://127.0.0.1:${env.daemonPort}`);

  // the developer's screens are listed under their ids
  const labels = await page.locator("nav details.developer button").allTextContents();
  assert.deepEqual(labels.slice(0, 2), ["connection", "events"]);
  await page.locator("nav details.developer summary").click();
  await page.getByRole("button", { name: "connection", exact: true }).click();
  await page.locator("#ping").click();
  await page.locator("#connection-answer").filter({ hasText: "Pong" }).waitFor();
  assert.equal(await page.locator("#connection-answer").textContent(), "Pong");
  await page.getByRole("button", { name: "console", exact: true }).click();
  await page.locator("#console-command").waitFor();
  await page.getByRole("button", { name: "connection", exact: true }).click();
  await page
    .locator("#connection-detail")
    .filter({ hasText: `Connected · ws://127.0.0.1:${env.daemonPort}` })
    .waitFor();

  await assertAccessible(page);
  await screenshot(page, "shell.png");
  assert.deepEqual(errors, []);
});
