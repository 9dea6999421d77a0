// A change the user's git would make with one of the user's own programs, in
// a project not trusted: the Git screen shows the daemon's refusal, which
// names the program and the setting, stages nothing, and offers "Trust this
// project"; once trusted the same change runs with the user's program.
import { chmodSync, existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { assertAccessible, screenshot, startWindow } from "./harness.mjs";
import { addProject, git, makeRepo, showScreen, write } from "./git_helpers.mjs";

let win, page, repo, filter, canary;

before(async () => {
  win = await startWindow();
  repo = join(win.home, "work", "assets");
  makeRepo(repo, { ".gitattributes": "*.dat filter=mine\n", "a.dat": "one\n" });
  // the user's own filter, in the user's own settings (as git-lfs's is)
  canary = join(win.home, "filter-ran");
  filter = join(win.home, "bin", "myfilter");
  write(win.home, "bin/myfilter", `#!/bin/sh\ntouch '${canary}'\ncat\n`);
  chmodSync(filter, 0o755);
  write(win.home, ".gitconfig", `[filter "mine"]\n\tclean = ${filter}\n`);
  page = await win.browser.newPage({ viewport: { width: 1360, height: 900 } });
  await page.goto(`${win.url}/`);
  await page
    .locator("#connection-status")
    .filter({ hasText: /^signed in at / })
    .waitFor();
  await addProject(page, repo, "assets");
  await showScreen(page, "Git");
});

after(async () => {
  await win?.close();
});

const files = () => page.getByRole("complementary", { name: "Changed files" });
const registry = () => JSON.parse(readFileSync(join(win.home, ".corvanta", "project_registry.json"), "utf8"));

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
