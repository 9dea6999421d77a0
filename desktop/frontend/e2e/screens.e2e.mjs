// Every screen the sidebar lists, opened with a project selected against the
// real daemon: none fails while rendering, none logs a page error, each
// passes the axe check, and each is kept as a screenshot
// (desktop/frontend-e2e/screen-<group>-<name>.png) to look at.
import { mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { assertAccessible, screenshot, startWindow } from "./harness.mjs";

let env, page;
const errors = [];
const project = join(mkdtempSync(join(tmpdir(), "corvanta-screens-")), "tour");
mkdirSync(project);

before(async () => {
  env = await startWindow();
  page = await env.browser.newPage({ viewport: { width: 1280, height: 820 } });
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${env.url}/`);
  await page
    .locator("#connection-status")
    .filter({ hasText: /^signed in at / })
    .waitFor();
  await page.getByRole("button", { name: "Add project" }).click();
  await page.getByLabel("Folder path").fill(project);
  await page.getByRole("main").getByRole("button", { name: "Add", exact: true }).click();
  await page.getByRole("list", { name: "Projects", exact: true }).getByRole("button", { name: "tour" }).click();
});
after(async () => {
  await env?.close();
});

test("every screen of the sidebar opens, renders and passes the axe check", async () => {
  const nav = page.getByRole("navigation", { name: "Screens" });
  const groups = nav.locator("details");
  const seen = [];
  const problems = []; // every screen's, so one run names them all
  for (let g = 0; g < (await groups.count()); g++) {
    const group = groups.nth(g);
    const groupName = (await group.locator("summary").textContent()).trim();
    const buttons = group.locator(":scope > button");
    for (let b = 0; b < (await buttons.count()); b++) {
      if (!(await group.evaluate((d) => d.open))) await group.locator("summary").click();
      const button = buttons.nth(b);
      const name = (await button.textContent()).trim();
      await button.click();
      const main = page.getByRole("main");
      // lazily loaded screens show their loading line first
      await page.waitForFunction(() => !document.querySelector("main > p.status")?.textContent?.startsWith("loading "));
      assert.equal(
        await main.locator("[data-screen-error]").count(),
        0,
        `${groupName} / ${name}: ${await main.locator("[data-screen-error]").allTextContents()}`,
      );
      try {
        await assertAccessible(page);
      } catch (e) {
        problems.push(`${groupName} / ${name}: ${e.actual?.join("; ") ?? e.message}`);
      }
      const file = `${groupName}-${name}`.toLowerCase().replace(/[^a-z0-9]+/g, "-");
      await screenshot(page, `screen-${file}.png`);
      seen.push(`${groupName} / ${name}`);
    }
  }
  assert.ok(seen.length >= 10, `only ${seen.join(", ")}`);
  assert.deepEqual(problems, []);
  assert.deepEqual(errors, []);
});
