// What git has in progress, on the Git screen against the real daemon and a
// real repository: a merge stopped on a conflict reads as one (the
// conflicts first, with their sides, marked apart; a banner at the top with
// the advice and Abort merge, in sight at 900×600), a commit is refused
// with the daemon's words and changes nothing, and Abort merge ends it; a
// rebase, a cherry-pick and a revert stopped on a conflict each say git's
// own way out, offer no abort of a merge and change nothing by being shown.
// Abort merge asks first: a resolution made by hand is kept on Cancel.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { assertAccessible, screenshot, startWindow } from "./harness.mjs";
import { git, gitScreenOf, makeRepo, write } from "./git_helpers.mjs";
import { narrowProblems } from "./narrow.mjs";

let win, page, repo;
const pageErrors = [];

before(async () => {
  win = await startWindow();
  repo = join(win.home, "work", "clash");
  makeRepo(repo, { "c.txt": "one\ntwo\nthree\n", "keep.txt": "kept\n" });
  page = await gitScreenOf(win, repo, "clash", pageErrors);
});

after(async () => {
  await win?.close();
});

const files = () => page.getByRole("complementary", { name: "Changed files" });
const conflicts = () => files().getByRole("region", { name: /^Conflicts/ });
const banner = (title) => page.getByRole("region", { name: title });
const refresh = () => page.getByRole("button", { name: "Refresh" }).click();
// what git itself says of the repository: nothing the screen does by showing it may change it
const gitState = () =>
  [git(repo, "rev-parse", "HEAD"), git(repo, "status", "--porcelain=v2", "-z"), git(repo, "ls-files", "-s")].join("\n");

// A branch `name` off main whose commit changes c.txt's second line one
// way, and main's commit changing it the other: the two conflict.
function divergedBranch(name) {
  git(repo, "checkout", "-q", "-b", name, "main");
  write(repo, "c.txt", `one\ntwo on ${name}\nthree\n`);
  git(repo, "commit", "-q", "-am", `c.txt on ${name}`);
  git(repo, "checkout", "-q", "main");
  write(repo, "c.txt", `one\ntwo on main before ${name}\nthree\n`);
  git(repo, "commit", "-q", "-am", `c.txt on main before ${name}`);
}

// Runs git where it is meant to stop on a conflict.
function stopsOnConflict(...args) {
  let said = null;
  try {
    git(repo, ...args);
  } catch (e) {
    said = `${e.stdout}${e.stderr}`;
  }
  assert.match(said ?? "it went through", /conflict/i, `git ${args.join(" ")} did not stop on a conflict`);
}

