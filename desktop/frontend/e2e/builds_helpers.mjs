// What the browser tests of the work screens (builds, dev servers, deploy,
// test flows) share: a window signed in to the real daemon, a project added
// on the Projects screen as a person adds one, a screen opened from the
// sidebar, and waits on the test's own conditions.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { signedIn, startWindow } from "./harness.mjs";

// Starts the window; `options` as startWindow's. The daemon keeps its run
// error log under its working folder: a temporary one, not the sources.
export async function openWindow(options = {}) {
  const cwd = mkdtempSync(join(tmpdir(), "corvanta-e2e-cwd-"));
  const back = process.cwd();
  process.chdir(cwd);
  let win;
  try {
    win = await startWindow(options);
  } finally {
    process.chdir(back);
  }
  const close = win.close;
  win.close = async () => {
    await close();
    rmSync(cwd, { recursive: true, force: true });
  };
  const page = await win.browser.newPage({ viewport: { width: 1280, height: 860 } });
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  await page.goto(`${win.url}/`);
  try {
    await signedIn(page);
  } catch (e) {
    const status = await page
      .locator("#connection-status")
      .innerText()
      .catch(() => "(no status)");
    throw new Error(`the window did not sign in (${status}):\n${win.output()}`, { cause: e });
  }
  return { win, page, pageErrors };
}

// Writes the files of a project folder (path relative to it -> text).
export function writeProject(dir, files) {
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(dirname(join(dir, path)), { recursive: true });
    writeFileSync(join(dir, path), text);
  }
  return dir;
}

// Adds the folder on the Projects screen; the sidebar then shows it selected.
export async function addProject(page, dir) {
  const sidebar = page.getByRole("complementary");
  await sidebar.getByRole("button", { name: "Add project" }).click();
  await page.getByLabel("Folder path").fill(dir);
  await page.getByRole("button", { name: "Add", exact: true }).click();
  const name = dir.split("/").filter(Boolean).pop();
  await sidebar
    .getByRole("list", { name: "Projects", exact: true })
    .getByRole("button", { name })
    .and(page.locator('[aria-current="true"]'))
    .waitFor();
  return name;
}

// Selects a project in the sidebar by its name.
export async function selectProject(page, name) {
  const row = page.getByRole("complementary").getByRole("list", { name: "Projects", exact: true }).getByRole("button", { name });
  await row.click();
  await row.and(page.locator('[aria-current="true"]')).waitFor();
}

// Opens a screen of the sidebar's Work group by its title.
export async function openScreen(page, title) {
  await page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name: title, exact: true }).click();
  await page.getByRole("main", { name: title }).waitFor();
}
