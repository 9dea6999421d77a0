// The work screens end to end: the page in Chromium on the bridge host and
// the real daemon, with a stand-in `claude` first on its PATH as the agents'
// model (it says what it does, then waits until the test lets it finish).
// The Tasks board: cards moved by drag and by keyboard and found where they
// were moved after a reload, a blocked card naming its blocker, a cycle
// refused in the daemon's words; the Agents screen: a run seen with its
// progress and stopped, mission control; the Changelog screen, reached from
// the chat's checkpoints.
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { assertAccessible, screenshot, signedIn, startWindow, until } from "./harness.mjs";
import { daemonRequests } from "./tasks_helpers.mjs";
import { narrowProblems } from "./narrow.mjs";
import { openScreen } from "./account_helpers.mjs";

let win, page, projectDir, bin;
const pageErrors = [];

before(async () => {
  bin = mkdtempSync(join(tmpdir(), "corvanta-e2e-bin-"));
  const claude = join(bin, "claude");
  writeFileSync(
    claude,
    // a run on "Count the cost" answers at once as the CLI's json output
    // does, with its usage and its total cost
    `#!/bin/bash\np=$(cat)\nif [[ "$p" == *"# Task: Count the cost"* ]]; then\n` +
      `echo '{"type":"result","subtype":"success","is_error":false,"result":"Counted","session_id":"cli-1",` +
      `"total_cost_usd":0.0123,"usage":{"input_tokens":4000,"output_tokens":210}}'\nexit 0\nfi\n` +
      `echo "Reading the notes"\nwhile [ ! -e "${join(bin, "release")}" ]; do sleep 0.1; done\necho "Notes read"\n`,
  );
  chmodSync(claude, 0o755);
  win = await startWindow({ env: { PATH: `${bin}:${process.env.PATH}` } });
  projectDir = join(win.home, "work", "board");
  mkdirSync(projectDir, { recursive: true });
  writeFileSync(join(projectDir, "NOTES.md"), "parse, then test\n");
  page = await win.browser.newPage({ viewport: { width: 1440, height: 900 } });
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  await page.goto(`${win.url}/`);
  await signedIn(page);
  await sidebar().getByRole("button", { name: "Add project" }).click();
  await page.getByLabel("Folder path").fill(projectDir);
  await page.getByRole("button", { name: "Add", exact: true }).click();
  await project().and(page.locator('[aria-current="true"]')).waitFor();
});

after(async () => {
  // the stand-in agents finish, then the window and the daemon close
  if (bin) writeFileSync(join(bin, "release"), "");
  await win?.close();
  if (bin) rmSync(bin, { recursive: true, force: true });
  assert.deepEqual(pageErrors, []);
});

const sidebar = () => page.getByRole("complementary");
const project = () => sidebar().getByRole("list", { name: "Projects", exact: true }).getByRole("button", { name: "board" });
const show = (title) => sidebar().getByRole("button", { name: title, exact: true }).click();
const column = (title) => page.getByRole("list", { name: `${title} tasks`, exact: true });
const card = (title) => page.locator(".task-card").filter({ has: page.locator(".task-title", { hasText: title }) });
const inColumn = (col, title) =>
  column(col)
    .locator(".task-card")
    .filter({ has: page.locator(".task-title", { hasText: title }) });
const details = () => page.locator(".task-details");

async function addTask(title) {
  await page.getByLabel("New task").fill(title);
  await page.getByRole("button", { name: "Add task" }).click();
  await inColumn("Pending", title).waitFor();
}

async function dragTo(title, col) {
  const from = await card(title).boundingBox();
  const to = await page.locator(`section[data-column]`, { has: column(col) }).boundingBox();
  await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
  await page.mouse.down();
  await page.mouse.move(from.x + from.width / 2 + 10, from.y + from.height / 2, { steps: 3 });
  await page.mouse.move(to.x + to.width / 2, to.y + 120, { steps: 12 });
  await page.mouse.up();
}

