// The Deploy screen end to end: the real daemon deploys to a stand-in of
// the Vercel API on 127.0.0.1 (CORVANTA_VERCEL_API_URL, polled every 100 ms)
// that answers in Vercel's wire form. The token is checked (refused, then
// accepted), a deploy is followed to its address, a deploy that stays
// queued is cancelled, and both are in the history with their logs.
import { createServer } from "node:http";
import { once } from "node:events";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { assertAccessible, screenshot } from "./harness.mjs";
import { addProject, openScreen, openWindow, writeProject } from "./builds_helpers.mjs";

const GOOD = "vercel-token-e2e";
let win, page, pageErrors, api;
const seen = [];

// Vercel's deployments API as far as the daemon uses it: the first
// deployment becomes ready after a build, the second stays queued.
async function startVercel() {
  let made = 0;
  const polls = new Map();
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      seen.push({ method: req.method, url: req.url, auth: req.headers.authorization, body });
      const json = (status, value) => {
        res.writeHead(status, { "Content-Type": "application/json" });
        res.end(JSON.stringify(value));
      };
      if (req.headers.authorization !== `Bearer ${GOOD}`) return json(403, { error: { code: "forbidden", message: "Not authorized" } });
      if (req.method === "GET" && req.url === "/v2/user") return json(200, { user: { id: "u1", username: "e2e" } });
      if (req.method === "POST" && req.url === "/v13/deployments") {
        made += 1;
        return json(200, { id: `dpl_${made}`, url: `site-${made}.vercel.app` });
      }
      const m = /^\/v13\/deployments\/(dpl_\d+)(\/events)?$/.exec(req.url);
      if (req.method === "GET" && m) {
        if (m[2]) return json(200, [{ text: `building ${m[1]}` }, { text: "done" }]);
        const n = (polls.get(m[1]) ?? 0) + 1;
        polls.set(m[1], n);
        if (m[1] === "dpl_1") return json(200, { id: m[1], readyState: n < 3 ? "BUILDING" : "READY" });
        return json(200, { id: m[1], readyState: "QUEUED" });
      }
      json(404, { error: { message: `no route ${req.method} ${req.url}` } });
    });
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

before(async () => {
  api = await startVercel();
  ({ win, page, pageErrors } = await openWindow({
    env: { CORVANTA_VERCEL_API_URL: api.url, CORVANTA_DEPLOY_POLL_INTERVAL_MS: "100", CORVANTA_DEPLOY_POLL_COUNT: "400" },
  }));
  const dir = writeProject(join(win.home, "work", "site"), { "dist/index.html": "<h1>hi</h1>\n" });
  await addProject(page, dir);
  await openScreen(page, "Deploy");
});

after(async () => {
  await win?.close();
  await api?.close();
});

const panel = () => page.getByRole("region", { name: "Deployment", exact: true });
const token = () => page.getByLabel("API token");

test("the token is checked with the platform: refused, then accepted; never shown", async () => {
  assert.equal(await token().getAttribute("type"), "password");
  await token().fill("wrong");
  await page.getByRole("button", { name: "Check token" }).click();
  await page.getByRole("alert").filter({ hasText: "Vercel refused the token." }).waitFor();
  await token().fill(GOOD);
  await page.getByRole("button", { name: "Check token" }).click();
  await page.getByRole("status").filter({ hasText: "Vercel accepts the token." }).waitFor();
  assert.ok(seen.some((r) => r.url === "/v2/user" && r.auth === `Bearer ${GOOD}`));
  assert.ok(!(await page.locator("body").innerText()).includes(GOOD));
});

test("a deploy is followed to its address and is in the history with its logs", async () => {
  await page.getByRole("main").getByRole("button", { name: "Deploy", exact: true }).click();
  await panel().getByRole("status").filter({ hasText: "Live at https://site-1.vercel.app" }).waitFor();
  const steps = await panel().getByRole("list", { name: "Deployment steps" }).innerText();
  assert.match(
    steps,
    /queued Deploy job queued[\s\S]*building Starting deployment[\s\S]*deploying Upload complete[\s\S]*ready Status: ready/,
  );
  assert.equal(await panel().getByRole("progressbar").getAttribute("aria-valuenow"), "100");
  // the files went up to the platform under the project's name
  const post = seen.find((r) => r.method === "POST");
  assert.equal(JSON.parse(post.body).name, "site");
  assert.equal(JSON.parse(post.body).files[0].file, "index.html");

  const history = page.getByRole("list", { name: "Past deployments" });
  const row = history.getByRole("button").filter({ hasText: "https://site-1.vercel.app" });
  await row.waitFor();
  assert.match(await row.innerText(), /ready/i);
  await row.click();
  await history.getByRole("link", { name: "https://site-1.vercel.app" }).waitFor();

  await assertAccessible(page);
  await screenshot(page, "deploy.png");
  assert.ok(!(await page.locator("body").innerText()).includes(GOOD));
});

test("a deploy that stays queued is cancelled", async () => {
  await page.getByRole("main").getByRole("button", { name: "Deploy", exact: true }).click();
  await panel().getByRole("list", { name: "Deployment steps" }).getByText("Status: queued").first().waitFor();
  await panel().getByRole("button", { name: "Cancel", exact: true }).click();
  await panel().getByRole("alert").filter({ hasText: "Cancelled by user" }).waitFor();
  assert.equal(await panel().getByRole("button", { name: "Cancel", exact: true }).count(), 0);
  await panel().locator(".badge", { hasText: "cancelled" }).waitFor();
  const history = page.getByRole("list", { name: "Past deployments" });
  await history
    .getByRole("button")
    .filter({ hasText: /cancelled/i })
    .waitFor();
  assert.deepEqual(pageErrors, []);
});
