// Every screen the sidebar lists, opened with a project selected against the
// real daemon: none fails while rendering, none logs a page error, each
// passes the axe check, and each is kept as a screenshot
// (desktop/frontend-e2e/screen-<group>-<name>.png) to look at. At 900×600
// every screen's controls are in sight without scrolling sideways, its
// titles are not cut short, and F6 leads to its main controls.
import { mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { assertAccessible, screenshot, signedIn, startWindow } from "./harness.mjs";
import { narrowProblems } from "./narrow.mjs";

let env, page;
const errors = [];
const project = join(mkdtempSync(join(tmpdir(), "corvanta-screens-")), "tour");
mkdirSync(project);

before(async () => {
  env = await startWindow();
  page = await env.browser.newPage({ viewport: { width: 1280, height: 820 } });
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${env.url}/`);
  await signedIn(page);
  await page.getByRole("button", { name: "Add project" }).click();
  await page.getByLabel("Folder path").fill(project);
  await page.getByRole("main").getByRole("button", { name: "Add", exact: true }).click();
  await page.getByRole("list", { name: "Projects", exact: true }).getByRole("button", { name: "tour" }).click();
});
after(async () => {
  await env?.close();
});

// Opens each screen the sidebar lists, group by group, and runs `look` on
// it once its code is loaded (its group's name, its own, its file name).
async function eachScreen(look) {
  const groups = page.getByRole("navigation", { name: "Screens" }).locator("details");
  for (let g = 0; g < (await groups.count()); g++) {
    const group = groups.nth(g);
    const groupName = (await group.locator("summary").textContent()).trim();
    const buttons = group.locator(":scope > button");
    for (let b = 0; b < (await buttons.count()); b++) {
      if (!(await group.evaluate((d) => d.open))) await group.locator("summary").click();
      const button = buttons.nth(b);
      const name = (await button.textContent()).trim();
      await button.click();
      // lazily loaded screens show their loading line first
      await page.waitForFunction(() => !document.querySelector("main > p.status")?.textContent?.startsWith("loading "));
      await look(groupName, name, `${groupName}-${name}`.toLowerCase().replace(/[^a-z0-9]+/g, "-"));
    }
  }
}

test("every screen of the sidebar opens, renders and passes the axe check", async () => {
  const seen = [];
  const problems = []; // every screen's, so one run names them all
  await eachScreen(async (groupName, name, file) => {
    const main = page.getByRole("main");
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
    await screenshot(page, `screen-${file}.png`);
    seen.push(`${groupName} / ${name}`);
  });
  assert.ok(seen.length >= 10, `only ${seen.join(", ")}`);
  assert.deepEqual(problems, []);
  assert.deepEqual(errors, []);
});

test("at 900×600 and 1200×800 every screen keeps its controls and their texts in sight without scrolling sideways, and F6 leads to them", async () => {
  const problems = [];
  for (const [width, height] of [
    [900, 600],
    [1200, 800],
  ]) {
    await page.setViewportSize({ width, height });
    const at = `${width}×${height}`;
    await eachScreen(async (groupName, name, file) => {
      // the screen's first answers drawn: its text the same at two looks
      let before = await page.locator("main").innerText();
      for (let look = 0; look < 25; look++) {
        await page.waitForTimeout(200);
        const now = await page.locator("main").innerText();
        if (now === before) break;
        before = now;
      }
      for (const p of await narrowProblems(page)) problems.push(`${at} ${groupName} / ${name}: ${p}`);
      await screenshot(page, width === 900 ? `narrow-${file}.png` : `wide-${file}.png`);
      // from the screen's last control, one F6 reaches its main controls
      const reached = await page.evaluate(() => {
        const all = [...document.querySelectorAll("main button, main input, main select, main textarea, main a[href]")].filter(
          (e) => e.getBoundingClientRect().width > 0 && !e.disabled,
        );
        // the screen's last control, or the screen itself when that one is
        // its main control (F6 from there goes on to the sidebar)
        const last = all.at(-1);
        if (last && all.length > 1) last.focus();
        else document.querySelector("main").focus();
        return all.length;
      });
      if (reached === 0) return;
      await page.keyboard.press("F6");
      const reach = await page.evaluate(() => {
        const a = document.activeElement;
        const main = document.querySelector("main");
        const marked = main.querySelector("[data-main-controls]");
        const first = [...main.querySelectorAll("button, input, select, textarea, a[href], [tabindex]:not([tabindex='-1'])")].find(
          (e) => e.getBoundingClientRect().width > 0 && !e.disabled,
        );
        const tag = (e) => (e ? e.outerHTML.slice(0, 90) : "nothing");
        return {
          inMain: !!a?.closest("main"),
          isMarkedOrFirst: a === first || (!!marked && marked.contains(a)),
          at: tag(a),
          first: tag(first),
        };
      });
      if (!reach.inMain || !reach.isMarkedOrFirst)
        problems.push(`${at} ${groupName} / ${name}: F6 led to ${reach.at}, not to the screen's main controls (${reach.first})`);
    });
  }
  await page.setViewportSize({ width: 1280, height: 820 });
  assert.deepEqual(problems, []);
});