test("cards moved by drag and by keyboard are where they were moved after a reload", async () => {
  await show("Tasks");
  await page.getByRole("heading", { name: /^Tasks · board/ }).waitFor();
  await addTask("Write the parser");
  await addTask("Test it");
  await addTask("Write the notes");

  await dragTo("Write the parser", "In progress");
  await inColumn("In progress", "Write the parser").waitFor();

  // Space lifts the card, each arrow carries it one column, Space drops it
  // (each step waits for the column the card is over to light up)
  const over = (id) => page.locator(`section.task-column.over[data-column="${id}"]`).waitFor();
  await card("Test it").focus();
  await page.keyboard.press("Space");
  await page.locator(".task-card.dragging").waitFor();
  await over("pending");
  await page.keyboard.press("ArrowRight");
  await over("in_progress");
  await page.keyboard.press("ArrowRight");
  await over("review");
  await page.keyboard.press("Space");
  await inColumn("Review", "Test it").waitFor();
  await assertAccessible(page);
  await screenshot(page, "tasks-board.png");

  await page.reload();
  await signedIn(page);
  await project().click();
  await show("Tasks");
  await inColumn("In progress", "Write the parser").waitFor();
  await inColumn("Review", "Test it").waitFor();
  await inColumn("Pending", "Write the notes").waitFor();
  assert.equal(await column("Pending").locator(".task-card").count(), 1);
});

test("a blocked card says by what, and a cycle is refused in the daemon's words", async () => {
  // Enter on a card opens its details rather than lifting it
  await card("Test it").focus();
  await page.keyboard.press("Enter");
  await details().getByRole("heading", { name: "Test it" }).waitFor();
  assert.equal(await page.locator(".task-card.dragging").count(), 0);
  await details().getByLabel("Task to wait for").selectOption({ label: "Write the parser" });
  await details().getByRole("button", { name: "Add dependency" }).click();
  await inColumn("Review", "Test it").locator(".task-blocked-by", { hasText: "Blocked by Write the parser" }).waitFor();
  await details().locator(".log-list", { hasText: "Waits for: “Write the parser”" }).waitFor();

  // the parser waiting on its own test would keep both waiting for ever
  await card("Write the parser").click();
  await details().getByRole("heading", { name: "Write the parser" }).waitFor();
  await details().getByLabel("Task to wait for").selectOption({ label: "Test it" });
  await details().getByRole("button", { name: "Add dependency" }).click();
  const refusal = details().getByRole("alert");
  await refusal.waitFor();
  assert.equal(await refusal.innerText(), "Dependency would create a cycle: “Write the parser” -> “Test it”");
  await assertAccessible(page);
  await screenshot(page, "tasks-blocked.png");

  // finishing the blocker frees the card, as the daemon's events tell
  await details().getByLabel("Column").selectOption({ label: "Done" });
  await details().getByRole("button", { name: "Save" }).click();
  await inColumn("Done", "Write the parser").waitFor();
  await inColumn("Review", "Test it").locator(".task-blocked-by").waitFor({ state: "detached" });
});

// The card's priority and column are set in its details and sent with
// Save, nothing before it: the daemon's task and its audit log are as they
// were until Save, an arrow key on the focused select changes only the
// form, and the focus stays on the control changed. Once saved the card
// says it, the daemon keeps it, the audit log says what the person did in
// words and the statuses by the columns' names, and the note names the
// task by its title.
test("a card's priority and column change with Save only, and the audit log says what was saved", async () => {
  await addTask("Fix the login redirect");
  await card("Fix the login redirect").click();
  await details().getByRole("heading", { name: "Fix the login redirect" }).waitFor();
  const daemon = await daemonRequests(win);
  try {
    const listed = await daemon.request("ListTasks", { project_id: null, filter: null });
    const id = listed.data.tasks.find((t) => t.title === "Fix the login redirect").id;
    const held = async () => (await daemon.request("GetTask", { task_id: id })).data.task;
    const audited = async () => (await daemon.request("GetTaskAuditLog", { task_id: id })).data.entries.map((e) => e.action);
    const auditedBefore = await audited();
    const priority = details().getByLabel("Priority");
    const column = details().getByLabel("Column");
    assert.equal(await priority.inputValue(), "normal");

    // chosen, and an arrow key on the closed select: the form only
    await priority.selectOption({ label: "Low" });
    await priority.press("ArrowUp");
    await until(async () => (await priority.inputValue()) === "normal" || (await priority.inputValue()) === "high");
    await priority.selectOption({ label: "High" });
    await column.selectOption({ label: "In progress" });
    await column.press("ArrowDown");
    await column.selectOption({ label: "In progress" });
    await details().getByRole("status").filter({ hasText: "Not saved yet: Save sends the column and the priority." }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.id), "task-status");
    assert.equal((await held()).priority, "50");
    assert.equal((await held()).status, "pending");
    assert.deepEqual(await audited(), auditedBefore);
    await inColumn("Pending", "Fix the login redirect").waitFor();
    await screenshot(page, "tasks-unsaved.png");

    // saved: the focus stays on Save, the daemon holds both, one entry each
    await details().getByRole("button", { name: "Save" }).click();
    await details()
      .getByRole("status")
      .filter({ hasText: /^“Fix the login redirect” updated$/ })
      .waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Save");
    assert.equal((await held()).priority, "90");
    assert.equal((await held()).status, "in_progress");
    await inColumn("In progress", "Fix the login redirect").locator(".task-meta", { hasText: "high priority" }).waitFor();
    const log = details().getByRole("list", { name: "Audit log" });
    await log.getByText("Status changed: Pending → In progress · by you").waitFor();
    await log.getByText("Priority changed: normal priority (50) → high priority (90) · by you").waitFor();
    assert.equal(await log.getByText(/Priority changed: .*low priority/).count(), 0);
    assert.equal(await details().locator("text=/[0-9a-f]{8}-[0-9a-f]{4}-/").count(), 0);
  } finally {
    daemon.close();
  }
  await assertAccessible(page);
  await screenshot(page, "tasks-priority.png");
  // after a reload the daemon still holds it
  await page.reload();
  await signedIn(page);
  await project().click();
  await show("Tasks");
  await inColumn("In progress", "Fix the login redirect").locator(".task-meta", { hasText: "high priority" }).waitFor();
});

