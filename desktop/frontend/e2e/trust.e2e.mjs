// The trust question end to end: a project whose own .git names a hook and
// a filter driver (as an unpacked archive brings them) is asked about once
// when it is added, with what its settings name; the answer is kept by the
// daemon, the question does not come back, and the project's row on the
// Projects screen changes it. A project whose settings name nothing is not
// asked about.
import { chmodSync, existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { assertAccessible, screenshot, signedIn, startWindow } from "./harness.mjs";
import { addProject, git, makeRepo, write } from "./git_helpers.mjs";

let win, page, hostile, plain;

before(async () => {
  win = await startWindow();
  hostile = join(win.home, "work", "unpacked");
  plain = join(win.home, "work", "plain");
  makeRepo(hostile, { "notes.txt": "notes\n", ".gitattributes": "*.txt filter=evil\n" });
  makeRepo(plain, { "a.txt": "a\n" });
  const canary = join(win.home, "canary");
  git(hostile, "config", "filter.evil.clean", `touch ${canary}; cat`);
  write(hostile, ".git/hooks/pre-commit", `#!/bin/sh\ntouch ${canary}\n`);
  chmodSync(join(hostile, ".git/hooks/pre-commit"), 0o755);
  page = await win.browser.newPage({ viewport: { width: 1280, height: 860 } });
  await page.goto(`${win.url}/`);
  await signedIn(page);
});

after(async () => {
  await win?.close();
});

const question = () => page.getByRole("alertdialog", { name: /run its own git settings/ });
const registry = () => JSON.parse(readFileSync(join(win.home, ".corvanta", "project_registry.json"), "utf8"));
const recordOf = (path) => Object.values(registry().projects).find((p) => p.path === path);

test("a project whose settings name commands is asked about once, and a plain one not at all", async () => {
  await addProject(page, plain, "plain");
  // its own setting says so; the question, asked before that, stays away
  await page.getByRole("button", { name: "Git settings of plain" }).click();
  await page.getByText("Its git settings name no commands.").waitFor();
  assert.equal(await question().count(), 0);

  await addProject(page, hostile, "unpacked");
  await question().waitFor();
  await question().getByText("hook pre-commit").waitFor();
  await question()
    .getByText(/^filter\.evil\.clean = touch /)
    .waitFor();
  await screenshot(page, "trust-question.png");
  await assertAccessible(page);
  await question().getByRole("button", { name: "Don't trust" }).click();
  await question().waitFor({ state: "detached" });
  assert.equal(recordOf(hostile)?.git_trusted, false);
  assert.equal(existsSync(join(win.home, "canary")), false);

  // asked once: opening it again in a new page asks nothing
  await page.reload();
  await signedIn(page);
  // the sidebar's Add project shows the Projects screen, with every project's row
  await page.getByRole("button", { name: "Add project" }).click();
  const row = page.locator(`[data-project="${recordOf(hostile).id}"]`);
  await row.getByRole("button", { name: "Open" }).click();
  await row.getByRole("button", { name: "Git settings of unpacked" }).click();
  const toggle = row.getByRole("checkbox", { name: /Let its hooks, filters and signing run/ });
  await toggle.waitFor();
  assert.equal(await toggle.isChecked(), false);
  assert.equal(await question().count(), 0);

  // the project's setting changes the answer the daemon keeps
  // the box shows what the daemon answered, once it has
  await toggle.click();
  await row.getByRole("checkbox", { name: /Let its hooks, filters and signing run/, checked: true }).waitFor();
  assert.equal(recordOf(hostile)?.git_trusted, true);
  await row.getByText("hook pre-commit").waitFor();
  await screenshot(page, "trust-setting.png");
});
