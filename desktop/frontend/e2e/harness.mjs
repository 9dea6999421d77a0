// What the end-to-end tests share: desktop_bridge_host serving the built
// asset table with its window.__corvanta in a temporary HOME (the page
// starts the real daemon through start_local_daemon and signs in), Debian's
// Chromium driven by playwright-core (no browser download), and the axe
// check.
// Needs CORVANTA_BUILD_DIR (CTest sets it); artefacts go to
// $CORVANTA_BUILD_DIR/desktop/frontend-e2e/.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { createServer as createHttpServer } from "node:http";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";
import { browserOptions, sharedBrowser } from "./browser_options.mjs";

const build = process.env.CORVANTA_BUILD_DIR;
if (!build) throw new Error("CORVANTA_BUILD_DIR is not set: run through ctest");
export const artefacts = join(build, "desktop", "frontend-e2e");
// How long any wait of a page (an element, a text, a value) may take before
// the test gives up on it. Each wait ends as soon as its condition holds;
// this is only the last guard, and a generous one: on two cores busy with
// other work a screen or a daemon's answer takes many times as long as alone.
export const WAIT_MS = 120000;

// Waits until `ok()` (which may be async) holds, for a condition of the
// test's own side (a stand-in's requests, a process, a file); throws naming
// `what` after `ms`.
export async function until(ok, what = "the condition", ms = WAIT_MS) {
  const end = Date.now() + ms;
  while (!(await ok())) {
    if (Date.now() > end) throw new Error(`never: ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Listens on 127.0.0.1:port, or answers false when the port is taken
// (events.once rejects on "error": a taken port is an answer, not a failure).
function listenOn(server, port) {
  return new Promise((resolve) => {
    server.once("listening", () => resolve(true));
    server.once("error", () => resolve(false));
    server.listen(port, "127.0.0.1");
  });
}

// A port whose next port is free too: the daemon's WebSocket and health ports.
// They are drawn below the kernel's range for ports of its own choosing, so
// no program that listens on port 0 (the bridge host, the tests' own local
// servers) can be handed one of them before the daemon is up; both stay
// held until release() besides. The desktop reuses a healthy daemon it finds
// at port + 11 or + 21, so those are held until the process ends by a server
// that answers 404 (not healthy): no daemon of a test beside this one can be
// found by this window.
function kernelsFirstPort() {
  try {
    return Number(readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/)[0]) || 32768;
  } catch {
    return 32768;
  }
}

async function freePortPair() {
  const top = Math.max(kernelsFirstPort(), 12000) - 22;
  for (;;) {
    const port = 10000 + Math.floor(Math.random() * (top - 10000));
    const a = createServer();
    if (!(await listenOn(a, port))) continue;
    const b = createServer();
    const ok = await listenOn(b, port + 1);
    const held = [];
    for (const step of [11, 21]) {
      const h = createHttpServer((_req, res) => res.writeHead(404).end("not a daemon"));
      if (await listenOn(h, port + step)) held.push(h);
    }
    if (ok && held.length === 2) {
      for (const h of held) h.unref();
      return { port, release: () => Promise.all([a, b].map((s) => new Promise((r) => s.close(r)))) };
    }
    a.close();
    if (ok) b.close();
    for (const h of held) h.close();
  }
}

// The daemon listening on 127.0.0.1:port, by its socket in /proc.
export function listenerPid(port) {
  const hex = port.toString(16).toUpperCase().padStart(4, "0");
  const inodes = new Set();
  for (const table of ["/proc/net/tcp", "/proc/net/tcp6"]) {
    for (const line of readFileSync(table, "utf8").split("\n").slice(1)) {
      const f = line.trim().split(/\s+/);
      // state 0A: listening
      if (f[1]?.endsWith(`:${hex}`) && f[3] === "0A") inodes.add(f[9]);
    }
  }
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    let fds;
    try {
      fds = readdirSync(`/proc/${pid}/fd`);
    } catch {
      continue;
    }
    for (const fd of fds) {
      try {
        const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
        // the daemon itself, not a child that holds a copy of the socket
        if (m && inodes.has(m[1]) && readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0].endsWith("corvanta-daemon"))
          return Number(pid);
      } catch {}
    }
  }
  return null;
}

// Whether the process has ended (a zombie not yet taken back counts).
function ended(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat[stat.lastIndexOf(")") + 2] === "Z";
  } catch {
    return true;
  }
}

// Waits until the page has started the daemon and signed in, as the
// window's client says it (the status line's data-state), whatever words the
// line shows for it.
export const SIGNED_IN = '#connection-status[data-state="signed-in"]';
export const signedIn = (page, options) => page.locator(SIGNED_IN).waitFor(options);

// Starts the bridge host and the browser. `files` are written into the
// temporary HOME first (path relative to it -> text); `env` is added to the
// host's (and so the daemon's) environment.
export async function startWindow({ files = {}, env = {} } = {}) {
  const home = mkdtempSync(join(tmpdir(), "corvanta-e2e-"));
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(dirname(join(home, path)), { recursive: true });
    writeFileSync(join(home, path), text);
  }
  const { port: daemonPort, release } = await freePortPair();
  let output = "";
  const host = spawn(join(build, "desktop", "desktop_bridge_host"), [], {
    env: {
      PATH: process.env.PATH,
      HOME: home,
      XDG_CONFIG_HOME: join(home, "config"),
      CORVANTA_DAEMON_PORT: String(daemonPort),
      NO_COLOR: "1",
      ...env,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the bridge host did not start:\n${output}`)), WAIT_MS);
    host.stdout.on("data", (d) => {
      output += d;
      const m = /Bridge host listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(output);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    host.stderr.on("data", (d) => (output += d));
    host.on("exit", (code) => reject(new Error(`the bridge host ended (${code}):\n${output}`)));
  });
  // the host has its own port now; the daemon it starts takes these
  await release();
  // every test and benchmark on this host runs under the window's policy
  const policy = (await fetch(`${url}/`)).headers.get("content-security-policy") ?? "";
  assert.match(policy, /script-src [^;]*'sha256-[^;]*; style-src [^;]*'nonce-/, "the bridge host serves no content policy");
  // the run's shared browser when ctest started one (a file of its own
  // then: closing it closes only the contexts this file opened), else one
  // of this file's own
  const shared = sharedBrowser();
  const browser = shared ? await chromium.connect(shared, { timeout: WAIT_MS }) : await chromium.launch(browserOptions());
  // What the window's content policy (which the bridge host serves) refused
  // in any page of this run: the window refuses the same, so a run that met
  // a refusal fails at its close.
  const refusals = [];
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (...args) => {
    const context = await newContext(...args);
    context.setDefaultTimeout(WAIT_MS);
    context.on("page", (page) =>
      page.on("console", (m) => {
        if (m.type() === "error" && /Content Security Policy/.test(m.text())) refusals.push(m.text());
      }),
    );
    return context;
  };
  const token = () => readFileSync(join(home, ".corvanta", "daemon.token"), "utf8").trim();
  return {
    home,
    url,
    daemonPort,
    browser,
    token,
    output: () => output,
    async close() {
      // what each page said of its connection last (a page without the
      // status line, a pop-up or a preview, is not waited on for one)
      const said = [];
      for (const context of browser.contexts())
        for (const p of context.pages()) {
          const status = p.locator("#connection-status");
          said.push(
            await status
              .count()
              .then((n) => (n > 0 ? status.first().textContent({ timeout: 1000 }) : "(no connection status on this page)"))
              .catch((e) => `(not read: ${e.message.split("\n")[0]})`),
          );
        }
      await browser.close();
      // the daemon the page started ends the way the window's close ends it
      const daemon = listenerPid(daemonPort);
      // asked again while the request itself fails (a loaded machine can
      // refuse a connection for a moment): what it answered, for the error
      let asked = "not asked";
      for (const end = Date.now() + 10000; daemon;) {
        try {
          const r = await fetch(`http://127.0.0.1:${daemonPort + 1}/shutdown`, {
            method: "POST",
            headers: { Authorization: `Bearer ${token()}` },
          });
          asked = `answered ${r.status}`;
          break;
        } catch (e) {
          asked = `not answered: ${e.cause?.message ?? e.message}`;
          if (Date.now() > end) break;
          await new Promise((r) => setTimeout(r, 100));
        }
      }
      host.kill("SIGTERM");
      if (host.exitCode === null) await once(host, "exit");
      // it writes into HOME until it has ended (its databases close last)
      for (const end = Date.now() + WAIT_MS; daemon && !ended(daemon);) {
        if (Date.now() > end) {
          // no daemon outlives its test, whatever held it
          try {
            process.kill(daemon, "SIGKILL");
          } catch {}
          throw new Error(`the daemon ${daemon} did not end after /shutdown (${asked})`);
        }
        await new Promise((r) => setTimeout(r, 50));
      }
      // what the host and the daemon said, for a test that failed (ctest
      // shows a passing test's output to no one)
      let log = "";
      try {
        log = readFileSync(join(home, "config", "corvanta", "daemon.log"), "utf8")
          .split("\n")
          .slice(-40)
          .join("\n");
      } catch {}
      process.stderr.write(`--- connection status\n${said.join("\n")}\n--- bridge host\n${output}\n--- daemon log (its end)\n${log}\n`);
      rmSync(home, { recursive: true, force: true });
      assert.deepEqual(refusals, [], "the window's content policy refused what the page asked for");
    },
  };
}

// No axe violation of the serious or critical kinds on the page as it is.
export async function assertAccessible(page) {
  const require = createRequire(import.meta.url);
  if (!(await page.evaluate(() => "axe" in window)))
    // run as the test's own script: the page's policy admits no inline script it did not name
    await page.evaluate(readFileSync(require.resolve("axe-core/axe.min.js"), "utf8"));
  const violations = await page.evaluate(async () => (await window.axe.run(document)).violations);
  const grave = violations.filter((v) => v.impact === "serious" || v.impact === "critical");
  assert.deepEqual(
    grave.map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target).join(", ")})`),
    [],
  );
}

export async function screenshot(page, name) {
  mkdirSync(artefacts, { recursive: true });
  await page.screenshot({ path: join(artefacts, name) });
}
