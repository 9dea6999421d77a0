// One Chromium for every browser test of a ctest run: each test file
// connects to it (harness.mjs) and opens its own contexts in it, instead of
// starting and ending a browser of its own. Run by the CTest fixture:
//
//   node e2e/shared_browser.mjs start   starts it, once it listens
//   node e2e/shared_browser.mjs stop    ends it
//
// The browser belongs to the ctest process that started it: its address is
// kept in $CORVANTA_E2E_BROWSER_DIR/browser-<ctest pid>.json, where a test
// file finds it by its own ancestors (two runs in one build tree keep their
// own), and it ends by itself when that ctest has ended (an interrupted run
// leaves no browser behind).
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, openSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { browserOptions, parentOf } from "./browser_options.mjs";

const dir = process.env.CORVANTA_E2E_BROWSER_DIR;
if (!dir) throw new Error("CORVANTA_E2E_BROWSER_DIR is not set: run through ctest");
// How long the browser may take to start before the fixture gives up; it
// starts within a second when the machine is not busy.
const START_MS = 120000;

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === "EPERM";
  }
}

const [mode, owner] = process.argv.slice(2);
const fileOf = (pid) => join(dir, `browser-${pid}.json`);

if (mode === "start") {
  // this process's parent is the ctest run
  const ctest = parentOf(process.pid);
  const file = fileOf(ctest);
  rmSync(file, { force: true });
  mkdirSync(dir, { recursive: true });
  // what the server says goes to a file: ctest waits for whoever holds this
  // test's output, and the server outlives the test
  const log = join(dir, `browser-${ctest}.log`);
  const server = spawn(process.execPath, [fileURLToPath(import.meta.url), "serve", String(ctest)], {
    detached: true,
    stdio: ["ignore", openSync(log, "w"), openSync(log, "a")],
    env: process.env,
  });
  server.unref();
  const said = () => readFileSync(log, "utf8");
  const end = Date.now() + START_MS;
  while (!existsSync(file)) {
    if (server.exitCode !== null) throw new Error(`the shared browser did not start (${server.exitCode}):\n${said()}`);
    if (Date.now() > end) {
      server.kill("SIGKILL");
      throw new Error(`the shared browser did not start within ${START_MS} ms:\n${said()}`);
    }
    await new Promise((r) => setTimeout(r, 20));
  }
  console.log(`shared browser ${readFileSync(file, "utf8")}`);
} else if (mode === "serve") {
  const ctest = Number(owner);
  const file = fileOf(ctest);
  const browser = await chromium.launchServer(browserOptions());
  const written = `${file}.${process.pid}`;
  writeFileSync(written, JSON.stringify({ wsEndpoint: browser.wsEndpoint(), pid: process.pid }));
  renameSync(written, file);
  // until the stop takes the file away, or the run that owns it has ended
  const timer = setInterval(async () => {
    if (existsSync(file) && alive(ctest)) return;
    clearInterval(timer);
    await browser.close();
    rmSync(file, { force: true });
    process.exit(0);
  }, 200);
} else if (mode === "stop") {
  const file = fileOf(parentOf(process.pid));
  if (!existsSync(file)) {
    console.log("no shared browser of this run");
  } else {
    const { pid } = JSON.parse(readFileSync(file, "utf8"));
    rmSync(file, { force: true });
    for (const end = Date.now() + 30000; alive(pid);) {
      if (Date.now() > end) {
        process.kill(pid, "SIGKILL");
        break;
      }
      await new Promise((r) => setTimeout(r, 20));
    }
    rmSync(join(dir, `browser-${parentOf(process.pid)}.log`), { force: true });
    console.log("shared browser stopped");
  }
} else {
  throw new Error(`usage: shared_browser.mjs start|stop (not ${mode})`);
}
