// Discard on the Git screen against the real daemon and a real repository:
// offered for a file the last commit has (asked once in the page, kept when
// the person says so, done when they confirm), never for an untracked or a
// newly added file; a conflict whose sides say the checked-out commit has
// the file goes back to it and is resolved that way; the daemon's refusal
// (a repository with no commits) is shown where the discard was asked and
// changes nothing.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { assertAccessible, screenshot, startWindow } from "./harness.mjs";
import { git, gitScreenOf, makeRepo, write } from "./git_helpers.mjs";

let win, page, repo;
const pageErrors = [];

before(async () => {
  win = await startWindow();
  repo = join(win.home, "work", "drafts");
  makeRepo(repo, { "notes.txt": "first\nsecond\n", "c.txt": "base\n" });
  page = await gitScreenOf(win, repo, "drafts", pageErrors);
});

after(async () => {
  await win?.close();
});

const files = () => page.getByRole("complementary", { name: "Changed files" });
const area = (name) => files().getByRole("region", { name: new RegExp(`^${name}`) });
const diff = () => page.getByRole("region", { name: "Diff" });
// the Discard of the diff shown, once the diff is the file's
const discardOf = (path) =>
  diff()
    .locator(".git-diff-bar")
    .filter({ has: page.locator(".git-path").getByText(path, { exact: true }) })
    .getByRole("button", { name: "Discard…", exact: true });
const ask = () => diff().getByRole("alertdialog", { name: /^Discard the changes to / });
const refresh = () => page.getByRole("button", { name: "Refresh" }).click();
const read = (path) => readFileSync(join(repo, path), "utf8");

test("a modified file's discard is asked once in the page, kept when asked to, done when confirmed; none for an untracked or an added file", async () => {
  write(repo, "notes.txt", "first\nsecond, rewritten\n");
  write(repo, "fresh.txt", "not committed\n");
  write(repo, "added.txt", "staged, never committed\n");
  git(repo, "add", "added.txt");
  await refresh();

  // an untracked file: its text, and no discard
  await area("Untracked")
    .getByRole("button", { name: /^untracked fresh\.txt/ })
    .click();
  await diff().getByRole("textbox", { name: "fresh.txt, read only" }).getByText("not committed").waitFor();
  assert.equal(
    await diff()
      .getByRole("button", { name: /^Discard/ })
      .count(),
    0,
  );
  // a newly added one: its diff, and no discard
  await area("Staged")
    .getByRole("button", { name: /^added added\.txt/ })
    .click();
  await diff().getByRole("textbox", { name: "added.txt, after" }).getByText("staged, never committed").waitFor();
  assert.equal(
    await diff()
      .getByRole("button", { name: /^Discard/ })
      .count(),
    0,
  );

  // the modified one: asked first, in the page, with what it loses
  await area("Not staged")
    .getByRole("button", { name: /^modified notes\.txt/ })
    .click();
  await diff().getByRole("textbox", { name: "notes.txt, after" }).getByText("second, rewritten").waitFor();
  await discardOf("notes.txt").click();
  await ask()
    .getByText(
      "Discard the changes to notes.txt? notes.txt goes back to the version of the last commit: its changes, staged and not staged, are lost.",
    )
    .waitFor();
  await screenshot(page, "git-discard-asked.png");
  await assertAccessible(page);
  // kept: nothing changed
  await ask().getByRole("button", { name: "Cancel" }).click();
  await ask().waitFor({ state: "detached" });
  assert.equal(read("notes.txt"), "first\nsecond, rewritten\n");

  await discardOf("notes.txt").click();
  await ask().getByRole("button", { name: "Discard the changes" }).click();
  await files().getByRole("status").filter({ hasText: "Discarded the changes to notes.txt" }).waitFor();
  assert.equal(read("notes.txt"), "first\nsecond\n");
  await area("Not staged").waitFor({ state: "detached" });
  // the others as they were
  assert.equal(git(repo, "status", "--porcelain"), "A  added.txt\n?? fresh.txt\n");
  await screenshot(page, "git-discarded.png");
  git(repo, "rm", "-q", "--cached", "added.txt");
  git(repo, "clean", "-q", "-f");
  assert.deepEqual(pageErrors, []);
});