test("a merge stopped on a conflict: conflicts first with their sides, the banner's advice, a commit refused in the daemon's words, Abort merge", async () => {
  divergedBranch("side");
  // a change of its own beside the conflict: the merge staged it
  git(repo, "checkout", "-q", "side");
  write(repo, "fresh.txt", "from side\n");
  git(repo, "add", "fresh.txt");
  git(repo, "commit", "-q", "-m", "fresh.txt");
  git(repo, "checkout", "-q", "main");
  const head = git(repo, "rev-parse", "HEAD").trim();
  stopsOnConflict("merge", "side");
  await refresh();

  // the conflicts, first, with git's words for their sides and a mark of their own
  const entry = conflicts().getByRole("button", { name: /^conflicted c\.txt both modified/ });
  await entry.waitFor();
  assert.equal(await files().locator("h3").first().textContent(), "Conflicts 1");
  assert.equal(await entry.locator(".git-status").textContent(), "!");
  await files()
    .getByRole("region", { name: /^Staged/ })
    .getByText("fresh.txt")
    .waitFor();
  // c.txt is one entry, in no other area
  assert.equal(
    await files()
      .getByRole("button", { name: /^[a-z]+ c\.txt/ })
      .count(),
    1,
  );
  await conflicts().getByRole("button", { name: "Mark resolved: c.txt" }).waitFor();

  // the banner at the top: what is in progress and the way out
  const merge = banner("A merge is in progress");
  await merge
    .getByText(
      "1 file has conflicts: edit each to what it should be and mark it resolved, then commit to finish the merge. Or abort it: the files go back to how they were before the merge.",
    )
    .waitFor();
  await merge.getByRole("button", { name: "Abort merge" }).waitFor();
  // one way to abort on the screen
  assert.equal(await page.getByRole("button", { name: "Abort merge" }).count(), 1);

  // the conflicted file as it is, markers and all
  await entry.click();
  const diff = page.getByRole("region", { name: "Diff" });
  await diff.getByText("conflict: both modified").waitFor();
  await diff.getByRole("textbox", { name: "c.txt, read only" }).getByText("<<<<<<< HEAD").waitFor();
  await screenshot(page, "git-merge-conflict.png");
  await assertAccessible(page);

  // a commit now: refused with the daemon's words, nothing staged or committed
  const before = gitState();
  await page.getByLabel("Commit message").fill("Merge side");
  await page.getByRole("button", { name: "Commit all changes" }).click();
  await page
    .getByRole("alert")
    .filter({ hasText: /^Commit: Committing is not possible because you have unmerged files: c\.txt\./ })
    .waitFor();
  assert.equal(gitState(), before);
  assert.equal(git(repo, "rev-parse", "HEAD").trim(), head);
  await screenshot(page, "git-merge-commit-refused.png");

  // at 900×600 the banner and its abort are in sight, and nothing is past an edge
  await page.setViewportSize({ width: 900, height: 600 });
  try {
    await merge.getByRole("button", { name: "Abort merge" }).waitFor();
    const box = await merge.getByRole("button", { name: "Abort merge" }).boundingBox();
    assert.ok(box && box.y >= 0 && box.y + box.height <= 600, `Abort merge is at ${JSON.stringify(box)}`);
    const mark = await conflicts().getByRole("button", { name: "Mark resolved: c.txt" }).boundingBox();
    assert.ok(mark && mark.y + mark.height <= 600, `Mark resolved is at ${JSON.stringify(mark)}`);
    assert.deepEqual(await narrowProblems(page), []);
    await screenshot(page, "git-merge-conflict-900.png");
  } finally {
    await page.setViewportSize({ width: 1360, height: 900 });
  }

  // a resolution made by hand: Abort merge asks first, naming what it
  // loses, and Cancel (the default: Enter on it), Escape or a press outside
  // keep it byte for byte
  const resolved = "one\ntwo, as I resolved it by hand\nthree\n";
  write(repo, "c.txt", resolved);
  const abortButton = merge.getByRole("button", { name: "Abort merge" });
  const ask = merge.getByRole("alertdialog", { name: "Abort the merge?" });
  for (const leave of [
    () => page.keyboard.press("Enter"),
    () => page.keyboard.press("Escape"),
    () => ask.getByRole("button", { name: "Cancel" }).click(),
  ]) {
    await abortButton.click();
    await ask
      .getByText(
        "Abort the merge? Every tracked file goes back to how it was before the merge: what is in c.txt, fresh.txt now, your resolutions included, is lost.",
      )
      .waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Cancel");
    await leave();
    await ask.waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Abort merge");
    assert.equal(readFileSync(join(repo, "c.txt"), "utf8"), resolved);
    assert.ok(existsSync(join(repo, ".git", "MERGE_HEAD")), "the merge was aborted unasked");
  }
  await abortButton.click();
  await screenshot(page, "git-merge-abort-asked.png");
  await assertAccessible(page);

  // confirmed: the daemon's answer, git's repository as before the merge,
  // and the focus on the answer rather than the page's body
  await ask.getByRole("button", { name: "Abort the merge" }).click();
  await page.getByRole("status").filter({ hasText: "Merge aborted" }).waitFor();
  await page.waitForFunction(() => document.activeElement !== document.body && document.activeElement?.closest(".git-progress-done"));
  await merge.waitFor({ state: "detached" });
  await files().getByText("No changes: the working tree is clean.").waitFor();
  assert.equal(existsSync(join(repo, ".git", "MERGE_HEAD")), false);
  assert.equal(git(repo, "status", "--porcelain"), "");
  assert.equal(git(repo, "rev-parse", "HEAD").trim(), head);
  // the commit's refusal was of the merge: it is not said of the tree as it is now
  assert.equal(await page.getByRole("alert").filter({ hasText: "Committing is not possible" }).count(), 0);
  await screenshot(page, "git-merge-aborted.png");
  assert.deepEqual(pageErrors, []);
});

