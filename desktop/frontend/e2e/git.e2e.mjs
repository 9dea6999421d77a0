// The git screen end to end: the page on the bridge host with the real
// daemon, on a real repository made by the test. A changed file's diff side
// by side and inline, stage and unstage, a commit seen by `git log`, a task
// worktree made, refused a second time, previewed and merged, no abort
// offered while no merge runs, a merge that names the worktree it kept, a commit that says what it ran without, a
// failed commit that leaves the index as it was, and hunk headers drawn
// apart from the code.
import { chmodSync, rmSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { assertAccessible, screenshot, startWindow } from "./harness.mjs";
import { git, gitScreenOf, makeRepo, write } from "./git_helpers.mjs";
import { daemonRequests } from "./tasks_helpers.mjs";

let win, page, repo;
const pageErrors = [];

const LINES = Array.from({ length: 40 }, (_, i) => `line ${i + 1}`);

before(async () => {
  win = await startWindow();
  repo = join(win.home, "work", "shop");
  makeRepo(repo, { "notes.txt": LINES.join("\n") + "\n", "src/app.py": "def main():\n    return 1\n" });
  page = await gitScreenOf(win, repo, "shop", pageErrors);
});

after(async () => {
  await win?.close();
});

const files = () => page.getByRole("complementary", { name: "Changed files" });
const area = (name) => files().getByRole("region", { name: new RegExp(`^${name}`) });
const refresh = () => page.getByRole("button", { name: "Refresh" }).click();

// A task of the shop project, made through the daemon as the Tasks screen makes one; its id.
async function addTask(title) {
  const daemon = await daemonRequests(win);
  try {
    const projects = await daemon.request("ListProjects", {});
    const shop = projects.data.projects.find((p) => p.name === "shop");
    const made = await daemon.request("CreateTask", { project_id: shop.id, title, description: null, status: null, priority: null });
    assert.equal(made.kind, "TaskCreated", JSON.stringify(made));
    return made.data.task_id;
  } finally {
    daemon.close();
  }
}

test("a changed file's diff, staged and unstaged by file, then committed and seen by git log", async () => {
  await files().getByText("No changes: the working tree is clean.").waitFor();
  const changed = [...LINES];
  changed[19] = "line 20, changed";
  changed.splice(30, 1);
  write(repo, "notes.txt", changed.join("\n") + "\n");
  write(repo, "fresh.txt", "a new file\n");
  await refresh();
  await area("Not staged")
    .getByRole("button", { name: /^modified notes\.txt/ })
    .click();
  await area("Untracked").getByText("fresh.txt").waitFor();

  // side by side: the old line on the left, the new one on the right, with their own numbers
  const diff = page.getByRole("region", { name: "Diff" });
  await diff.getByRole("textbox", { name: "notes.txt, after" }).getByText("line 20, changed").waitFor();
  await diff.getByRole("textbox", { name: "notes.txt, before" }).getByText("line 31", { exact: true }).waitFor();
  await diff.getByText("+1").first().waitFor();
  await screenshot(page, "git-diff-split.png");
  await assertAccessible(page);
  await diff.getByRole("radio", { name: "Inline" }).click();
  const inline = diff.getByRole("textbox", { name: "notes.txt, changes" });
  await inline.getByText("line 20, changed").waitFor();
  // the removed lines stand in the inline view too
  await diff.locator(".cm-deletedChunk").filter({ hasText: "line 31" }).waitFor();
  await screenshot(page, "git-diff-inline.png");

  await page.getByRole("button", { name: "Stage notes.txt" }).click();
  await area("Staged").getByText("notes.txt").waitFor();
  assert.match(git(repo, "diff", "--cached", "--name-only"), /^notes\.txt$/m);
  // the staged file stays the one shown, now its staged side
  await diff.getByText("staged", { exact: true }).waitFor();
  await page.getByRole("button", { name: "Unstage notes.txt" }).click();
  await area("Not staged").getByText("notes.txt").waitFor();
  assert.equal(git(repo, "diff", "--cached", "--name-only"), "");
  await page.getByRole("button", { name: "Stage notes.txt" }).click();
  await area("Staged").getByText("notes.txt").waitFor();

  // an untracked file shows its whole text
  await area("Untracked")
    .getByRole("button", { name: /^untracked fresh\.txt/ })
    .click();
  await diff.getByRole("textbox", { name: "fresh.txt, read only" }).getByText("a new file").waitFor();

  await page.getByLabel("Commit message").fill("Notes: line 20 reworded");
  await page.getByRole("button", { name: "Commit all changes" }).click();
  const done = page.getByRole("status").filter({ hasText: /^Committed [0-9a-f]{10} on main$/ });
  await done.waitFor();
  const [hash, subject] = git(repo, "log", "-1", "--format=%H%n%s").trim().split("\n");
  assert.equal(subject, "Notes: line 20 reworded");
  assert.ok((await done.textContent()).includes(hash.slice(0, 10)));
  assert.equal(git(repo, "status", "--porcelain"), "");
  await files().getByText("No changes: the working tree is clean.").waitFor();

  // nothing left to commit: the daemon's refusal where the commit was asked
  await page.getByLabel("Commit message").fill("Nothing");
  await page.getByRole("button", { name: "Commit all changes" }).click();
  await page.getByRole("alert").filter({ hasText: "Commit: No changes to commit" }).waitFor();
});

test("a task worktree: made, one on a taken branch refused, previewed and merged; no abort offered with no merge", async () => {
  const worktrees = page.getByRole("region", { name: "Branches and task worktrees" });
  await worktrees.getByText("checked out:").waitFor();
  // the project's tasks, picked by their titles: no id is typed
  const t1 = await addTask("Greeting");
  const taken = await addTask("Taken branch");
  await refresh();
  const picker = worktrees.getByLabel("Task", { exact: true });
  await picker.locator("option", { hasText: "Taken branch" }).waitFor({ state: "attached" });
  assert.deepEqual(await picker.locator("option").allInnerTexts(), ["Pick a task…", "Greeting", "Taken branch"]);
  await picker.selectOption({ label: "Greeting" });
  await page.getByRole("button", { name: "Create worktree" }).click();
  await worktrees
    .getByRole("status")
    .filter({ hasText: `Created task/${t1} for “Greeting”` })
    .waitFor();
  // the branch beside its task's title
  await worktrees.getByRole("cell", { name: `Greeting task/${t1}`, exact: true }).waitFor();

  // asked again, the live worktree is answered as it is
  await picker.selectOption({ label: "Greeting" });
  await page.getByRole("button", { name: "Create worktree" }).click();
  await worktrees
    .getByRole("status")
    .filter({ hasText: `Created task/${t1}` })
    .waitFor();
  // a task whose branch exists already: git's refusal, shown where the worktree was asked
  git(repo, "branch", `task/${taken}`);
  await picker.selectOption({ label: "Taken branch" });
  await page.getByRole("button", { name: "Create worktree" }).click();
  await worktrees
    .getByRole("alert")
    .filter({ hasText: new RegExp(`^New worktree: git worktree add failed: [\\s\\S]*'task/${taken}' already exists`) })
    .waitFor();
  await screenshot(page, "git-worktree-refused.png");

  // no merge runs: the daemon says so, and no abort is offered
  assert.equal(await worktrees.getByRole("button", { name: "Abort merge" }).count(), 0);

  // a commit on the task branch, merged back squashed with the suggested message
  const tree = join(repo, ".worktrees", t1);
  write(tree, "src/greet.py", "def greet():\n    return 'hello'\n");
  git(tree, "add", "-A");
  git(tree, "commit", "-q", "-m", "Greet");
  await refresh();
  await worktrees.getByRole("button", { name: `Merge “Greeting” (task/${t1})` }).click();
  const form = worktrees.getByRole("form", { name: `Merge “Greeting” (task/${t1})` });
  await form.getByText("1 file changed against the base").waitFor();
  assert.equal(await form.getByLabel("Commit message").inputValue(), `Update ${t1}: src/greet.py`);
  await assertAccessible(page);
  await form.getByRole("button", { name: "Merge", exact: true }).click();
  await worktrees
    .getByRole("status")
    .filter({ hasText: new RegExp(`^Merged “Greeting” \\(task/${t1}\\) as [0-9a-f]{10}$`) })
    .waitFor();
  assert.equal(git(repo, "log", "-1", "--format=%s").trim(), `Update ${t1}: src/greet.py`);
  await worktrees.getByRole("cell", { name: `Greeting task/${t1}`, exact: true }).waitFor({ state: "detached" });
  await screenshot(page, "git-merged.png");
  assert.deepEqual(pageErrors, []);
});

test("a diff too long for the editor views is drawn as rows: scrolled either way, each row in sight shows its own line, in order", async () => {
  // 4,000 lines with every eighth one changed: 500 changed blocks, past what the editor views take
  const line = (i, changed) => `value ${i + 1} is ${changed ? "changed" : "kept"}`;
  write(repo, "long.txt", Array.from({ length: 4000 }, (_, i) => line(i, false)).join("\n") + "\n");
  git(repo, "add", "long.txt");
  git(repo, "commit", "-q", "-m", "Long file");
  write(repo, "long.txt", Array.from({ length: 4000 }, (_, i) => line(i, i % 8 === 0)).join("\n") + "\n");
  await refresh();
  await area("Not staged")
    .getByRole("button", { name: /^modified long\.txt/ })
    .click();
  const diff = page.getByRole("region", { name: "Diff" });
  for (const layout of ["Side by side", "Inline"]) {
    await diff.getByRole("radio", { name: layout }).click();
    const rows = diff.getByRole("region", { name: /^long\.txt, \d+ rows of changes$/ });
    await rows.locator(".git-diff-row").first().waitFor();
    // a few rows at a time, then a page, then a jump back: the rows that stay in
    // sight and the ones drawn again for others all show their own lines
    for (const to of [60, 120, 180, 900, 30000, 12000, 0]) {
      const drawn = await rows.evaluate(async (view, top) => {
        view.scrollTop = top;
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        return [...view.querySelectorAll(".git-diff-row")].map((row) => ({
          y: new DOMMatrix(getComputedStyle(row).transform).m42,
          cells: [...row.querySelectorAll(".git-diff-cell")].map((c) => [...c.children].map((s) => s.textContent)),
          header: row.querySelector(".git-diff-hunk")?.textContent ?? null,
        }));
      }, to);
      assert.ok(drawn.length > 20, `${layout} at ${to}: ${drawn.length} rows drawn`);
      // in the page's order (what a screen reader and a selection follow) one under the other
      drawn.forEach((r, i) => i > 0 && assert.equal(r.y, drawn[i - 1].y + 20, `${layout} at ${to}: row ${i} is not below row ${i - 1}`));
      for (const r of drawn) {
        if (r.header !== null) {
          assert.match(r.header, /^@@ -\d+,\d+ \+\d+,\d+ @@/);
          continue;
        }
        for (const parts of r.cells) {
          // side by side a cell is [number, text] (empty for the side without the line); inline [old, new, mark, text]
          const text = parts.at(-1);
          if (text === undefined) continue;
          const numbers = parts.slice(0, layout === "Inline" ? 2 : 1).filter((n) => n !== "");
          const said = Number(/^value (\d+) is/.exec(text)?.[1]);
          assert.ok(numbers.length > 0, `${layout} at ${to}: "${text}" has no number`);
          for (const n of numbers) assert.equal(Number(n), said, `${layout} at ${to}: "${text}" numbered ${n}`);
          const mark = layout === "Inline" ? parts[2] : null;
          if (mark === "+" || mark === "−") assert.match(text, mark === "+" ? /changed$/ : /kept$/);
        }
      }
    }
    await screenshot(page, `git-diff-rows-${layout === "Inline" ? "inline" : "split"}.png`);
  }
  assert.deepEqual(pageErrors, []);
});

test("a commit the project's hook would refuse says what it ran without and offers the trust switch; a failed commit leaves the index as it was", async () => {
  const STACK = [
    "class Stack:",
    "    def __init__(self):",
    "        self.items = []",
    "",
    "    def push(self, x):",
    "        self.items.append(x)",
    "",
    "    def pop(self):",
    "        return self.items.pop()",
    "",
  ];
  write(repo, "src/stack.py", STACK.join("\n"));
  git(repo, "add", "src/stack.py");
  git(repo, "commit", "-q", "-m", "Stack");
  write(repo, ".git/hooks/pre-commit", "#!/bin/sh\necho 'secret scan failed' >&2\nexit 1\n");
  chmodSync(join(repo, ".git/hooks/pre-commit"), 0o755);
  const changed = [...STACK];
  changed[8] = "        return self.items.pop() if self.items else None";
  write(repo, "src/stack.py", changed.join("\n"));
  await refresh();

  // the hunk's header is drawn as git's header, not as a line of code
  await area("Not staged")
    .getByRole("button", { name: /^modified src\/stack\.py/ })
    .click();
  const diff = page.getByRole("region", { name: "Diff" });
  const header = diff.getByRole("textbox", { name: "src/stack.py, after" }).locator(".cm-line.cm-diff-hunk");
  await header.filter({ hasText: /^@@ -\d+,\d+ \+\d+,\d+ @@ class Stack:$/ }).waitFor();
  // drawn in the header's one colour: no keyword of the code is coloured in it
  const colours = await header.first().evaluate((line) => [line, ...line.querySelectorAll("*")].map((e) => getComputedStyle(e).color));
  assert.equal(new Set(colours).size, 1, `the header's colours: ${colours.join(", ")}`);
  await screenshot(page, "git-diff-hunk-header.png");

  await page.getByLabel("Commit message").fill("Pop on empty");
  await page.getByRole("button", { name: "Commit all changes" }).click();
  const said = page.getByRole("status").filter({ hasText: "The commit was made without:" });
  await said.getByText("pre-commit hook not run: this project is not trusted").waitFor();
  assert.equal(git(repo, "log", "-1", "--format=%s").trim(), "Pop on empty");
  await screenshot(page, "git-commit-skipped.png");
  await assertAccessible(page);
  await said.getByRole("button", { name: "Trust this project" }).click();
  await said.getByText(/This project is trusted now/).waitFor();

  // no name and email: git refuses, the error says what to do, nothing stays staged
  git(repo, "config", "--unset", "user.name");
  git(repo, "config", "--unset", "user.email");
  git(repo, "config", "user.useConfigOnly", "true");
  git(repo, "config", "core.hooksPath", "/dev/null");
  write(repo, "__pycache__/stack.cpython-311.pyc", "\u0001");
  write(repo, "src/stack.py", STACK.join("\n") + "# again\n");
  await refresh();
  await page.getByLabel("Commit message").fill("Unknown author");
  await page.getByRole("button", { name: "Commit all changes" }).click();
  await page
    .getByRole("alert")
    .filter({ hasText: /git config --global user\.name/ })
    .waitFor();
  assert.equal(git(repo, "diff", "--cached", "--name-only"), "");
  await screenshot(page, "git-commit-failed.png");
  git(repo, "config", "user.name", "Tester");
  git(repo, "config", "user.email", "tester@example.com");
  git(repo, "config", "--unset", "user.useConfigOnly");
  git(repo, "config", "--unset", "core.hooksPath");
  git(repo, "checkout", "-q", "--", "src/stack.py");
});

test("a merge whose worktree git will not remove says on the screen what it kept and why", async () => {
  // the hook the test before planted would refuse the merge's commit
  rmSync(join(repo, ".git/hooks/pre-commit"));
  const worktrees = page.getByRole("region", { name: "Branches and task worktrees" });
  const id = await addTask("Kept");
  await refresh();
  const picker = worktrees.getByLabel("Task", { exact: true });
  await picker.locator("option", { hasText: "Kept" }).waitFor({ state: "attached" });
  await picker.selectOption({ label: "Kept" });
  await page.getByRole("button", { name: "Create worktree" }).click();
  await worktrees
    .getByRole("status")
    .filter({ hasText: `Created task/${id}` })
    .waitFor();
  const tree = join(repo, ".worktrees", id);
  write(tree, "src/kept.py", "KEPT = True\n");
  git(tree, "add", "-A");
  git(tree, "commit", "-q", "-m", "Kept");
  // a file git will not throw away: the worktree stays after the merge
  write(tree, "scratch.txt", "not committed\n");
  await refresh();
  await worktrees.getByRole("button", { name: `Merge “Kept” (task/${id})` }).click();
  const form = worktrees.getByRole("form", { name: `Merge “Kept” (task/${id})` });
  await form.getByText("1 file changed against the base").waitFor();
  await form.getByRole("button", { name: "Merge", exact: true }).click();
  const note = worktrees
    .getByRole("status")
    .filter({ hasText: new RegExp(`^Merged “Kept” \\(task/${id}\\) as [0-9a-f]{10}\\. Kept the worktree `) });
  await note.waitFor();
  const text = await note.textContent();
  assert.ok(text.includes(`Kept the worktree ${tree} and its branch task/${id}: git worktree remove failed:`), text);
  assert.match(text, /untracked/);
  await worktrees.getByRole("cell", { name: `Kept task/${id}`, exact: true }).waitFor();
  assert.deepEqual(pageErrors, []);
});
