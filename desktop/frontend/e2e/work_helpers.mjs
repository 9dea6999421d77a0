// What the terminal, plan and debugger browser tests share: the page signed
// in, a project added through the sidebar as a person adds one, a screen of
// the sidebar opened, a terminal's visible text, and waits on conditions of
// the test's own side.
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { signedIn, startWindow, WAIT_MS } from "./harness.mjs";
export { signedIn, until } from "./harness.mjs";

// Adds the folder as a project from the sidebar and leaves it selected.
export async function addProject(page, dir, name) {
  const sidebar = page.getByRole("complementary");
  await sidebar.getByRole("button", { name: "Add project" }).click();
  await page.getByLabel("Folder path").fill(dir);
  await page.getByRole("button", { name: "Add", exact: true }).click();
  await sidebar
    .getByRole("list", { name: "Projects", exact: true })
    .getByRole("button", { name })
    .and(page.locator('[aria-current="true"]'))
    .waitFor();
}

// Opens a screen of the sidebar's work group by its title.
export async function openScreen(page, title) {
  await page.getByRole("complementary").getByRole("button", { name: title, exact: true }).click();
}

// The rows a terminal shows, as text (xterm draws them as DOM rows).
export async function terminalText(pane) {
  const text = await pane.locator(".xterm-rows").innerText();
  return text.replace(/\u00a0/g, " ");
}

// Waits until the terminal shows text matching `pattern`; the text then.
export async function waitForTerminal(pane, pattern, ms = WAIT_MS) {
  const end = Date.now() + ms;
  let text = "";
  while (Date.now() < end) {
    text = await terminalText(pane);
    if (pattern.test(text)) return text;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`the terminal never showed ${pattern}; it shows:\n${text}`);
}

export function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

export function git(cwd, ...args) {
  return execFileSync("git", ["-c", "user.name=e2e", "-c", "user.email=e2e@example.com", ...args], { cwd }).toString();
}

// The window with the folder work/<project> of its HOME added as a project
// (`prepare` fills the folder first) and the screen opened; the page's
// errors are collected. `initScript` runs in the page before its own.
export async function windowWithProject({ project, screen, env = {}, viewport = { width: 1280, height: 860 }, prepare, initScript }) {
  const win = await startWindow({ env });
  const projectDir = join(win.home, "work", project);
  mkdirSync(projectDir, { recursive: true });
  prepare?.(projectDir);
  const page = await win.browser.newPage({ viewport });
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  if (initScript) await page.addInitScript(initScript);
  await page.goto(`${win.url}/`);
  await signedIn(page);
  await addProject(page, projectDir, project);
  await openScreen(page, screen);
  return { win, page, projectDir, pageErrors };
}
