// The task board's figure in headless Chromium against the real daemon and
// the bridge host (the end-to-end tests' harness), beside its goal:
//   board open   a project of 2,000 tasks (made through the daemon's own
//                CreateTask and UpdateTask requests, spread over the
//                columns) shown on the Tasks screen: from the click on
//                "Tasks" in the sidebar to the columns holding every card
//                with the first cards drawn; the first open (which also
//                loads the screen's code) and the median of five more
// Needs CORVANTA_BUILD_DIR (its run-frontend_tasks_bench target sets it).
// Prints one line per figure; "MISSED" marks a figure past its goal.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { signedIn, startWindow } from "../desktop/frontend/e2e/harness.mjs";
import { daemonRequests } from "../desktop/frontend/e2e/tasks_helpers.mjs";

const TASKS = 2000;
const goals = { openMs: 300 };
const STATUSES = [null, "in_progress", "review", "completed", "failed"];

function report(name, figure, unit, goal, detail = "") {
  const ok = figure <= goal;
  console.log(`${name}: ${figure.toFixed(1)} ${unit} (goal <= ${goal} ${unit})${ok ? "" : " MISSED"}${detail ? ` — ${detail}` : ""}`);
  return ok;
}

const win = await startWindow();
let ok = true;
try {
  const page = await win.browser.newPage({ viewport: { width: 1440, height: 900 } });
  await page.goto(`${win.url}/`);
  await signedIn(page, { timeout: 60000 });
  const projectDir = join(win.home, "work", "big-board");
  mkdirSync(projectDir, { recursive: true });
  const daemon = await daemonRequests(win);
  const added = await daemon.request("CreateProject", { name: "big-board", path: projectDir, color: null });
  if (added.kind !== "ProjectCreated") throw new Error(`the project was not added: ${JSON.stringify(added)}`);
  const projectId = added.data.id;

  const made = Date.now();
  const created = await Promise.all(
    Array.from({ length: TASKS }, (_, i) =>
      daemon.request("CreateTask", { project_id: projectId, title: `Task ${i}: read line ${i} of the notes`, description: null }),
    ),
  );
  const ids = created.map((r) => {
    if (r.kind !== "TaskCreated") throw new Error(`CreateTask: ${JSON.stringify(r)}`);
    return r.data.task_id;
  });
  await Promise.all(
    ids.map((id, i) => (STATUSES[i % STATUSES.length] ? daemon.request("UpdateTask", { task_id: id, status: STATUSES[i % STATUSES.length] }) : null)),
  );
  const expected = { pending: 0, in_progress: 0, review: 0, done: 0, failed: 0 };
  STATUSES.forEach((_, k) => (expected[["pending", "in_progress", "review", "done", "failed"][k]] = ids.filter((_, i) => i % STATUSES.length === k).length));
  console.log(`(${TASKS} tasks made through the daemon in ${Date.now() - made} ms)`);

  await page.reload();
  await signedIn(page, { timeout: 60000 });
  await page.getByRole("complementary").getByRole("list", { name: "Projects", exact: true }).getByRole("button", { name: "big-board" }).click();

  // in the page: click, then watch the DOM until every column says its count and shows cards
  const open = () =>
    page.evaluate(
      ({ expected }) =>
        new Promise((resolve, reject) => {
          const button = [...document.querySelectorAll("aside button")].find((b) => b.textContent === "Tasks");
          if (!button) return reject(new Error("no Tasks button"));
          const ready = () =>
            Object.entries(expected).every(([col, n]) => {
              const section = document.querySelector(`section[data-column="${col}"]`);
              return section && section.querySelector(".task-column-count")?.textContent === String(n) && (n === 0 || section.querySelector(".task-card"));
            });
          const start = performance.now();
          const watch = new MutationObserver(() => {
            if (!ready()) return;
            watch.disconnect();
            // the frame that draws it
            requestAnimationFrame(() => resolve(performance.now() - start));
          });
          watch.observe(document.body, { childList: true, subtree: true, characterData: true });
          button.click();
          setTimeout(() => reject(new Error("the board did not open within 20 s")), 20000);
        }),
      { expected },
    );
  const away = () => page.getByRole("complementary").getByRole("button", { name: "Settings", exact: true }).click();

  const first = await open();
  ok = report("board of 2,000 tasks, first open", first, "ms", goals.openMs, "the screen's code loaded with it") && ok;
  const again = [];
  for (let i = 0; i < 5; i++) {
    await away();
    await page.getByRole("main", { name: "Settings" }).waitFor();
    again.push(await open());
  }
  again.sort((a, b) => a - b);
  ok = report("board of 2,000 tasks, opened again (median of 5)", again[2], "ms", goals.openMs, `all: ${again.map((t) => t.toFixed(0)).join(", ")} ms`) && ok;
  daemon.close();
} finally {
  await win.close();
}
process.exit(ok ? 0 : 1);
