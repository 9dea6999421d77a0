// The search screen over a hosted search service that fails: the daemon
// keeps its index at a local stand-in of the service whose search answers
// 404, and the screen says the search failed, with the service's answer,
// never "Nothing found".
import { createServer } from "node:http";
import { once } from "node:events";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { assertAccessible, screenshot, signedIn, startWindow } from "./harness.mjs";
import { showScreen } from "./git_helpers.mjs";

let win, page, service;
const searched = [];

before(async () => {
  // uploads are taken; every search is answered 404
  service = createServer(async (req, res) => {
    for await (const _ of req);
    if (req.url === "/api/search") {
      searched.push(req.url);
      res.writeHead(404, { "Content-Type": "text/plain" }).end("no index here");
      return;
    }
    res.writeHead(200, { "Content-Type": "application/json" }).end("{}");
  });
  service.listen(0, "127.0.0.1");
  await once(service, "listening");
  win = await startWindow({ env: { CORVANTA_SEARCH_CLOUD_URL: `http://127.0.0.1:${service.address().port}` } });
  page = await win.browser.newPage({ viewport: { width: 1200, height: 800 } });
  await page.goto(`${win.url}/`);
  await signedIn(page);
  await showScreen(page, "Search");
});

after(async () => {
  await win?.close();
  service?.close();
});

test("a search the hosted service fails is said to have failed, not to have found nothing", async () => {
  const box = page.getByRole("searchbox", { name: "Search the workspace" });
  await box.fill("quarterly notes");
  await box.press("Enter");
  const results = page.getByRole("region", { name: "Results" });
  const failure = results.getByRole("alert");
  await failure.filter({ hasText: "Could not search for “quarterly notes”" }).waitFor();
  assert.match(await failure.innerText(), /The hosted search failed: Cloud search failed \(404 Not Found\): no index here/);
  assert.equal(await results.getByText(/Nothing found/).count(), 0);
  assert.equal(await results.getByText(/\d+ results? .*in \d+ ms/).count(), 0);
  assert.ok(searched.length > 0);
  await assertAccessible(page);
  await screenshot(page, "search-hosted-failed-1200.png");
  await page.setViewportSize({ width: 900, height: 600 });
  await failure.waitFor();
  await assertAccessible(page);
  await screenshot(page, "search-hosted-failed-900.png");
});
