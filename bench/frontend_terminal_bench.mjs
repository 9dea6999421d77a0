// A terminal of the front end printing 10 MB, against the usual web terminal
// stack printing the same, all variants interleaved in one run (each round
// runs each once), with the real daemon and the bridge host (the end-to-end
// tests' harness):
//   alone        a WebSocket client of this process opens a bash terminal of
//                the daemon, types `cat` of the file and reads the PtyOutput
//                events until the line after the file has arrived (nothing
//                drawn)
//   usual alone  the same from node-pty + ws: bash on node-pty in this
//                process, its output sent as binary frames, read by a
//                WebSocket client of this process
//   screen       the same command typed into a terminal of the Terminals
//                screen, from the keystroke in the page to that line shown
//                in its rows (every event received, decoded and written into
//                xterm.js, drawn, and acknowledged)
//   batched      the usual web terminal stack: node-pty + ws as above and a
//                bare page of xterm.js (its DOM renderer, the screen's
//                options and size) writing each frame as it comes; the
//                server gathers a terminal's output as xterm.js's own demo
//                server does: sent 3 ms after its first byte, or once more
//                than 256 KiB have gathered, and the first read after a
//                keystroke at once (terminal_stack/usual_stack.mjs, which
//                bench/desktop_terminal_bench.cpp runs in WebKitGTK); timed
//                as the screen is
//   unbatched    the same with each node-pty chunk sent as a frame of its
//                own as it is read (thousands of frames per 10 MB), kept
//                for reference
// Both pages are served with the window's content security policy and run
// in Debian's Chromium driven by a plain DevTools client that only
// evaluates scripts: no driver listens to their network (Playwright's
// Network domain copies every frame to the driver, which slows a page so
// fed by a third). The medians are compared (goal: screen <= 1.0x batched).
// Every round of every page checks what its terminal was handed, whole
// (terminal_stack/checks.js: the file's numbered lines in order, no gap, no
// duplicate); a fault is said and marks the figure MISSED.
// Prints the cores it may run on and the machine's load before and after:
// run it on few cores (`taskset -c 2,3`) for a figure like CI's machine.
// node-pty is not one of the front end's packages: it is looked for in
// bench/terminal_stack/node_modules (`SETUP_BENCH=1 scripts/setup`, which
// `make bench` runs, installs it from the lock file and builds it against
// the running Node.js's headers); without it the usual stack is not run, and
// the benchmark says so. Needs CORVANTA_BUILD_DIR (the
// run-frontend_terminal_bench target sets it). TERMINAL_BENCH_MB (10),
// TERMINAL_BENCH_RUNS (7 rounds), TERMINAL_BENCH_TRACE (a folder: one more
// round of each page traced by Chromium there). Prints one line per figure; "MISSED"
// marks a figure past its goal.
import { execFileSync, spawn } from "node:child_process";
import { once } from "node:events";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { availableParallelism, cpus, loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { listenerPid, SIGNED_IN, startWindow } from "../desktop/frontend/e2e/harness.mjs";
import { DEMO_BATCH_BYTES, DEMO_BATCH_MS, usualStack } from "./terminal_stack/usual_stack.mjs";
import { addProject, signedIn } from "../desktop/frontend/e2e/work_helpers.mjs";

// the front end's own copy of the WebSocket package
const frontendRequire = createRequire(new URL("../desktop/frontend/package.json", import.meta.url));
const WebSocket = frontendRequire("ws");
let pty = null;
try {
  pty = createRequire(new URL("./terminal_stack/package.json", import.meta.url))("node-pty");
} catch (e) {
  console.log(`node-pty is not installed in bench/terminal_stack (${e.message.split("\n")[0]}): the usual stack is not run`);
}

const MEGABYTES = Number(process.env.TERMINAL_BENCH_MB ?? 10);
const RUNS = Number(process.env.TERMINAL_BENCH_RUNS ?? 7);
// a folder: the last round's screen and usual page are traced there too
// (one more round of each, not counted), for chrome://tracing or Perfetto
const TRACE_DIR = process.env.TERMINAL_BENCH_TRACE;
const GOAL_RATIO = 1.0;
// the benchmarks' checks and timed run, in every page (the screen's and the usual stack's)
const CHECKS = readFileSync(new URL("./terminal_stack/checks.js", import.meta.url), "utf8");
// typed as a sum, so that only the output holds the marker
const COMMAND = "cat big.txt; echo END-$((40+2))";
const MARKER = "END-42";
// the Terminals screen's size as its shell sees it (read below), which the
// usual stack's page and the daemon's terminal alone are given too
let COLS = 0;
let ROWS = 0;

// Text lines as a build log has them, MEGABYTES in all.
function bigFile() {
  const lines = [];
  let size = 0;
  for (let i = 0; size < MEGABYTES * 1024 * 1024; i++) {
    const line = `[${String(i).padStart(7, "0")}] compiling module_${i % 977}.cpp: ok, ${i % 61} warnings, ${(i * 7919) % 100000} bytes\n`;
    lines.push(line);
    size += line.length;
  }
  return lines.join("");
}

const readIf = (path) => {
  try {
    return readFileSync(path, "utf8");
  } catch {
    return "";
  }
};
// The CPU time (ms) a process (or thread) has used, and the CPU of a
// process and all its descendants that are alive (a browser's processes),
// split into their pages' main threads, their workers and the rest.
const TICK_MS = 1000 / Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }));
const statOf = (pid) => {
  const stat = readIf(`/proc/${pid}/stat`);
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return { ppid: Number(fields[1]), ms: (Number(fields[11]) + Number(fields[12])) * TICK_MS };
};
function treeCpuMs(root) {
  const stats = new Map();
  for (const d of readdirSync("/proc")) if (/^\d+$/.test(d)) stats.set(Number(d), statOf(d));
  const cpu = { pages: 0, workers: 0, rest: 0 };
  for (const pid of stats.keys()) {
    let p = pid;
    while (p > 1 && p !== root) p = stats.get(p)?.ppid ?? 0;
    if (p !== root) continue;
    const renderer = readIf(`/proc/${pid}/cmdline`).includes("--type=renderer");
    let tasks = [];
    try {
      tasks = readdirSync(`/proc/${pid}/task`);
    } catch {
      continue; // it has ended
    }
    for (const tid of tasks) {
      const ms = statOf(`${pid}/task/${tid}`).ms || 0;
      if (renderer && Number(tid) === pid) cpu.pages += ms;
      else if (readIf(`/proc/${pid}/task/${tid}/comm`).startsWith("DedicatedWorker")) cpu.workers += ms;
      else cpu.rest += ms;
    }
  }
  return cpu;
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ended = (tail) => new RegExp(`(^|\\n)${MARKER}\\r?\\n`).test(tail);

// Resolves with the ms from `type()` until the marker line came through `listen`.
function timed(listen, type) {
  return new Promise((resolve) => {
    let tail = "";
    let started = 0;
    listen((bytes) => {
      tail = (tail + Buffer.from(bytes).toString("latin1")).slice(-64);
      if (started && ended(tail)) {
        listen(() => {});
        resolve(performance.now() - started);
      }
    });
    started = performance.now();
    type();
  });
}

// This process's own client of the daemon: requests by id, the events of one
// terminal, each acknowledged as it comes (nothing holds it up).
async function daemonTerminal(win, terminalId, cwd) {
  const ws = new WebSocket(`ws://127.0.0.1:${win.daemonPort}`);
  await once(ws, "open");
  const waiting = new Map();
  let next = 1;
  let onOutput = () => {};
  ws.on("message", (raw) => {
    const msg = JSON.parse(String(raw));
    const p = msg.payload;
    if (p?.type === "Event" && p.kind === "PtyOutput" && p.data.terminal_id === terminalId) onOutput(Buffer.from(p.data.data, "base64"));
    const done = msg.id && p?.type === "Response" && waiting.get(msg.id);
    if (!done) return;
    waiting.delete(msg.id);
    if (p.kind === "Error") done.reject(new Error(`${done.kind}: ${p.data.message}`));
    else done.resolve(p);
  });
  const request = (kind, data) =>
    new Promise((resolve, reject) => {
      const id = `b${next++}`;
      waiting.set(id, { kind, resolve, reject });
      ws.send(JSON.stringify({ id, payload: { type: "Request", kind, data } }));
    });
  await request("Authenticate", { token: win.token() });
  await request("Subscribe", { channels: [{ channel: "Pty", id: terminalId }] });
  await request("CreatePtySession", { terminal_id: terminalId, shell: "bash", cwd, cols: COLS, rows: ROWS });
  return {
    run: () =>
      timed(
        (fn) => (onOutput = fn),
        () => void request("PtyInput", { terminal_id: terminalId, data: Buffer.from(`${COMMAND}\r`).toString("base64") }),
      ),
    close: async () => {
      await request("ClosePtySession", { terminal_id: terminalId });
      ws.close();
    },
  };
}

// The usual stack read by this process, nothing drawn: its unbatched
// server's frames, as they come.
async function usualAloneClient(url) {
  const ws = new WebSocket(url.replace("http", "ws"));
  await once(ws, "open");
  let onOutput = () => {};
  ws.on("message", (data) => onOutput(data));
  return { run: () => timed((fn) => (onOutput = fn), () => ws.send(`${COMMAND}\r`)), close: () => ws.close() };
}

// A plain DevTools client of one page: it evaluates scripts, nothing else.
async function plainPage(devtools, url) {
  const browser = new WebSocket(devtools);
  await once(browser, "open");
  let next = 1;
  const waiting = new Map();
  const listeners = new Map();
  browser.on("message", (raw) => {
    const m = JSON.parse(String(raw));
    if (m.method) listeners.get(m.method)?.(m.params);
    const w = m.id && waiting.get(m.id);
    if (!w) return;
    waiting.delete(m.id);
    if (m.error) w.reject(new Error(m.error.message));
    else w.resolve(m.result);
  });
  const send = (method, params = {}, sessionId) =>
    new Promise((resolve, reject) => {
      const id = next++;
      waiting.set(id, { resolve, reject });
      browser.send(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }));
    });
  const { targetId } = await send("Target.createTarget", { url: "about:blank", newWindow: true });
  const { sessionId } = await send("Target.attachToTarget", { targetId, flatten: true });
  const evaluate = async (expression) => {
    const r = await send("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true }, sessionId);
    if (r.exceptionDetails) throw new Error(`${expression.slice(0, 80)}: ${r.exceptionDetails.exception?.description ?? r.exceptionDetails.text}`);
    return r.result.value;
  };
  await send("Emulation.setDeviceMetricsOverride", { width: 1280, height: 860, deviceScaleFactor: 1, mobile: false }, sessionId);
  await evaluate(`location.href = ${JSON.stringify(url)}; true`);
  const until = async (expression, what, ms = 60000) => {
    const end = Date.now() + ms;
    for (;;) {
      try {
        if (await evaluate(expression)) return;
      } catch {
        // the page is between documents
      }
      if (Date.now() > end) throw new Error(`never: ${what}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  };
  // Chromium's trace of what runs meanwhile (every process's threads, and
  // the JavaScript engine's samples of what each of its threads runs), as
  // the trace viewer reads it
  const traced = async (run) => {
    const events = [];
    listeners.set("Tracing.dataCollected", (p) => events.push(...p.value));
    const complete = new Promise((resolve) => listeners.set("Tracing.tracingComplete", resolve));
    await send("Tracing.start", { categories: TRACE_CATEGORIES, transferMode: "ReportEvents" }, sessionId);
    const result = await run();
    await send("Tracing.end", {}, sessionId);
    await complete;
    return { result, trace: { traceEvents: events } };
  };
  return { evaluate, until, traced, close: () => send("Target.closeTarget", { targetId }).then(() => browser.close()) };
}
const TRACE_CATEGORIES =
  "toplevel,devtools.timeline,disabled-by-default-devtools.timeline,v8,v8.execute,blink,net,mojom,disabled-by-default-v8.cpu_profiler";

// In a page: from typing the command to the marker shown in the terminal's
// rows, with the check of what the terminal was handed meanwhile.
// rows and typer: the terminal's rows (a selector) and a function of the
// page that types a text into it.
const timedRun = (rows, typer) =>
  `window.benchTimedRun(${JSON.stringify(rows)}, ${typer}, ${JSON.stringify(`${COMMAND}\r`)}, ${JSON.stringify(MARKER)})`;

// Chromium of its own, headless, with a DevTools port for the plain client.
async function plainChromium() {
  const profile = mkdtempSync(join(tmpdir(), "corvanta-bench-chromium-"));
  const browser = spawn(
    process.env.CORVANTA_CHROMIUM ?? "chromium",
    ["--headless=new", "--no-sandbox", "--remote-debugging-port=0", `--user-data-dir=${profile}`, "--disable-gpu", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync", "about:blank"],
    { stdio: ["ignore", "ignore", "pipe"] },
  );
  let said = "";
  const devtools = await new Promise((resolve, reject) => {
    browser.stderr.on("data", (d) => {
      said += d;
      const m = /DevTools listening on (ws:\/\/\S+)/.exec(said);
      if (m) resolve(m[1]);
    });
    browser.on("exit", (code) => reject(new Error(`chromium ended (${code}): ${said}`)));
  });
  return {
    devtools,
    pid: browser.pid,
    close: async () => {
      browser.kill("SIGTERM");
      if (browser.exitCode === null) await once(browser, "exit");
      // its helpers may still be writing there a moment after it ended
      rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    },
  };
}

// The machine as the run found it: the cores this process may use (a
// `taskset` narrows them) of all it has, and its load averages.
const machine = () => {
  const [one, five] = loadavg();
  return `${availableParallelism()} of ${cpus().length} cores, load ${one.toFixed(1)} (1 min) ${five.toFixed(1)} (5 min)`;
};
const loadBefore = machine();
console.log(`before: ${loadBefore}`);

// the file's numbered lines, each of which every page must be handed once, in order
let lineCount = 0;
const win = await startWindow();
const results = [];
let chromium = null;
let usual = null;
try {
  const dir = join(win.home, "work", "bench");
  mkdirSync(dir, { recursive: true });
  const file = bigFile();
  writeFileSync(join(dir, "big.txt"), file);
  lineCount = file.split("\n").length - 1;
  // the project added as a person adds it, then that page let go
  const setup = await win.browser.newContext({ viewport: { width: 1280, height: 860 } });
  const first = await setup.newPage();
  await first.goto(`${win.url}/`);
  await signedIn(first);
  await addProject(first, dir, "bench");
  await setup.close();
  const windowPolicy = (await fetch(`${win.url}/`)).headers.get("content-security-policy");
  const policyOf = (nonce) => windowPolicy.replace(/'nonce-[^']*'/, `'nonce-${nonce}'`);

  chromium = await plainChromium();
  // the Terminals screen with a terminal of the project
  const screenPage = await plainPage(chromium.devtools, `${win.url}/`);
  const click = (selector, text) =>
    `(() => { const b = [...document.querySelectorAll(${JSON.stringify(selector)})].find((e) => e.textContent.trim() === ${JSON.stringify(text)}); if (!b) return false; b.click(); return true; })()`;
  await screenPage.until(`document.querySelector(${JSON.stringify(SIGNED_IN)}) !== null`, "signed in");
  await screenPage.until(click("aside ul[aria-label=Projects] button", "bench"), "the project");
  await screenPage.until(click("nav[aria-label=Screens] button", "Terminals"), "the Terminals screen");
  // the checks, and the output its terminal is handed teed to them: before
  // the terminal (and its worker) is made
  await screenPage.evaluate(`${CHECKS}; window.benchTeeTerminalOutput()`);
  await screenPage.until(click("main button", "New terminal"), "a new terminal");
  await screenPage.until(`document.querySelector('[aria-label="Terminal 1 state"]')?.textContent === "running"`, "its shell");
  // the terminal library says so when it drops output it was handed
  await screenPage.evaluate(
    `(() => { window.lostOutput = 0; for (const k of ["error", "warn"]) { const f = console[k]; console[k] = (...a) => { if (a.some((x) => String(x?.message ?? x).includes("discarded"))) window.lostOutput++; f(...a); }; } return true; })()`,
  );
  const typeInScreen = (text) =>
    `document.querySelector(".term-pane.focused .xterm-helper-textarea").dispatchEvent(new InputEvent("input", { data: ${JSON.stringify(text)}, inputType: "insertText", bubbles: true }))`;
  const screenRows = `document.querySelector(".term-pane.focused .xterm-rows")`;
  const screenTyper = `(text) => document.querySelector(".term-pane.focused .xterm-helper-textarea").dispatchEvent(new InputEvent("input", { data: text, inputType: "insertText", bubbles: true }))`;
  const clearScreen = async (page, type, rows) => {
    await page.evaluate(type("clear\r"));
    await page.until(`!${rows}.textContent.includes(${JSON.stringify(MARKER)})`, "the cleared terminal");
    await new Promise((r) => setTimeout(r, 300));
  };
  // the size its terminal fitted into, as its shell reports it
  await screenPage.evaluate(typeInScreen("stty size > .screen-size\r"));
  const sizeFile = join(dir, ".screen-size");
  for (const end = Date.now() + 60000; !/^\d+ \d+\n/.test(readIf(sizeFile)); ) {
    if (Date.now() > end) throw new Error("never: the screen's terminal size");
    await new Promise((r) => setTimeout(r, 50));
  }
  [ROWS, COLS] = readIf(sizeFile).trim().split(" ").map(Number);
  console.log(`the screen's terminal: ${COLS} columns, ${ROWS} rows (the usual stack's page the same)`);

  // the usual stack's two pages: its server batched, and not
  const usualPages = [];
  if (pty) {
    usual = await usualStack({ pty, cwd: dir, cols: COLS, rows: ROWS, policyOf });
    for (const [name, path] of [["batched", "/batched"], ["unbatched", "/"]]) {
      const page = await plainPage(chromium.devtools, `${usual.url}${path}`);
      await page.until("window.benchReady !== undefined", `the ${name} page`);
      await page.evaluate("window.benchReady.then(() => true)");
      usualPages.push({ name, page });
    }
  }
  const usualRows = `document.querySelector(".xterm-rows")`;
  const typeInUsual = (text) => `window.benchType(${JSON.stringify(text)})`;
  const usualTyper = "(text) => window.benchType(text)";

  const alone = await daemonTerminal(win, "bench-alone", dir);
  const usualAlone = usual ? await usualAloneClient(usual.url) : null;
  const figures = { alone: [], usualAlone: [], screen: [], batched: [], unbatched: [] };
  // the rounds whose output was checked whole, per page, and what was wrong
  const checked = {};
  const faults = [];
  // the CPU each page's round took, in ms: the daemon's, the browser's (its
  // pages' main threads, their workers, all its other threads) and this
  // process's (the usual stack's server)
  const daemonPid = listenerPid(win.daemonPort);
  const cpu = { screen: [], batched: [], unbatched: [] };
  const cpuNow = () => {
    const browser = treeCpuMs(chromium.pid);
    const own = process.cpuUsage();
    return {
      daemon: statOf(daemonPid).ms,
      "page's thread": browser.pages,
      "its worker": browser.workers,
      "browser's other threads": browser.rest,
      "usual server": (own.user + own.system) / 1000,
    };
  };
  const cpuRound = async (name, run) => {
    const before = cpuNow();
    const ms = await run();
    const after = cpuNow();
    if (round > 0) cpu[name].push(Object.fromEntries(Object.keys(after).map((k) => [k, after[k] - before[k]])));
    return ms;
  };
  // round 0 warms each (the file in the page cache, the shells and pages started)
  let round = 0;
  for (; round <= RUNS; round++) {
    const keep = (name, run) => {
      if (typeof run === "object") {
        const fault = run.fault || (run.lines === lineCount ? "" : `${run.lines} of ${lineCount} lines`);
        checked[name] = (checked[name] ?? 0) + 1;
        if (fault) faults.push(`${name}, round ${round}: ${fault}`);
      }
      if (round > 0) figures[name].push(typeof run === "object" ? run.ms : run);
    };
    keep("alone", await alone.run());
    if (usualAlone) keep("usualAlone", await usualAlone.run());
    await clearScreen(screenPage, typeInScreen, screenRows);
    keep("screen", await cpuRound("screen", () => screenPage.evaluate(timedRun(".term-pane.focused .xterm-rows", screenTyper))));
    for (const { name, page } of usualPages) {
      await clearScreen(page, typeInUsual, usualRows);
      keep(name, await cpuRound(name, () => page.evaluate(timedRun(".xterm-rows", usualTyper))));
    }
  }
  if (TRACE_DIR) {
    mkdirSync(TRACE_DIR, { recursive: true });
    const trace = async (name, page, type, rows, selector, typer) => {
      await clearScreen(page, type, rows);
      const { result: run, trace } = await page.traced(() => page.evaluate(timedRun(selector, typer)));
      const result = run.ms;
      writeFileSync(join(TRACE_DIR, `${name}.json`), JSON.stringify(trace));
      console.log(`traced: ${name} (${result.toFixed(0)} ms) in ${join(TRACE_DIR, `${name}.json`)}`);
    };
    await trace("screen", screenPage, typeInScreen, screenRows, ".term-pane.focused .xterm-rows", screenTyper);
    for (const { name, page } of usualPages) await trace(name, page, typeInUsual, usualRows, ".xterm-rows", usualTyper);
  }
  await alone.close();
  usualAlone?.close();
  // nothing the screen was sent was lost on the way
  const lost = (await screenPage.evaluate("window.lostOutput")) > 0 || faults.length > 0;
  if (lost) console.log("the terminal library dropped output it was handed");
  for (const f of faults) console.log(`output not whole: ${f}`);
  console.log(
    `output checked whole (${lineCount} numbered lines in order, no gap, no duplicate): ${Object.entries(checked).map(([n, c]) => `${n} ${c} rounds`).join(", ")}${faults.length ? ` — ${faults.length} FAULTS` : ", all whole"}`,
  );

  const line = (name, xs) =>
    xs.length && console.log(`${name}: ${median(xs).toFixed(0)} ms (median of ${xs.length}) — ${xs.map((x) => x.toFixed(0)).join(", ")}`);
  line(`cat of ${MEGABYTES} MB, daemon's pseudo-terminal alone`, figures.alone);
  line(`cat of ${MEGABYTES} MB, node-pty + ws alone`, figures.usualAlone);
  line(`cat of ${MEGABYTES} MB, shown by the Terminals screen`, figures.screen);
  line(
    `cat of ${MEGABYTES} MB, shown by the usual stack batched as xterm.js's demo server (${DEMO_BATCH_MS} ms, more than ${DEMO_BATCH_BYTES / 1024} KiB, the first read after input at once; node-pty + ws + xterm.js)`,
    figures.batched,
  );
  line(`cat of ${MEGABYTES} MB, shown by the usual stack unbatched (a frame per node-pty read)`, figures.unbatched);
  for (const [name, rounds] of Object.entries(cpu))
    if (rounds.length)
      console.log(
        `CPU of a round, ${name} (medians): ${Object.keys(rounds[0]).map((k) => `${k} ${median(rounds.map((r) => r[k])).toFixed(0)} ms`).join(", ")}`,
      );
  const s = median(figures.screen);
  if (figures.batched.length) {
    const ratio = s / median(figures.batched);
    const ok = ratio <= GOAL_RATIO && !lost;
    console.log(`screen / usual stack batched: ${ratio.toFixed(2)}x (goal <= ${GOAL_RATIO}x)${ok ? "" : " MISSED"}`);
    console.log(`screen / usual stack unbatched: ${(s / median(figures.unbatched)).toFixed(2)}x`);
    results.push({ name: "terminal 10 MB, screen / usual stack batched", figure: ratio, unit: "x", goal: GOAL_RATIO, ok, ...figures });
  }
  console.log(`screen / alone: ${(s / median(figures.alone)).toFixed(2)}x`);
  console.log(`after: ${machine()}`);
  await screenPage.close();
  for (const { page } of usualPages) await page.close();
} finally {
  usual?.close();
  await chromium?.close().catch((e) => console.log(`chromium did not close: ${e.message}`));
  await win.close();
}

const out = join(process.env.CORVANTA_BUILD_DIR, "bench");
mkdirSync(out, { recursive: true });
writeFileSync(join(out, "frontend_terminal_bench.json"), JSON.stringify(results, null, 2) + "\n");
