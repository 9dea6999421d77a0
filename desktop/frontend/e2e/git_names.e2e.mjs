// A file whose name is not UTF-8 on the Git screen, against the real daemon
// and a real repository: shown with U+FFFD where the byte is, its diff
// shown, and staged and unstaged by the click, as plain git then says.
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { assertAccessible, screenshot, startWindow } from "./harness.mjs";
import { git, gitScreenOf, makeRepo } from "./git_helpers.mjs";

let win, page, repo;
const pageErrors = [];
// "latin" and the byte 0xE9 (é in ISO 8859-1), which starts no UTF-8 sequence
const latin = Buffer.concat([Buffer.from("latin"), Buffer.from([0xe9]), Buffer.from(".txt")]);
const shown = "latin\uFFFD.txt";

// plain git's status of the file, its two letters ("XY"), from -z output
function statusOfLatin() {
  const z = execFileSync("git", ["status", "--porcelain=v2", "-z"], { cwd: repo, env: { ...process.env, GIT_CONFIG_NOSYSTEM: "1" } });
  for (const record of z.toString("latin1").split("\0"))
    if (record.startsWith("1 ") && record.endsWith(latin.toString("latin1"))) return record.slice(2, 4);
  return null;
}

before(async () => {
  win = await startWindow();
  repo = join(win.home, "work", "names");
  makeRepo(repo, { "plain.txt": "plain\n" });
  writeFileSync(Buffer.concat([Buffer.from(repo + "/"), latin]), "one\n");
  git(repo, "add", "-A");
  git(repo, "commit", "-q", "-m", "A name that is not UTF-8");
  writeFileSync(Buffer.concat([Buffer.from(repo + "/"), latin]), "one\ntwo\n");
  page = await gitScreenOf(win, repo, "names", pageErrors);
});

after(async () => {
  await win?.close();
});

const files = () => page.getByRole("complementary", { name: "Changed files" });
const area = (name) => files().getByRole("region", { name: new RegExp(`^${name}`) });
const diff = () => page.getByRole("region", { name: "Diff" });

test("a name that is not UTF-8 is shown readably, its diff is git's, and it is staged and unstaged", async () => {
  assert.equal(statusOfLatin(), ".M");
  const row = area("Not staged").getByRole("button", { name: new RegExp(`^modified ${shown}`) });
  await row.click();
  await diff().getByText("two").first().waitFor();
  await diff().locator(".git-path").getByText(shown, { exact: true }).waitFor();
  await assertAccessible(page);
  await screenshot(page, "git-names.png");

  await area("Not staged")
    .getByRole("button", { name: `Stage ${shown}` })
    .click();
  await area("Staged")
    .getByRole("button", { name: new RegExp(`^modified ${shown}`) })
    .waitFor();
  assert.equal(statusOfLatin(), "M.");

  await area("Staged")
    .getByRole("button", { name: `Unstage ${shown}` })
    .click();
  await area("Not staged")
    .getByRole("button", { name: new RegExp(`^modified ${shown}`) })
    .waitFor();
  assert.equal(statusOfLatin(), ".M");
  assert.deepEqual(pageErrors, []);
});
