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
// 10); p50 and worst of each; goal: later starts' p50 <= 600 ms.
//   later start to the remembered conversation
//                a HOME with a project and a session holding a turn (the
//                Messages API stand-in answered it), the page's storage
//                kept, so that each start reopens that conversation: from
//                the navigation's start to the frame that draws its answer
//                with the composer taking input; with where the time went
//                (the page's script loaded, signed in, the frame showing a
//                screen, "loading Chat…", "loading the conversation…").
// Needs
// CORVANTA_BUILD_DIR (the run-frontend_start_bench target sets it). Prints
// one line per figure; "MISSED" marks a figure past its goal.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startWindow } from "../desktop/frontend/e2e/harness.mjs";
import {
  endDaemon,
  rememberedConversation,
} from "../desktop/frontend/e2e/chat_helpers.mjs";
import {
  standInWindow,
  startMessagesApi,
} from "../desktop/frontend/e2e/messages_api.mjs";

const RUNS = Number(process.env.START_BENCH_RUNS ?? 10);
const GOAL_MS = 600;

const p50 = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Set up in the page before its own scripts: the moment the first usable
// screen is drawn, as window.usableAt (ms since the navigation started).
function watchForUsableScreen() {
  window.usableAt = new Promise((resolve) => {
    const usable = () => {
      const main = document.querySelector("main");
      if (!main || main.getAttribute("aria-label") === "Signing in")
        return false;
      const status = main.querySelector(":scope > p.status");
      return !status && main.innerText.trim().length > 0;
    };
    const watch = new MutationObserver(() => {
      if (!usable()) return;
      watch.disconnect();
      requestAnimationFrame(() => resolve(performance.now()));
    });
    const start = () =>
      watch.observe(document.documentElement, {
        childList: true,
        subtree: true,
        characterData: true,
        attributes: true,
      });
    if (document.documentElement) start();
    else document.addEventListener("readystatechange", start, { once: true });
  });
}

// Set up in the page before its own scripts: when each step of the start
// to the remembered conversation was first seen (ms since the navigation
// started), and window.conversationAt, the frame that draws the answer with
// the composer enabled.
function watchForConversation(answer) {
  window.steps = {};
  window.conversationAt = new Promise((resolve) => {
    const seen = (name, yes) => {
      if (yes && window.steps[name] === undefined)
        window.steps[name] = performance.now();
    };
    const check = () => {
      const main = document.querySelector("main");
      // the client's state, as the harness's signedIn() reads it
      const state = document.querySelector("#connection-status")?.dataset.state;
      seen("signed in", state === "signed-in");
      seen(
        "a screen in the frame",
        main && main.getAttribute("aria-label") !== "Signing in",
      );
      seen("loading Chat…", main?.innerText.includes("loading Chat…"));
      seen(
        "loading the conversation…",
        main?.innerText.includes("loading the conversation…"),
      );
      const composer = document.querySelector(
        "form[aria-label=Message] textarea",
      );
      return main?.innerText.includes(answer) && composer && !composer.disabled;
    };
    const watch = new MutationObserver(() => {
      if (!check()) return;
      watch.disconnect();
      requestAnimationFrame(() => resolve(performance.now()));
    });
    const start = () =>
      watch.observe(document.documentElement, {
        childList: true,
        subtree: true,
        characterData: true,
        attributes: true,
      });
    if (document.documentElement) start();
    else document.addEventListener("readystatechange", start, { once: true });
  });
}

// The later starts to the remembered conversation; its figures.
async function conversationStarts() {
  const ANSWER = "The release ships on Friday, as the notes say.";
  const api = await startMessagesApi(() => ({
    blocks: [{ type: "text", text: ANSWER }],
  }));
  const win = await startWindow(standInWindow(api));
  try {
    const storageState = await rememberedConversation(win, [
      "When do we ship?",
    ]);
    const took = [];
    const steps = [];
    for (let i = 0; i < RUNS; i++) {
      const context = await win.browser.newContext({
        viewport: { width: 1200, height: 800 },
        storageState,
      });
      const p = await context.newPage();
      await p.addInitScript(watchForConversation, ANSWER);
      await p.goto(`${win.url}/`);
      took.push(await p.evaluate(() => window.conversationAt));
      steps.push(
        await p.evaluate(() => {
          const script = performance
            .getEntriesByType("resource")
            .find((r) => /\/assets\/index-[^/]*\.js$/.test(r.name));
          return {
            "the page's script loaded": script?.responseEnd,
            ...window.steps,
          };
        }),
      );
      await context.close();
      await endDaemon(win);
    }
    return { took, steps };
  } finally {
    await win.close();
    await api.close();
  }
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
    const context = await win.browser.newContext({
      viewport: { width: 1200, height: 800 },
    });
    const page = await context.newPage();
    await page.addInitScript(watchForUsableScreen);
    await page.goto(`${win.url}/`);
    const took = await page.evaluate(() => window.usableAt);
    await context.close();
    await fetch(`${health}/shutdown`, {
      method: "POST",
      headers: { Authorization: `Bearer ${win.token()}` },
    }).catch(() => undefined);
    for (let i = 0; (await answers()) && i < 200; i++)
      await new Promise((r) => setTimeout(r, 25));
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
  results.push({
    name: "later start to a usable screen, p50",
    figure,
    unit: "ms",
    goal: GOAL_MS,
    ok,
    first,
    later,
  });
} finally {
  await win.close();
}

{
  const { took, steps } = await conversationStarts();
  const figure = p50(took);
  const ok = figure <= GOAL_MS;
  console.log(
    `later start to the remembered conversation, composer taking input: ${figure.toFixed(0)} ms p50, worst ${Math.max(...took).toFixed(0)} ms (goal p50 <= ${GOAL_MS} ms)${ok ? "" : " MISSED"} — ${took.map((x) => x.toFixed(0)).join(", ")}`,
  );
  const names = [...new Set(steps.flatMap((s) => Object.keys(s)))];
  for (const name of names) {
    const at = steps.map((s) => s[name]).filter((x) => typeof x === "number");
    if (at.length) console.log(`  ${name}: ${p50(at).toFixed(0)} ms p50`);
  }
  results.push({
    name: "later start to the remembered conversation, p50",
    figure,
    unit: "ms",
    goal: GOAL_MS,
    ok,
    took,
    steps,
  });
}

const out = join(process.env.CORVANTA_BUILD_DIR, "bench");
mkdirSync(out, { recursive: true });
writeFileSync(
  join(out, "frontend_start_bench.json"),
  JSON.stringify(results, null, 2) + "\n",
);
