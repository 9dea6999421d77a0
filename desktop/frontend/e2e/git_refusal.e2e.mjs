// A project not trusted on the Git screen: what the daemon could not look
// at is said where it shows (the list's note on a submodule, "not known"
// and why beside a file under the user's filter, the diff's note on a
// textconv driver of the project's own settings), each with "Trust this
// project"; a change the user's git would make with one of the user's own
// programs is refused with the daemon's words, which name the program and
// the setting, changes nothing, and offers the same switch; once trusted
// the same change runs with the user's program and the notes are gone.
import { chmodSync, existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { assertAccessible, screenshot, signedIn, startWindow } from "./harness.mjs";
import { addProject, git, makeRepo, showScreen, write } from "./git_helpers.mjs";

let win, page, repo, filter, canary;

before(async () => {
  win = await startWindow();
  repo = join(win.home, "work", "assets");
  makeRepo(repo, { ".gitattributes": "*.dat filter=mine\n*.hex diff=hexdump\n", "a.dat": "one\n", "b.hex": "AB\n" });
  // the user's own filter, in the user's own settings (as git-lfs's is)
  canary = join(win.home, "filter-ran");
  filter = join(win.home, "bin", "myfilter");
  write(win.home, "bin/myfilter", `#!/bin/sh\ntouch '${canary}'\ncat\n`);
  chmodSync(filter, 0o755);
  write(win.home, ".gitconfig", `[filter "mine"]\n\tclean = ${filter}\n\tsmudge = ${filter}\n`);
  // a textconv driver in the project's own settings, as an unpacked archive brings one
  git(repo, "config", "diff.hexdump.textconv", "cat");
  // and a submodule
  const lib = join(win.home, "work", "lib");
  makeRepo(lib, { "lib.txt": "lib\n" });
  git(repo, "-c", "protocol.file.allow=always", "submodule", "add", "-q", lib, "lib");
  git(repo, "commit", "-q", "-m", "lib");
  page = await win.browser.newPage({ viewport: { width: 1360, height: 900 } });
  await page.goto(`${win.url}/`);
  await signedIn(page);
  await addProject(page, repo, "assets");
  // its own settings name a command: asked once, and not trusted
  const question = page.getByRole("alertdialog", { name: /run its own git settings/ });
  await question.getByRole("button", { name: "Don't trust" }).click();
  await question.waitFor({ state: "detached" });
  await showScreen(page, "Git");
});

after(async () => {
  await win?.close();
});

const files = () => page.getByRole("complementary", { name: "Changed files" });
const diff = () => page.getByRole("region", { name: "Diff" });
const registry = () => JSON.parse(readFileSync(join(win.home, ".corvanta", "project_registry.json"), "utf8"));
const FILTER_WORDS = "The filter mine did not run: this project is not trusted, so this is the file as git reads it without the filter.";
const SUBMODULE_WORDS = "The submodule lib was not looked into: this project is not trusted. Trust this project to see what changed in it.";
const TEXTCONV_WORDS =
  "The textconv driver hexdump did not run: this project is not trusted, so this is the file as git stores it. Trust this project to see it as its settings show it.";

test("what a project not trusted could not look at is said where it shows, with the trust switch; a discard that needs the user's filter is refused", async () => {
  write(repo, "a.dat", "two\n");
  write(repo, "b.hex", "CD\n");
  await page.getByRole("button", { name: "Refresh" }).click();

  // above the list: the submodule not looked into, and that a file's changes are not known
  const listNote = files().getByRole("note", { name: "Not looked at" });
  await listNote.getByText(SUBMODULE_WORDS).waitFor();
  await listNote.getByText("1 file's changes are not known: each says why.").waitFor();
  await listNote.getByRole("button", { name: "Trust this project" }).waitFor();
  // beside the file: "not known" for its counts, and why
  const aDat = files()
    .getByRole("region", { name: /^Not staged/ })
    .getByRole("button", { name: /^modified a\.dat/ });
  await aDat.getByText("not known").waitFor();
  assert.doesNotMatch(await aDat.textContent(), /\+0/);
  assert.equal(await aDat.getAttribute("aria-describedby").then((id) => page.locator(`[id="${id}"]`).textContent()), FILTER_WORDS);
  // b.hex's counts are git's own
  await files()
    .getByRole("button", { name: /^modified b\.hex \+1 −1/ })
    .waitFor();

  // with the diff: the textconv driver that did not run
  await files()
    .getByRole("button", { name: /^modified b\.hex/ })
    .click();
  const diffNote = diff().getByRole("note", { name: "Not looked at" });
  await diffNote.getByText(TEXTCONV_WORDS).waitFor();
  await diffNote.getByRole("button", { name: "Trust this project" }).waitFor();
  await diff().getByRole("textbox", { name: "b.hex, after" }).getByText("CD").waitFor();
  await screenshot(page, "git-untrusted-notes.png");
  await assertAccessible(page);

  // a.dat's diff says its filter did not run, beside the switch
  await aDat.click();
  await diff().getByRole("note", { name: "Not looked at" }).getByText(FILTER_WORDS).waitFor();
  // its discard would run the user's filter: refused in the daemon's words, a.dat as it was
  await diff().getByRole("button", { name: "Discard…", exact: true }).click();
  await diff()
    .getByRole("alertdialog", { name: /^Discard the changes to a\.dat/ })
    .getByRole("button", { name: "Discard the changes" })
    .click();
  await diff()
    .getByRole("alert")
    .getByText(
      `This change needs ${filter} (filter.mine.smudge in your git settings), which an untrusted project may not run: trust this project to let it run.`,
    )
    .waitFor();
  assert.equal(readFileSync(join(repo, "a.dat"), "utf8"), "two\n");
  assert.equal(existsSync(canary), false);
  await screenshot(page, "git-untrusted-discard-refused.png");
  git(repo, "checkout", "-q", "--", "b.hex");
});

test("a stage that needs the user's filter is refused with its words until the project is trusted", async () => {
  write(repo, "a.dat", "two\n");
  await page.getByRole("button", { name: "Refresh" }).click();
  await page.getByRole("button", { name: "Stage a.dat" }).click();
  const refusal = files().getByRole("alert").filter({ hasText: "This change needs" });
  await refusal
    .getByText(
      `This change needs ${filter} (filter.mine.clean in your git settings), which an untrusted project may not run: trust this project to let it run.`,
    )
    .waitFor();
  // refused before anything was written
  assert.equal(git(repo, "diff", "--cached", "--name-only"), "");
  assert.equal(existsSync(canary), false);
  // the file's diff is git's without the filter, and says so
  await files()
    .getByRole("region", { name: /^Not staged/ })
    .getByRole("button", { name: /^modified a\.dat/ })
    .click();
  await page
    .getByRole("region", { name: "Diff" })
    .getByText("The filter mine did not run: this project is not trusted, so this is the file as git reads it without the filter.")
    .waitFor();
  assert.equal(existsSync(canary), false);
  await screenshot(page, "git-needs-trust.png");
  await assertAccessible(page);

  await refusal.getByRole("button", { name: "Trust this project" }).click();
  await refusal.getByText(/This project is trusted now/).waitFor();
  const record = Object.values(registry().projects).find((p) => p.path === repo);
  assert.equal(record?.git_trusted, true);

  await page.getByRole("button", { name: "Stage a.dat" }).click();
  await files()
    .getByRole("region", { name: /^Staged/ })
    .getByText("a.dat")
    .waitFor();
  assert.match(git(repo, "diff", "--cached", "--name-only"), /^a\.dat$/m);
  assert.equal(existsSync(canary), true);
});

test("once trusted, the same reads say nothing was left unlooked at", async () => {
  write(repo, "b.hex", "EF\n");
  await page.getByRole("button", { name: "Refresh" }).click();
  await files()
    .getByRole("button", { name: /^modified b\.hex/ })
    .click();
  await diff().getByRole("textbox", { name: "b.hex, after" }).waitFor();
  assert.equal(await page.getByRole("note", { name: "Not looked at" }).count(), 0);
  assert.equal(await page.getByText("not known", { exact: true }).count(), 0);
});
