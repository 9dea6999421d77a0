// The page's start to a usable screen in headless Chromium, served by the
// bridge host with the window's own headers and content policy, with the
// real daemon (the end-to-end tests' harness):
//   first start  an empty HOME: from the navigation to the first screen
//                drawn once signed in (the page's start_local_daemon starts
//                the daemon)
//   later start  the same HOME, the daemon of the start before ended as the
//                window's close ends it (its /shutdown), so that the page
//                starts one of its own again
// A screen is usable when the main area no longer says "Signing in" and
// shows its screen (not the loading line): measured in the page, from the
// navigation's start to the frame that draws it. RUNS later starts (default
// 10); p50 and worst of each; goal: later starts' p50 <= 600 ms. Needs
// CORVANTA_BUILD_DIR (the run-frontend_start_bench target sets it). Prints
// one line per figure; "MISSED" marks a figure past its goal.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startWindow } from "../desktop/frontend/e2e/harness.mjs";

const RUNS = Number(process.env.START_BENCH_RUNS ?? 10);
const GOAL_MS = 600;

const p50 = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Set up in the page before its own scripts: the moment the first usable
// screen is drawn, as window.usableAt (ms since the navigation started).
function watchForUsableScreen() {
  window.usableAt = new Promise((resolve) => {
    const usable = () => {
      const main = document.querySelector("main");
      if (!main || main.getAttribute("aria-label") === "Signing in") return false;
      const status = main.querySelector(":scope > p.status");
      return !status && main.innerText.trim().length > 0;
    };
    const watch = new MutationObserver(() => {
      if (!usable()) return;
      watch.disconnect();
      requestAnimationFrame(() => resolve(performance.now()));
    });
    const start = () => watch.observe(document.documentElement, { childList: true, subtree: true, characterData: true, attributes: true });
    if (document.documentElement) start();
    else document.addEventListener("readystatechange", start, { once: true });
  });
}

const win = await startWindow();
const results = [];
try {
  const health = `http://127.0.0.1:${win.daemonPort + 1}`;
  const answers = async () => {
    try {
      return (await fetch(`${health}/health`)).ok;
    } catch {
      return false;
    }
  };
  // one start: a fresh page (no cache of the last), its usable screen, then
  // the daemon it started is ended and gone
  const start = async () => {
    const context = await win.browser.newContext({ viewport: { width: 1200, height: 800 } });
    const page = await context.newPage();
    await page.addInitScript(watchForUsableScreen);
    await page.goto(`${win.url}/`);
    const took = await page.evaluate(() => window.usableAt);
    await context.close();
    await fetch(`${health}/shutdown`, { method: "POST", headers: { Authorization: `Bearer ${win.token()}` } }).catch(() => undefined);
    for (let i = 0; (await answers()) && i < 200; i++) await new Promise((r) => setTimeout(r, 25));
    return took;
  };

  const first = await start();
  const later = [];
  for (let i = 0; i < RUNS; i++) later.push(await start());

  console.log(`first start to a usable screen: ${first.toFixed(0)} ms`);
  const figure = p50(later);
  const ok = figure <= GOAL_MS;
  console.log(
    `later start to a usable screen: ${figure.toFixed(0)} ms p50, worst ${Math.max(...later).toFixed(0)} ms (goal p50 <= ${GOAL_MS} ms)${ok ? "" : " MISSED"} — ${later.map((x) => x.toFixed(0)).join(", ")}`,
  );
  results.push({ name: "later start to a usable screen, p50", figure, unit: "ms", goal: GOAL_MS, ok, first, later });
} finally {
  await win.close();
}

const out = join(process.env.CORVANTA_BUILD_DIR, "bench");
mkdirSync(out, { recursive: true });
writeFileSync(join(out, "frontend_start_bench.json"), JSON.stringify(results, null, 2) + "\n");
