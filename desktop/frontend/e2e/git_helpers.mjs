// What the git and search browser tests share: real repositories made with
// the git program, a project added through the window as a person adds it,
// and a page on the Git screen of one.
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { signedIn } from "./harness.mjs";

// Runs git in `dir` and returns what it printed.
export function git(dir, ...args) {
  return execFileSync("git", args, { cwd: dir, encoding: "utf8", env: { ...process.env, GIT_CONFIG_NOSYSTEM: "1" } });
}

export function write(dir, path, text) {
  mkdirSync(dirname(join(dir, path)), { recursive: true });
  writeFileSync(join(dir, path), text);
}

// A repository on branch main with one commit of `files` (path -> text).
export function makeRepo(dir, files) {
  mkdirSync(dir, { recursive: true });
  git(dir, "init", "-q", "-b", "main");
  git(dir, "config", "user.name", "Tester");
  git(dir, "config", "user.email", "tester@example.com");
  for (const [path, text] of Object.entries(files)) write(dir, path, text);
  git(dir, "add", "-A");
  git(dir, "commit", "-q", "-m", "First commit");
}

// Adds the folder on the Projects screen; the daemon names it after the folder.
export async function addProject(page, folder, name) {
  await page.getByRole("button", { name: "Add project" }).click();
  await page.getByLabel("Folder path").fill(folder);
  await page.getByRole("button", { name: "Add", exact: true }).click();
  await page
    .getByRole("complementary")
    .getByRole("list", { name: "Projects", exact: true })
    .getByRole("button", { name })
    .and(page.locator('[aria-current="true"]'))
    .waitFor();
}

export async function showScreen(page, title) {
  await page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name: title, exact: true }).click();
  await page.getByRole("main", { name: title }).waitFor();
}

// A page of the window, signed in, on the Git screen of the folder added as
// a project `name`; what the page throws goes into `errors`.
export async function gitScreenOf(win, folder, name, errors = []) {
  const page = await win.browser.newPage({ viewport: { width: 1360, height: 900 } });
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${win.url}/`);
  await signedIn(page);
  await addProject(page, folder, name);
  await showScreen(page, "Git");
  return page;
}