// At 1200x800 the five columns are in sight beside the open panel as it
// opens; at 900x600, where five columns cannot fit beside it, those that do
// not fit go to the next row, in sight by scrolling down, never sideways,
// and none is ever under the panel.
test("the task panel hides no column, at both window sizes", async () => {
  const inside = (a, b) => a.x >= b.x - 1 && a.x + a.width <= b.x + b.width + 1;
  const apart = (a, b) => a.x + a.width <= b.x + 1 || b.x + b.width <= a.x + 1;
  const titles = ["Pending", "In progress", "Review", "Done", "Failed"];
  const section = (title) => page.locator("section[data-column]", { has: column(title) });
  try {
    for (const [width, height, scrolled] of [
      [1200, 800, false],
      [900, 600, true],
    ]) {
      await page.setViewportSize({ width, height });
      await page.locator(".task-board").evaluate((b) => b.scrollTo(0, 0));
      await card("Test it").click();
      await details().getByRole("heading", { name: "Test it" }).waitFor();
      const panel = await details().boundingBox();
      const board = await page.locator(".task-board").boundingBox();
      const at = `at ${width}x${height}`;
      const sideways = await page.locator(".task-board").evaluate((b) => b.scrollWidth - b.clientWidth);
      assert.ok(sideways <= 1, `${at} the board scrolls sideways by ${sideways}px`);
      assert.ok(apart(board, panel), `${at} the board (${JSON.stringify(board)}) runs under the panel (${JSON.stringify(panel)})`);
      await screenshot(page, `tasks-panel-${width}x${height}.png`);
      // nothing cut beside the panel: the column heads' counts, the cards, the Column control's choice
      await details().getByLabel("Column").selectOption({ label: "In progress" });
      assert.deepEqual(await narrowProblems(page), [], at);
      await details().getByLabel("Column").selectOption({ label: "Review" });
      for (const title of titles) {
        if (scrolled) await section(title).scrollIntoViewIfNeeded();
        const box = await section(title).boundingBox();
        assert.ok(
          inside(box, board) && box.x + box.width <= width + 1,
          `${at} the ${title} column (${JSON.stringify(box)}) is not in sight`,
        );
        assert.ok(apart(box, panel), `${at} the panel covers the ${title} column`);
        assert.ok(box.width >= 100, `${at} the ${title} column is ${box.width}px wide`);
      }
    }
  } finally {
    await page.setViewportSize({ width: 1440, height: 900 });
  }
});

test("an agent run shows its progress and is stopped", async () => {
  await show("Agents & mission control");
  await page.getByLabel("Task", { exact: true }).selectOption({ label: "Write the notes" });
  await page.getByRole("button", { name: "Start an agent" }).click();
  const running = page.locator("section", { has: page.getByRole("heading", { name: "Running" }) });
  const run = running.locator(".run", { hasText: "Write the notes" });
  // the run's first report, while the stand-in is still at work
  await run.locator(".agents-run-message", { hasText: /^Starting work$/ }).waitFor();
  assert.equal(await run.getByRole("progressbar").getAttribute("value"), "0");
  await run.locator(".pill", { hasText: "Running" }).waitFor();
  await assertAccessible(page);
  await screenshot(page, "agents-running.png");

  await run.getByRole("button", { name: "Stop Write the notes" }).click();
  const ended = page.locator("section", { has: page.getByRole("heading", { name: "Ended" }) });
  await ended.locator(".run", { hasText: "Write the notes" }).locator(".pill", { hasText: "Stopped" }).waitFor();
  assert.equal(await running.locator(".run", { hasText: "Write the notes" }).count(), 0);
});

