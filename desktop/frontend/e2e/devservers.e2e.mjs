// The Dev servers screen end to end: the real daemon detects a project with
// vite in its package.json, starts its dev script (a tiny node server on the
// port the daemon gives in PORT), the probe sees the port answer, the page
// opens the address (in a plain browser: a new tab), and the server is
// stopped.
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { assertAccessible, screenshot } from "./harness.mjs";
import { addProject, openScreen, openWindow, writeProject } from "./builds_helpers.mjs";

let win, page, pageErrors;

before(async () => {
  ({ win, page, pageErrors } = await openWindow());
  const dir = writeProject(join(win.home, "work", "site"), {
    "package.json": JSON.stringify({ name: "site", scripts: { dev: "node server.js" }, devDependencies: { vite: "5.0.0" } }, null, 2),
    "server.js": [
      'const http = require("node:http");',
      'http.createServer((req, res) => res.end("hello from the dev server")).listen(Number(process.env.PORT), "127.0.0.1");',
    ].join("\n"),
  });
  await addProject(page, dir);
  await openScreen(page, "Dev servers");
});

after(async () => {
  await win?.close();
});

const server = () => page.getByRole("listitem", { name: "Server default" });

test("a detected server starts, answers on its port and opens in the browser", async () => {
  await page.getByRole("button", { name: "Detect and start" }).click();
  await server().waitFor();
  assert.match(await server().locator(".server-command").innerText(), /^npm run dev$/);
  await server().locator(".badge", { hasText: "running" }).waitFor();
  await server().locator(".badge", { hasText: "ready" }).waitFor();
  const link = server().getByRole("link", { name: /^Open http:\/\/localhost:\d+ in the browser$/ });
  const url = await link.getAttribute("href");
  const port = Number(new URL(url).port);
  assert.match(await server().innerText(), new RegExp(`port ${port}`));
  // the daemon's own answer, from outside the page
  assert.equal(await (await fetch(`http://127.0.0.1:${port}/`)).text(), "hello from the dev server");
  // the project's scripts are offered for a start with a command
  assert.match(await page.getByRole("region", { name: "Start a server" }).innerText(), /npm run dev \(npm\)/);

  await assertAccessible(page);
  await screenshot(page, "devservers.png");

  const [tab] = await Promise.all([page.waitForEvent("popup"), link.click()]);
  await tab.waitForLoadState();
  assert.equal(await tab.locator("body").innerText(), "hello from the dev server");
  await tab.close();
});

test("the server is stopped and its port closes", async () => {
  const url = await server().getByRole("link").getAttribute("href");
  await server().getByRole("button", { name: "Stop" }).click();
  await page.getByText("No dev server of this project is running.").waitFor();
  await assert.rejects(fetch(url.replace("localhost", "127.0.0.1")));
  assert.deepEqual(pageErrors, []);
});
