// The search screen end to end: the page on the bridge host with the real
// daemon and a real project folder. A word in a file found by the
// workspace search, its hit opened at its line in the read-only view (the
// line marked and in sight), and a symbol found once the project is indexed.
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { assertAccessible, screenshot, signedIn, startWindow } from "./harness.mjs";
import { addProject, makeRepo, showScreen } from "./git_helpers.mjs";

let win, page;
const pageErrors = [];
const HIT_LINE = 137;

before(async () => {
  win = await startWindow();
  const lines = Array.from({ length: 300 }, (_, i) => `# filler line ${i + 1}`);
  lines[HIT_LINE - 1] = "def frobnicate_widgets(count):";
  lines[HIT_LINE] = "    return count * 2";
  const folder = join(win.home, "work", "finder");
  makeRepo(folder, { "src/widgets.py": lines.join("\n") + "\n", "README.md": "A small project.\n" });
  page = await win.browser.newPage({ viewport: { width: 1360, height: 900 } });
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  await page.goto(`${win.url}/`);
  await signedIn(page);
  await addProject(page, folder, "finder");
  await showScreen(page, "Search");
});

after(async () => {
  await win?.close();
});

const box = () => page.getByRole("searchbox", { name: "Search the workspace" });
const results = () => page.getByRole("region", { name: "Results" });
const group = (name) => results().getByRole("region", { name: new RegExp(`^${name}`) });

test("a word in a file is found and its hit opens the file at that line, marked and in sight", async () => {
  await box().fill("frobnicate_widgets");
  await box().press("Enter");
  const hit = group("File contents").getByRole("button", { name: /src\/widgets\.py:137/ });
  await hit.waitFor();
  // the hit's context line under its title
  assert.match(await hit.locator(".search-context").textContent(), /def frobnicate_widgets\(count\):/);
  await assertAccessible(page);
  await hit.click();

  const view = page.getByRole("region", { name: "File src/widgets.py" });
  await view.getByText(`line ${HIT_LINE}`).waitFor();
  const marked = view.locator(".cm-target-line");
  await marked.filter({ hasText: "def frobnicate_widgets(count):" }).waitFor();
  assert.equal(await marked.count(), 1);
  // scrolled into the view's middle: the marked line lies inside the scroller's box
  const inSight = await page.evaluate(() => {
    const line = document.querySelector(".cm-target-line").getBoundingClientRect();
    const box = document.querySelector(".file-view .cm-scroller").getBoundingClientRect();
    return line.top >= box.top && line.bottom <= box.bottom;
  });
  assert.ok(inSight, "the opened line is not in sight");
  // the gutter numbers the lines as the file does
  await view
    .locator(".cm-activeLineGutter")
    .filter({ hasText: String(HIT_LINE) })
    .waitFor();
  // highlighted as Python: the keyword has a token colour of its own
  await view.locator(".cm-target-line span").filter({ hasText: /^def$/ }).waitFor();
  await assertAccessible(page);
  await screenshot(page, "search-file-opened.png");
});

test("a symbol is found once the project's repository is indexed", async () => {
  await page.getByRole("button", { name: "Index symbols of finder" }).click();
  await page
    .getByRole("status")
    .filter({ hasText: /^\d+ symbols? in \d+ files? of finder$/ })
    .waitFor();
  // a count and its noun agree: no "1 files"
  assert.doesNotMatch(
    await page
      .getByRole("status")
      .filter({ hasText: /of finder$/ })
      .innerText(),
    /\b1 (symbols|files)\b/,
  );
  await page.getByRole("radio", { name: "Symbols" }).click();
  await box().fill("frobnicate");
  await box().press("Enter");
  const hit = group("Symbols").getByRole("button", { name: /frobnicate_widgets \(function\)/ });
  await hit.waitFor();
  assert.equal(await group("File contents").count(), 0);
  await hit.click();
  await page
    .getByRole("region", { name: "File src/widgets.py" })
    .locator(".cm-target-line")
    .filter({ hasText: "def frobnicate_widgets" })
    .waitFor();
  await screenshot(page, "search-symbol.png");
  assert.deepEqual(pageErrors, []);
});
