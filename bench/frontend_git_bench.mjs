// The git screen's figure in headless Chromium against the real daemon and
// the bridge host (the end-to-end tests' harness): the diff of a file of
// 50,000 lines with every eighth line changed (over 50,000 lines of diff), shown
// side by side and inline, scrolled from its top to its end with no long
// task (PerformanceObserver 'longtask') over 50 ms. The figure is the
// longest task seen while scrolling; opening the diff is reported beside it.
// Needs CORVANTA_BUILD_DIR (its run-frontend_git_bench target sets it).
// Prints one line per layout; "MISSED" marks a figure past its goal.
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { signedIn, startWindow } from "../desktop/frontend/e2e/harness.mjs";
import { addProject, makeRepo, showScreen } from "../desktop/frontend/e2e/git_helpers.mjs";

const FILE_LINES = 50000;
const goals = { longTaskMs: 50 };
const results = [];

function report(name, figure, unit, goal, detail) {
  const ok = figure <= goal;
  results.push({ name, figure, unit, goal, ok, detail });
  console.log(`${name}: ${figure.toFixed(1)} ${unit} (goal <= ${goal} ${unit})${ok ? "" : " MISSED"} — ${detail}`);
}

const win = await startWindow();
try {
  const repo = join(win.home, "work", "big");
  const line = (i, changed) => `    value_${i} = compute(${i}, "${changed ? "changed" : "kept"} text of line ${i}")  # note ${i % 97}`;
  makeRepo(repo, { "big.py": Array.from({ length: FILE_LINES }, (_, i) => line(i, false)).join("\n") + "\n" });
  writeFileSync(join(repo, "big.py"), Array.from({ length: FILE_LINES }, (_, i) => line(i, i % 8 === 0)).join("\n") + "\n");
  const diffLines = execFileSync("git", ["diff", "--", "big.py"], { cwd: repo, encoding: "utf8", maxBuffer: 1 << 28 }).split("\n").length - 1;

  const page = await win.browser.newPage({ viewport: { width: 1360, height: 900 } });
  await page.goto(`${win.url}/`);
  await signedIn(page, { timeout: 60000 });
  await addProject(page, repo, "big");
  await showScreen(page, "Git");

  for (const mode of ["Side by side", "Inline"]) {
    const opened = Date.now();
    if (mode === "Side by side") await page.getByRole("button", { name: /^modified big\.py/ }).click();
    else await page.getByRole("radio", { name: "Inline" }).click();
    await page.locator(".git-diff-view .git-diff-row, .git-diff-view .cm-content").first().waitFor({ timeout: 120000 });
    const openMs = Date.now() - opened;
    // scrolled a page at a time, one step per frame, to the end
    const scroll = await page.evaluate(async () => {
      const longTasks = [];
      const observer = new PerformanceObserver((list) => longTasks.push(...list.getEntries().map((e) => e.duration)));
      observer.observe({ type: "longtask" });
      const view = document.querySelector(".git-diff-view");
      const scroller = view.matches(".git-diff-rows") ? view : (view.querySelector(".cm-mergeView") ?? view.querySelector(".cm-scroller"));
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      scroller.scrollTop = 0;
      await frame();
      await frame();
      const started = performance.now();
      let steps = 0;
      while (scroller.scrollTop + scroller.clientHeight < scroller.scrollHeight - 2) {
        scroller.scrollTop += scroller.clientHeight;
        steps++;
        await frame();
      }
      await frame();
      await frame();
      observer.disconnect();
      const last = [...view.querySelectorAll(".git-diff-row, .cm-line")].pop()?.textContent ?? "";
      return { longTasks, steps, ms: performance.now() - started, height: scroller.scrollHeight, last };
    });
    const longest = scroll.longTasks.length ? Math.max(...scroll.longTasks) : 0;
    const over = scroll.longTasks.filter((d) => d > goals.longTaskMs).length;
    report(`diff of ${diffLines} lines, ${mode.toLowerCase()}, scrolled to its end: longest task`, longest, "ms", goals.longTaskMs,
      `${scroll.longTasks.length} long tasks, ${over} over ${goals.longTaskMs} ms; ${scroll.steps} pages in ${scroll.ms.toFixed(0)} ms ` +
        `(${(scroll.ms / Math.max(1, scroll.steps)).toFixed(1)} ms a page, ${scroll.height} px); opened in ${openMs} ms; last line "${scroll.last.trim().slice(0, 40)}"`);
  }
} finally {
  await win.close();
}

const out = join(process.env.CORVANTA_BUILD_DIR, "bench");
mkdirSync(out, { recursive: true });
writeFileSync(join(out, "frontend_git_bench.json"), JSON.stringify(results, null, 2) + "\n");
