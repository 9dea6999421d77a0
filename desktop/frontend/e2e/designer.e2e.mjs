// The designer end to end, under a style policy like the window's (inline
// styles only with the page's nonce): a design started from a template is
// drawn as a page in the preview frame with its styles applied, and a design
// whose texts are markup, found in the project folder, is drawn with those
// texts as text; a local page shown by the page preview has its console
// lines listed, and only its own.
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { once } from "node:events";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { assertAccessible, screenshot, signedIn, startWindow } from "./harness.mjs";

const project = mkdtempSync(join(tmpdir(), "corvanta-designer-"));
const HOSTILE = `<b>Bold</b><img src="http://127.0.0.1:9/x.png"><script>parent.hacked = 1</script>`;

let win, page, site;

before(async () => {
  const dir = join(project, ".corvanta", "designs", "hostile-1");
  mkdirSync(dir, { recursive: true });
  const node = (node_type, props, children = []) => ({ id: `n-${node_type}`, node_type, props, classes: [], children });
  writeFileSync(
    join(dir, "design.json"),
    JSON.stringify({
      created_at: "2026-01-01T00:00:00Z",
      id: "hostile-1",
      name: "Markup page",
      root: node("container", { padding: "2rem" }, [
        node("text", { text: HOSTILE, color: "red;} body{background:url(http://127.0.0.1:9/bg.png)}" }),
        node("card", { title: HOSTILE, features: [HOSTILE] }),
      ]),
      tokens: {},
      updated_at: "2026-01-01T00:00:00Z",
      viewport: "desktop",
    }),
  );
  // the page the preview shows: it logs markup and an object
  site = createServer((_, res) => {
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end("<html><body><p>site</p><script>console.log('<b>hi</b>', {a: 1}); console.warn('second')</script></body></html>");
  }).listen(0, "127.0.0.1");
  await once(site, "listening");
  win = await startWindow();
  // a page answered by the test counts as outside the local network: it may
  // reach the daemon on 127.0.0.1 by permission
  const context = await win.browser.newContext({ viewport: { width: 1280, height: 900 }, permissions: ["local-network-access"] });
  page = await context.newPage();
  // the window's policy for styles: only the page's own files and the nonce
  // it was served with
  await page.route(`${win.url}/`, async (route) => {
    const response = await route.fetch();
    const body = await response.text();
    const nonce = /<style nonce="([^"]+)"/.exec(body)?.[1];
    assert.ok(nonce, "the page is served with a style nonce");
    await route.fulfill({
      response,
      body,
      headers: { ...response.headers(), "content-security-policy": `style-src 'self' 'nonce-${nonce}'` },
    });
  });
  await page.goto(`${win.url}/`);
  await signedIn(page);
});

after(async () => {
  await win?.close();
  site?.close();
});

const nav = (name) => page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name, exact: true });

test("a design from a template is drawn as a page with its styles", async () => {
  await nav("Designer").click();
  await page.getByLabel("Project folder").fill(project);
  await page.getByLabel("Template").selectOption("pricing_page");
  await page.getByRole("button", { name: "Start from template" }).click();
  const frame = page.frameLocator("#designer-preview");
  const heading = frame.getByText("Simple, transparent pricing");
  await heading.waitFor();
  assert.equal(await page.locator("#designer-preview").getAttribute("sandbox"), "");
  // the node's own rule (weight 800) and the base look of a card both apply
  assert.equal(await heading.evaluate((e) => getComputedStyle(e).fontWeight), "800");
  const pro = frame.locator(".t-card").nth(1);
  assert.equal(await pro.evaluate((e) => getComputedStyle(e).borderTopLeftRadius), "15px"); // 1rem of the page's 15px
  assert.equal(await frame.locator(".t-card").count(), 3);
  assert.equal(await page.locator("#designer-tree .design-node").count(), 7);
  await assertAccessible(page);
  await screenshot(page, "designer-template.png");
});

test("a design's markup texts are drawn as text, its addresses not fetched", async () => {
  const fetched = [];
  page.on("request", (r) => {
    if (r.url().includes("127.0.0.1:9")) fetched.push(r.url());
  });
  await page.getByRole("button", { name: "List designs" }).click();
  await page.getByRole("button", { name: "Markup page", exact: true }).click();
  const frame = page.frameLocator("#designer-preview");
  await frame.locator(".t-text").filter({ hasText: "<b>Bold</b>" }).waitFor();
  assert.equal(await frame.locator(".t-text").textContent(), HOSTILE);
  assert.equal(await frame.locator("b, img, script").count(), 0);
  assert.equal(await frame.locator(".t-card .title").textContent(), HOSTILE);
  assert.equal(await page.evaluate(() => "hacked" in window), false);
  // the colour that tried to leave its declaration was dropped
  assert.equal(await frame.locator(".t-text").evaluate((e) => getComputedStyle(e).color), "rgb(24, 24, 27)");
  assert.deepEqual(fetched, []);
  await screenshot(page, "designer-markup.png");
});

test("the page preview lists the shown page's console lines, and no other window's", async () => {
  await nav("Page preview").click();
  // a line posted by this window itself is not the page's
  await page.evaluate(() => window.postMessage({ type: "cv_console", level: "log", message: "not the page" }, "*"));
  await page.getByLabel("Address").fill(`http://localhost:${site.address().port}/`);
  await page.getByRole("button", { name: "Show", exact: true }).click();
  const lines = page.locator("#preview-console");
  await lines.filter({ hasText: "[warn] second" }).waitFor();
  assert.equal(await lines.textContent(), '[log] <b>hi</b> {"a":1}\n[warn] second');
  assert.equal(await lines.locator("b").count(), 0);
  await page.getByRole("button", { name: "Check", exact: true }).click();
  // the daemon's health server answers only the window's own origins, not
  // this page's: the refusal is said where the check was asked
  const refused = page.locator(".page-preview form .error");
  await refused.waitFor();
  assert.match(await refused.textContent(), /^The daemon at http:\/\/127\.0\.0\.1:\d+ could not be asked: /);
  await assertAccessible(page);
  await screenshot(page, "page-preview.png");
});