test("an agent run shows what it cost and the tokens it used, there and in a page that saw none of it", async () => {
  await show("Tasks");
  await addTask("Count the cost");
  await show("Agents & mission control");
  await page.getByLabel("Task", { exact: true }).selectOption({ label: "Count the cost" });
  await page.getByRole("button", { name: "Start an agent" }).click();
  const ended = page.locator("section", { has: page.getByRole("heading", { name: "Ended" }) });
  const run = ended.locator(".run", { hasText: "Count the cost" });
  await run.locator(".pill", { hasText: "Completed" }).waitFor();
  await run.locator(".agents-run-cost", { hasText: /^\$0\.0123 · 4,210 tokens$/ }).waitFor();
  await screenshot(page, "agents-run-cost.png");
  // the daemon keeps the figure with the run
  await page.reload();
  await signedIn(page);
  await openScreen(page, "Work", "Agents & mission control");
  await run.locator(".agents-run-cost", { hasText: /^\$0\.0123 · 4,210 tokens$/ }).waitFor();

  // mission control's board shows the same figure on its agent
  await page.getByRole("tab", { name: "Mission control" }).click();
  await page.getByLabel("Session", { exact: true }).fill("cost-e2e");
  await page.getByLabel("Name").fill("Count the cost");
  await page.getByRole("button", { name: "Spawn" }).click();
  const agents = page.locator("section", { has: page.getByRole("heading", { name: "Agents", exact: true }) });
  const counted = agents.locator(".run", { hasText: "Count the cost" });
  await counted.locator(".pill", { hasText: "Done" }).waitFor();
  await counted.locator(".agents-run-cost", { hasText: /^\$0\.0123 · 4,210 tokens$/ }).waitFor();
  await screenshot(page, "mission-control-cost.png");
  await page.getByRole("tab", { name: "Agent runs" }).click();
});

test("mission control spawns an agent into a session and stops it; the autopilot tab reads", async () => {
  await page.getByRole("tab", { name: "Mission control" }).click();
  await page.getByLabel("Session", { exact: true }).fill("mission-e2e");
  await page.getByLabel("Name").fill("Scout");
  await page.getByRole("button", { name: "Spawn" }).click();
  const agents = page.locator("section", { has: page.getByRole("heading", { name: "Agents", exact: true }) });
  const scout = agents.locator(".run", { hasText: "Scout" });
  await scout.waitFor();
  await page.getByRole("group", { name: "In progress" }).getByText("Scout", { exact: true }).waitFor();
  // a limit of none running at once refuses the next spawn, in the daemon's words
  await page.getByLabel("Whole session").fill("0");
  await page.getByRole("button", { name: "Save the limits" }).click();
  await page.getByRole("status").filter({ hasText: "Concurrency limits updated for session 'mission-e2e'" }).waitFor();
  await page.getByLabel("Name").fill("Second");
  await page.getByRole("button", { name: "Spawn" }).click();
  await page
    .getByRole("alert")
    .filter({ hasText: "Spawn: Concurrency limit reached for column 'InProgress' in session 'mission-e2e'" })
    .waitFor();
  await scout.getByRole("button", { name: "Stop" }).click();
  await scout.locator(".pill", { hasText: "Done" }).waitFor();
  await assertAccessible(page);
  await screenshot(page, "mission-control.png");

  await page.getByRole("tab", { name: "Autopilot & swarm" }).click();
  await page.getByRole("heading", { name: "Swarm" }).waitFor();
  await assertAccessible(page);
});

test("the chat's checkpoints lead to the Changelog screen, which lists the work done", async () => {
  await sidebar().getByRole("button", { name: "New session", exact: true }).click();
  // the new session open: until then the bar is the open session's
  await page.locator(".chat-empty").waitFor();
  await page.getByRole("textbox", { name: "Message" }).waitFor();
  await page.getByRole("button", { name: "Checkpoints", exact: true }).click();
  await page.getByRole("button", { name: "All checkpoints, with their diffs…" }).click();
  await page.getByRole("heading", { name: "Changelog & checkpoints" }).waitFor();
  await page.getByText("No checkpoints in this session yet", { exact: false }).waitFor();
  const log = page.getByRole("list", { name: "Changelog" });
  await log.locator("li", { hasText: "Task created: Write the parser" }).waitFor();
  await log.locator("li", { hasText: "Agent spawned" }).first().waitFor();
  await assertAccessible(page);
  await screenshot(page, "changelog.png");
});
