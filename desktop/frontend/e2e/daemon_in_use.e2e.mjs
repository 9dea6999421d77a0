// A daemon this window did not start (started elsewhere, before the window,
// with other settings): the status line says so, with since when and its
// port, and offers the restart; the restart is asked first, Escape keeps
// the daemon, and only the user's yes stops it and signs the window in to
// a daemon of its own.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { assertAccessible, screenshot, signedIn, startWindow, until } from "./harness.mjs";

let env, found;
let foundOutput = "";
const health = async (port) => {
  try {
    const r = await fetch(`http://127.0.0.1:${port}/health`);
    return r.ok ? await r.json() : null;
  } catch {
    return null;
  }
};

before(async () => {
  env = await startWindow();
  // in the window's HOME, so with the token the window reads
  found = spawn(join(process.env.CORVANTA_BUILD_DIR, "daemon", "corvanta-daemon"), ["--port", String(env.daemonPort)], {
    env: {
      PATH: process.env.PATH,
      HOME: env.home,
      XDG_CONFIG_HOME: join(env.home, "config"),
      NO_COLOR: "1",
      ANTHROPIC_BASE_URL: "http://127.0.0.1:9/elsewhere",
      // the page comes from the bridge host
      CORVANTA_WS_ORIGINS: env.url,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  found.stdout.on("data", (d) => (foundOutput += d));
  found.stderr.on("data", (d) => (foundOutput += d));
  const deadline = Date.now() + 30000;
  while (!(await health(env.daemonPort + 1))) {
    assert.ok(Date.now() < deadline && found.exitCode === null, `the daemon started elsewhere did not answer:\n${foundOutput}`);
    await new Promise((r) => setTimeout(r, 20));
  }
});
after(async () => {
  if (found && found.exitCode === null) {
    found.kill("SIGTERM");
    await once(found, "exit");
  }
  await env?.close();
});

test("a daemon the window did not start is named, and replaced by the window's own only when the user says so", async () => {
  const before = await health(env.daemonPort + 1);
  const page = await env.browser.newPage({ viewport: { width: 1200, height: 800 } });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${env.url}/`);
  await signedIn(page);
  const origin = page.locator("#daemon-origin");
  await origin.waitFor({ timeout: 10000 });
  const since = new Date(before.started_at).toLocaleTimeString([], { hour: "numeric", minute: "2-digit" });
  assert.equal((await origin.textContent()).trim(), `not started by this window · running since ${since} · port ${env.daemonPort}`);
  await assertAccessible(page);
  await screenshot(page, "daemon-found-1200x800.png");

  // asked first; Escape keeps it
  const restart = page.getByRole("button", { name: "Restart…" });
  await restart.click();
  const question = page.getByRole("alertdialog");
  await question.waitFor();
  assert.match(await question.textContent(), new RegExp(`did not start: the one on port ${env.daemonPort}, running since ${since}\\.`));
  assert.match(await question.textContent(), /Restarting stops it .* and starts this window's own daemon/);
  const yes = question.getByRole("button", { name: "Stop it and start this window's own" });
  assert.equal(await yes.evaluate((b) => b === document.activeElement), true, "the question takes the focus");
  await assertAccessible(page);
  await screenshot(page, "daemon-restart-question-1200x800.png");
  await page.setViewportSize({ width: 900, height: 600 });
  await screenshot(page, "daemon-restart-question-900x600.png");
  const box = await question.boundingBox();
  assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= 900 && box.y + box.height <= 600, JSON.stringify(box));
  await page.keyboard.press("Escape");
  await question.waitFor({ state: "detached" });
  await screenshot(page, "daemon-found-900x600.png");
  // said whole at this size too
  const line = await page.locator("footer.status-line").boundingBox();
  const said = await origin.boundingBox();
  assert.ok(
    said.x + said.width <= line.x + line.width && (await origin.evaluate((e) => e.scrollWidth <= e.clientWidth)),
    JSON.stringify(said),
  );
  assert.equal(found.exitCode, null, "Escape stopped the daemon");
  assert.equal((await health(env.daemonPort + 1))?.started_at, before.started_at);

  // yes: that daemon ends and the window signs in to its own
  await page.setViewportSize({ width: 1200, height: 800 });
  await restart.click();
  await yes.click();
  // (a timer left running would hold this file's process open after its tests)
  await until(() => found.exitCode !== null || found.signalCode !== null, "the daemon found running ends", 20000);
  await question.waitFor({ state: "detached" });
  await origin.waitFor({ state: "detached" });
  await signedIn(page);
  await page
    .locator("#daemon-health")
    .filter({ hasText: /^daemon: ready/ })
    .waitFor({ timeout: 10000 });
  const own = await health(env.daemonPort + 1);
  assert.ok(own, "no daemon answers after the restart");
  assert.ok(own.uptime_secs <= before.uptime_secs + 60, JSON.stringify(own));
  await screenshot(page, "daemon-own-1200x800.png");
  assert.deepEqual(errors, []);
});
