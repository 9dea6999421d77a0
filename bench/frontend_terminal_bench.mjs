// A terminal of the front end printing 10 MB, against `cat` of the same file
// in the daemon's pseudo-terminal alone, in headless Chromium with the real
// daemon and the bridge host (the end-to-end tests' harness):
//   alone      a WebSocket client of this process opens a bash terminal,
//              types `cat` of the file and reads the PtyOutput events until
//              the line after the file has arrived (nothing drawn)
//   screen     the same command typed into a terminal of the Terminals
//              screen, from the Enter key in the page to that line shown in
//              its rows (every event decoded and written into xterm.js,
//              and drawn)
//   page       the delivery alone: the same command in a terminal of the
//              daemon's own, read by a WebSocket of the screen's page, each
//              event parsed and its bytes decoded, nothing drawn
//   library    the drawing alone: the same 10 MB, as the pseudo-terminal
//              gives it (CR LF line ends), written from memory in the
//              screen's batches into a terminal of the same library,
//              options and size in a blank page, until the line after it
//              is shown (no daemon, no socket, nothing decoded)
// Each is run RUNS times; the medians are compared (goal: screen within
// 1.5x of alone). Needs CORVANTA_BUILD_DIR (the
// run-frontend-terminal-benchmark target sets it). Prints one line per
// figure; "MISSED" marks a figure past its goal.
import { once } from "node:events";
import { mkdirSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import { join } from "node:path";
import { startWindow } from "../desktop/frontend/e2e/harness.mjs";
import { addProject, openScreen, signedIn, terminalText, until } from "../desktop/frontend/e2e/work_helpers.mjs";

// the front end's own copy of the WebSocket package
const WebSocket = createRequire(new URL("../desktop/frontend/package.json", import.meta.url))("ws");

const MEGABYTES = Number(process.env.TERMINAL_BENCH_MB ?? 10);
const RUNS = Number(process.env.TERMINAL_BENCH_RUNS ?? 5);
const GOAL_RATIO = 1.5;
// typed as a sum, so that only the output holds the marker
const COMMAND = "cat big.txt; echo END-$((40+2))";
const MARKER = "END-42";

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

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// This process's own client of the daemon: requests by id, the events of one terminal.
async function daemonTerminal(win, terminalId, cwd) {
  const ws = new WebSocket(`ws://127.0.0.1:${win.daemonPort}`);
  ws.binaryType = "nodebuffer";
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
  await request("CreatePtySession", { terminal_id: terminalId, shell: "bash", cwd, cols: 160, rows: 48 });
  // Types the command and resolves with the milliseconds until the marker line arrived.
  const run = () =>
    new Promise((resolve) => {
      let tail = "";
      let started = 0;
      onOutput = (bytes) => {
        tail = (tail + bytes.toString("latin1")).slice(-64);
        if (started && new RegExp(`(^|\\n)${MARKER}\\r?\\n`).test(tail)) {
          onOutput = () => {};
          resolve(performance.now() - started);
        }
      };
      started = performance.now();
      void request("PtyInput", { terminal_id: terminalId, data: Buffer.from(`${COMMAND}\r`).toString("base64") });
    });
  const close = async () => {
    await request("ClosePtySession", { terminal_id: terminalId });
    ws.close();
  };
  return { run, close };
}

const win = await startWindow();
const results = [];
try {
  const dir = join(win.home, "work", "bench");
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, "big.txt"), bigFile());

  const page = await win.browser.newPage({ viewport: { width: 1280, height: 860 } });
  await page.goto(`${win.url}/`);
  await signedIn(page);
  await addProject(page, dir, "bench");

  // alone: the daemon's pseudo-terminal and one WebSocket reader
  const alone = [];
  const terminal = await daemonTerminal(win, "bench-alone", dir);
  await terminal.run(); // warm: the file in the page cache, the shell started
  for (let i = 0; i < RUNS; i++) alone.push(await terminal.run());
  await terminal.close();

  // screen: the same command in a terminal of the Terminals screen
  await openScreen(page, "Terminals");
  await page.getByRole("button", { name: "New terminal" }).click();
  await page.getByRole("status", { name: "Terminal 1 state" }).filter({ hasText: "running" }).waitFor();
  const pane = page.locator(".term-pane.focused");
  const input = pane.locator(".xterm-helper-textarea");
  // from the Enter key to the marker in the rows shown, measured in the page
  await page.evaluate((marker) => {
    const area = document.querySelector(".term-pane.focused .xterm-helper-textarea");
    area.addEventListener("keydown", (e) => {
      if (e.key !== "Enter") return;
      const started = performance.now();
      window.benchDone = new Promise((resolve) => {
        const rows = document.querySelector(".term-pane.focused .xterm-rows");
        const check = () => {
          if (rows.textContent.split("\u00a0").join(" ").includes(marker)) resolve(performance.now() - started);
          else requestAnimationFrame(check);
        };
        requestAnimationFrame(check);
      });
    }, { capture: true });
  }, MARKER);
  const screen = [];
  for (let i = 0; i <= RUNS; i++) {
    await input.focus();
    await page.keyboard.type("clear\r");
    await until(async () => {
      const text = await terminalText(pane);
      return !text.includes(MARKER) && /^\S+[#$]\s*$/m.test(text);
    }, "the cleared terminal's prompt");
    await page.keyboard.type(COMMAND);
    await page.keyboard.press("Enter");
    const took = await page.evaluate(() => window.benchDone);
    if (i > 0) screen.push(took); // the first warms the page as the first run warmed the shell
  }

  // page: the delivery into the page alone
  const delivered = await page.evaluate(
    async ([port, token, cwd, command, marker, runs]) => {
      const ws = new WebSocket(`ws://127.0.0.1:${port}`);
      await new Promise((resolve) => (ws.onopen = resolve));
      const waiting = new Map();
      let next = 1;
      let onOutput = () => {};
      ws.onmessage = (m) => {
        const msg = JSON.parse(m.data);
        const p = msg.payload;
        if (p?.type === "Event" && p.kind === "PtyOutput" && p.data.terminal_id === "bench-page")
          onOutput(Uint8Array.fromBase64(p.data.data));
        const done = msg.id && waiting.get(msg.id);
        if (done) {
          waiting.delete(msg.id);
          done(p);
        }
      };
      const request = (kind, data) =>
        new Promise((resolve) => {
          const id = `p${next++}`;
          waiting.set(id, resolve);
          ws.send(JSON.stringify({ id, payload: { type: "Request", kind, data } }));
        });
      await request("Authenticate", { token });
      await request("Subscribe", { channels: [{ channel: "Pty", id: "bench-page" }] });
      await request("CreatePtySession", { terminal_id: "bench-page", shell: "bash", cwd, cols: 160, rows: 48 });
      const decoder = new TextDecoder("latin1");
      const took = [];
      for (let i = 0; i <= runs; i++) {
        await new Promise((resolve) => setTimeout(resolve, 300));
        const ms = await new Promise((resolve) => {
          let tail = "";
          const started = performance.now();
          onOutput = (bytes) => {
            tail = (tail + decoder.decode(bytes.subarray(Math.max(0, bytes.length - 64)))).slice(-64);
            if (new RegExp(`(^|\\n)${marker}\\r?\\n`).test(tail)) {
              onOutput = () => {};
              resolve(performance.now() - started);
            }
          };
          void request("PtyInput", { terminal_id: "bench-page", data: btoa(`${command}\r`) });
        });
        if (i > 0) took.push(ms);
      }
      await request("ClosePtySession", { terminal_id: "bench-page" });
      ws.close();
      return took;
    },
    [win.daemonPort, win.token(), dir, COMMAND, MARKER, RUNS],
  );

  // library: the terminal library alone, in a page of its own
  const size = await pane.locator(".term-surface").boundingBox();
  const lib = await win.browser.newPage({ viewport: { width: 1280, height: 860 } });
  await lib.setContent(`<div id="surface" style="position:absolute;left:0;top:0;width:${size.width}px;height:${size.height}px"></div>`);
  const xterm = (path) => fileURLToPath(new URL(`../desktop/frontend/node_modules/@xterm/${path}`, import.meta.url));
  await lib.addStyleTag({ path: xterm("xterm/css/xterm.css") });
  await lib.addScriptTag({ path: xterm("xterm/lib/xterm.js") });
  await lib.addScriptTag({ path: xterm("addon-fit/lib/addon-fit.js") });
  await lib.evaluate(() => {
    // the Terminals screen's options (screens/terminals/sessions.ts)
    const term = new Terminal({ fontFamily: 'ui-monospace, "DejaVu Sans Mono", "Liberation Mono", monospace', fontSize: 13, scrollback: 5000 });
    const fit = new FitAddon.FitAddon();
    term.loadAddon(fit);
    term.open(document.getElementById("surface"));
    fit.fit();
    window.benchTerm = term;
  });
  const library = [];
  const text = bigFile().split("\n").join("\r\n") + `${MARKER}\r\n`;
  for (let i = 0; i <= RUNS; i++) {
    const took = await lib.evaluate(
      ([text, batch, marker]) => {
        const term = window.benchTerm;
        term.reset();
        const bytes = new TextEncoder().encode(text);
        return new Promise((resolve) =>
          setTimeout(() => {
            const started = performance.now();
            for (let at = 0; at < bytes.length; at += batch) term.write(bytes.subarray(at, at + batch));
            const rows = document.querySelector(".xterm-rows");
            const check = () => {
              if (rows.textContent.split("\u00a0").join(" ").includes(marker)) resolve(performance.now() - started);
              else requestAnimationFrame(check);
            };
            requestAnimationFrame(check);
          }, 200),
        );
      },
      [text, 1024 * 1024, MARKER],
    );
    if (i > 0) library.push(took);
  }

  const a = median(alone);
  const s = median(screen);
  const ratio = s / a;
  const line = (name, ms, detail) => console.log(`${name}: ${ms.toFixed(0)} ms (median of ${RUNS}) — ${detail}`);
  line(`cat of ${MEGABYTES} MB, daemon's pseudo-terminal alone`, a, alone.map((x) => x.toFixed(0)).join(", "));
  line(`cat of ${MEGABYTES} MB, shown by the Terminals screen`, s, screen.map((x) => x.toFixed(0)).join(", "));
  const d = median(delivered);
  const l = median(library);
  line(`cat of ${MEGABYTES} MB, read by the page alone`, d, delivered.map((x) => x.toFixed(0)).join(", "));
  line(`${MEGABYTES} MB written into the terminal library alone`, l, library.map((x) => x.toFixed(0)).join(", "));
  const ok = ratio <= GOAL_RATIO;
  console.log(`screen / alone: ${ratio.toFixed(2)}x (goal <= ${GOAL_RATIO}x)${ok ? "" : " MISSED"}`);
  // The screen does both on the page's one thread. The library's figure is
  // all work of that thread; the page's also holds the waits for the daemon.
  console.log(
    `page alone / alone: ${(d / a).toFixed(2)}x (delivery, nothing drawn); library alone / alone: ${(l / a).toFixed(2)}x (drawing, nothing delivered)`,
  );
  results.push({ name: "terminal 10 MB, screen / alone", figure: ratio, unit: "x", goal: GOAL_RATIO, ok, alone, screen, delivered, library });
} finally {
  await win.close();
}

const out = join(process.env.CORVANTA_BUILD_DIR, "bench");
mkdirSync(out, { recursive: true });
writeFileSync(join(out, "frontend_terminal_bench.json"), JSON.stringify(results, null, 2) + "\n");