test("a rebase, a cherry-pick and a revert stopped on a conflict: each with git's own way out, no abort of a merge, nothing changed by being shown", async () => {
  const cases = [
    {
      what: "rebase",
      start: () => {
        divergedBranch("topic");
        git(repo, "checkout", "-q", "topic");
        stopsOnConflict("rebase", "main");
      },
      end: () => git(repo, "rebase", "--abort"),
      there: () => existsSync(join(repo, ".git", "rebase-merge")) || existsSync(join(repo, ".git", "rebase-apply")),
    },
    {
      what: "cherry-pick",
      start: () => {
        divergedBranch("picked");
        stopsOnConflict("cherry-pick", "picked");
      },
      end: () => git(repo, "cherry-pick", "--abort"),
      there: () => existsSync(join(repo, ".git", "CHERRY_PICK_HEAD")),
    },
    {
      what: "revert",
      start: () => {
        // c.txt changed twice on main: reverting the first conflicts with the second
        write(repo, "c.txt", "one\ntwo, first change\nthree\n");
        git(repo, "commit", "-q", "-am", "first change");
        write(repo, "c.txt", "one\ntwo, second change\nthree\n");
        git(repo, "commit", "-q", "-am", "second change");
        stopsOnConflict("revert", "--no-edit", "HEAD~1");
      },
      end: () => git(repo, "revert", "--abort"),
      there: () => existsSync(join(repo, ".git", "REVERT_HEAD")),
    },
  ];
  for (const c of cases) {
    git(repo, "checkout", "-q", "main");
    c.start();
    const before = gitState();
    await refresh();
    const shown = banner(`A ${c.what} is in progress`);
    const command = `git ${c.what}`;
    await shown
      .getByText(
        `1 file has conflicts: edit each to what it should be and mark it resolved. Then, in a terminal in the project's folder (this screen can neither go on with a ${c.what} nor end it):`,
      )
      .waitFor();
    await shown
      .getByRole("listitem")
      .filter({ hasText: `${command} --continue goes on with the ${c.what}` })
      .waitFor();
    await shown
      .getByRole("listitem")
      .filter({ hasText: `${command} --abort ends it` })
      .waitFor();
    await conflicts()
      .getByRole("button", { name: /^conflicted c\.txt / })
      .waitFor();
    // the daemon has no request for its way out: nothing on the screen aborts a merge
    assert.equal(await page.getByRole("button", { name: "Abort merge" }).count(), 0);
    // nor is the merge aborted before said of it
    assert.equal(await page.getByText("Merge aborted").count(), 0);
    await screenshot(page, `git-${c.what}-conflict.png`);
    if (c.what === "rebase") await assertAccessible(page);
    // shown and read again: git's repository is as it was
    await refresh();
    await shown.waitFor();
    assert.equal(gitState(), before);
    assert.ok(c.there(), `the ${c.what} is no longer in progress`);
    c.end();
    await refresh();
    await shown.waitFor({ state: "detached" });
  }
  git(repo, "checkout", "-q", "main");
  assert.deepEqual(pageErrors, []);
});

// A markdown file in conflict is drawn as the text it is: git's markers
// and what each side holds ("# heading", "**bold**") are plain lines, every
// letter in the same type, none a heading or strong text (markdown read the
// HEAD side above "=======" as a heading).
test("a conflicted markdown file is drawn as plain text, both sides and git's markers", async () => {
  git(repo, "checkout", "-q", "main");
  write(repo, "notes.md", "# Notes\n\nthe plan\n");
  git(repo, "add", "notes.md");
  git(repo, "commit", "-q", "-m", "notes");
  git(repo, "checkout", "-q", "-b", "notes-side");
  write(repo, "notes.md", "# Notes\n\n**bold** on the side\n");
  git(repo, "commit", "-q", "-am", "notes on the side");
  git(repo, "checkout", "-q", "main");
  write(repo, "notes.md", "# Notes\n\n# heading on main\n");
  git(repo, "commit", "-q", "-am", "notes on main");
  stopsOnConflict("merge", "notes-side");
  await refresh();

  await conflicts()
    .getByRole("button", { name: /^conflicted notes\.md both modified/ })
    .click();
  const diff = page.getByRole("region", { name: "Diff" });
  await diff.getByText("conflict: both modified").waitFor();
  const text = diff.getByRole("textbox", { name: "notes.md, read only" });
  await text.getByText("<<<<<<< HEAD").waitFor();
  // each line as drawn: its text, and the type of every letter of it
  const drawn = await text.evaluate((content) =>
    [...content.querySelectorAll(".cm-line")].map((line) => {
      const types = new Set();
      const walk = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
      for (let n = walk.nextNode(); n; n = walk.nextNode()) {
        const s = getComputedStyle(n.parentElement);
        types.add(`${s.fontWeight} ${s.fontSize} ${s.fontStyle} ${s.color} ${s.textDecorationLine}`);
      }
      return { text: line.textContent, types: [...types] };
    }),
  );
  assert.deepEqual(
    drawn.map((l) => l.text),
    ["# Notes", "", "<<<<<<< HEAD", "# heading on main", "=======", "**bold** on the side", ">>>>>>> notes-side", ""],
  );
  const plain = drawn[2].types;
  assert.equal(plain.length, 1, JSON.stringify(drawn[2]));
  for (const line of drawn)
    if (line.text) assert.deepEqual(line.types, plain, `"${line.text}" is drawn apart: ${JSON.stringify(line.types)}`);
  await screenshot(page, "git-markdown-conflict.png");

  git(repo, "merge", "--abort");
  await refresh();
  await files().getByText("No changes: the working tree is clean.").waitFor();
  assert.deepEqual(pageErrors, []);
});