test("a conflict whose sides say the last commit has the file goes back to it, resolved; one whose sides say it lacks it is offered no discard", async () => {
  git(repo, "checkout", "-q", "-b", "side");
  write(repo, "c.txt", "side\n");
  git(repo, "rm", "-q", "notes.txt");
  git(repo, "commit", "-q", "-am", "side");
  git(repo, "checkout", "-q", "main");
  write(repo, "c.txt", "main\n");
  write(repo, "notes.txt", "first\nsecond, on main\n");
  git(repo, "commit", "-q", "-am", "main");
  assert.throws(() => git(repo, "merge", "side"));
  await refresh();

  const conflicts = area("Conflicts");
  // deleted by them: the last commit has it
  await conflicts.getByRole("button", { name: /^conflicted notes\.txt deleted by them/ }).click();
  await discardOf("notes.txt").waitFor();
  // both modified: the same
  await conflicts.getByRole("button", { name: /^conflicted c\.txt both modified/ }).click();
  await discardOf("c.txt").click();
  await ask()
    .getByText(/^Discard the changes to c\.txt\? c\.txt goes back to the version of the last commit \(HEAD\)/)
    .waitFor();
  await ask().getByRole("button", { name: "Discard the changes" }).click();
  await files().getByRole("status").filter({ hasText: "Discarded the changes to c.txt" }).waitFor();
  assert.equal(read("c.txt"), "main\n");
  // resolved as the last commit has it: no longer unmerged, nothing to stage
  assert.equal(git(repo, "ls-files", "-u", "--", "c.txt"), "");
  await conflicts.getByRole("button", { name: /^conflicted c\.txt/ }).waitFor({ state: "detached" });
  await conflicts.getByRole("button", { name: /^conflicted notes\.txt/ }).waitFor();
  git(repo, "merge", "--abort");

  // deleted by us: the last commit lacks the file, so no discard
  git(repo, "checkout", "-q", "-b", "ours-deleted");
  git(repo, "rm", "-q", "c.txt");
  git(repo, "commit", "-q", "-m", "c.txt gone");
  git(repo, "checkout", "-q", "main");
  write(repo, "c.txt", "main, again\n");
  git(repo, "commit", "-q", "-am", "c.txt again");
  git(repo, "checkout", "-q", "ours-deleted");
  assert.throws(() => git(repo, "merge", "main"));
  await refresh();
  await conflicts.getByRole("button", { name: /^conflicted c\.txt deleted by us/ }).click();
  await diff().getByText("conflict: deleted by us").waitFor();
  assert.equal(
    await diff()
      .getByRole("button", { name: /^Discard/ })
      .count(),
    0,
  );
  await screenshot(page, "git-conflict-no-discard.png");
  git(repo, "merge", "--abort");
  git(repo, "checkout", "-q", "main");
  assert.deepEqual(pageErrors, []);
});

test("a discard the daemon refuses (the repository lost its commits) says why where it was asked and changes nothing", async () => {
  write(repo, "notes.txt", "first\nsecond, once more\n");
  await refresh();
  await area("Not staged")
    .getByRole("button", { name: /^modified notes\.txt/ })
    .click();
  await discardOf("notes.txt").click();
  // meanwhile, outside the window, the branch's commits go: nothing is there to go back to
  git(repo, "update-ref", "-d", "HEAD");
  await ask().getByRole("button", { name: "Discard the changes" }).click();
  await diff()
    .getByRole("alert")
    .filter({
      hasText: "Discard: Nothing was discarded: this repository has no commits yet, so no file has a committed version to go back to",
    })
    .waitFor();
  assert.equal(read("notes.txt"), "first\nsecond, once more\n");
  await screenshot(page, "git-discard-refused.png");
  assert.deepEqual(pageErrors, []);
});
