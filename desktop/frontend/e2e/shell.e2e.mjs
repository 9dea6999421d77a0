// The front end end to end: desktop_bridge_host serves the built asset
// table with its window.__corvanta, the page starts the real daemon through
// start_local_daemon and signs in, and Playwright drives Debian's Chromium
// (no browser download). Needs CORVANTA_BUILD_DIR (CTest sets it); the
// screenshot goes to $CORVANTA_BUILD_DIR/desktop/frontend-e2e/.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { accessSync, constants, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { delimiter, join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

const build = process.env.CORVANTA_BUILD_DIR;
if (!build) throw new Error("CORVANTA_BUILD_DIR is not set: run through ctest");
const artefacts = join(build, "desktop", "frontend-e2e");

// Chromium from a setting or PATH: users' browsers live in other places than Debian's.
function findChromium() {
  if (process.env.CORVANTA_CHROMIUM) return process.env.CORVANTA_CHROMIUM;
  for (const dir of (process.env.PATH ?? "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      try {
        accessSync(join(dir, name), constants.X_OK);
        return join(dir, name);
      } catch {}
    }
  }
  return null;
}

// A port whose next port is free too: the daemon's WebSocket and health ports.
async function freePortPair() {
  for (;;) {
    const a = createServer().listen(0, "127.0.0.1");
    await once(a, "listening");
    const port = a.address().port;
    const b = createServer().listen(port + 1, "127.0.0.1");
    const ok = await Promise.race([once(b, "listening").then(() => true), once(b, "error").then(() => false)]);
    a.close();
    b.close();
    if (ok && port < 65535) return port;
  }
}

let home, host, browser, daemonPort, url;
let hostOutput = "";

before(async () => {
  home = mkdtempSync(join(tmpdir(), "corvanta-e2e-"));
  daemonPort = await freePortPair();
  host = spawn(join(build, "desktop", "desktop_bridge_host"), [], {
    env: { PATH: process.env.PATH, HOME: home, XDG_CONFIG_HOME: join(home, "config"),
           CORVANTA_DAEMON_PORT: String(daemonPort), NO_COLOR: "1" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the bridge host did not start:\n${hostOutput}`)), 20000);
    host.stdout.on("data", (d) => {
      hostOutput += d;
      const m = /Bridge host listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(hostOutput);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    host.stderr.on("data", (d) => (hostOutput += d));
    host.on("exit", (code) => reject(new Error(`the bridge host ended (${code}):\n${hostOutput}`)));
  });
  const executablePath = findChromium();
  assert.ok(executablePath, "chromium is not installed (scripts/setup installs it)");
  browser = await chromium.launch({
    executablePath,
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
});

after(async () => {
  await browser?.close();
  // the daemon the page started ends the way the window's close ends it
  try {
    const token = readFileSync(join(home, ".corvanta", "daemon.token"), "utf8").trim();
    await fetch(`http://127.0.0.1:${daemonPort + 1}/shutdown`, { method: "POST", headers: { Authorization: `Bearer ${token}` } });
  } catch {}
  host?.kill("SIGTERM");
  if (host && host.exitCode === null) await once(host, "exit");
  rmSync(home, { recursive: true, force: true });
});

test("the page signs in, pings the daemon, passes axe and looks right", async () => {
  const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${url}/`);

  const status = page.locator("#connection-status");
  await status.filter({ hasText: /^signed in at / }).waitFor({ timeout: 60000 });
  assert.equal(await status.textContent(), `signed in at ws://127.0.0.1:${daemonPort}`);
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

  const require = createRequire(import.meta.url);
  await page.addScriptTag({ content: readFileSync(require.resolve("axe-core/axe.min.js"), "utf8") });
  const violations = await page.evaluate(async () => (await window.axe.run(document)).violations);
  const grave = violations.filter((v) => v.impact === "serious" || v.impact === "critical");
  assert.deepEqual(grave.map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target).join(", ")})`), []);

  mkdirSync(artefacts, { recursive: true });
  await page.screenshot({ path: join(artefacts, "shell.png") });
  assert.deepEqual(errors, []);
});
