// The plans screen end to end against the real daemon: a plan written,
// edited, saved as its next version, found again after a reload and
// deleted, each change checked in the project's folder; and a new project
// cloned from a blueprint (a real git repository on this machine) with its
// progress, and a clone that fails with git's words.
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { assertAccessible, screenshot } from "./harness.mjs";
import { git, openScreen, signedIn, windowWithProject } from "./work_helpers.mjs";

let win, page, projectDir, pageErrors;

before(async () => {
  ({ win, page, projectDir, pageErrors } = await windowWithProject({
    project: "planned",
    screen: "Plans",
    viewport: { width: 1280, height: 900 },
  }));
});

after(async () => {
  await win?.close();
});

// Every file below the folder whose text holds `needle`.
function filesHolding(dir, needle) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { recursive: true })
    .map((p) => join(dir, String(p)))
    .filter((p) => {
      try {
        return readFileSync(p, "utf8").includes(needle);
      } catch {
        return false;
      }
    });
}

const plansDir = () => join(projectDir, ".corvanta", "plans");
const card = () => page.locator(".plan-card");
const version = (n) => page.getByRole("group", { name: "Versions" }).getByRole("button", { name: `v${n}`, exact: true });

test("a plan is written, edited, saved as a new version, kept across a reload, and deleted", async () => {
  await page.getByText("No plan yet in this project.").waitFor();
  await page.getByRole("button", { name: "New plan" }).click();
  await page.getByLabel("Name", { exact: true }).fill("Add login");
  await page.getByLabel("Type").selectOption("bugfix");
  await page.getByLabel("Plan (markdown)").fill("# Login\n\n- a form\n- a session cookie");
  await page.getByRole("button", { name: "Create plan" }).click();
  await card().getByRole("heading", { name: "Login", level: 1 }).waitFor();
  assert.match(await card().locator(".hint").first().innerText(), /^bugfix · Draft · updated .* · add-login$/);
  await version(1).and(page.locator('[aria-pressed="true"]')).waitFor();
  assert.equal(filesHolding(join(plansDir(), "Bugfixes", "add-login"), "a session cookie").length, 1);

  // edited in place: same id, new text and status, in the folder too
  await card().getByRole("button", { name: "Edit" }).click();
  await page.getByLabel("Status").selectOption("in_progress");
  await page.getByLabel("Plan (markdown)").fill("# Login\n\n- a form\n- a **remember me** box");
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await card().getByRole("status").filter({ hasText: "Plan add-login updated" }).waitFor();
  assert.equal(await card().locator("strong").innerText(), "remember me");
  assert.match(await card().locator(".hint").first().innerText(), /^bugfix · In progress · /);
  assert.equal(filesHolding(join(plansDir(), "Bugfixes", "add-login"), "remember me").length, 1);

  // the next version: a new plan of the same name beside the first
  await card().getByRole("button", { name: "Edit" }).click();
  await page.getByLabel("Plan (markdown)").fill("# Login, second take\n\nSign in with a passkey.");
  await page.getByRole("button", { name: "Save as new version" }).click();
  await card().getByRole("heading", { name: "Login, second take" }).waitFor();
  await version(2).and(page.locator('[aria-pressed="true"]')).waitFor();
  const v2 = (await card().locator(".hint code").innerText()).trim();
  assert.match(v2, /^\d{4}-\d{2}-\d{2}-add-login-v2$/);
  assert.equal(await page.locator(".plan-row").count(), 1);
  assert.match(await page.locator(".plan-row").innerText(), /2 versions/);
  await version(1).click();
  await card().locator("strong").filter({ hasText: "remember me" }).waitFor();

  await assertAccessible(page);
  await screenshot(page, "plans.png");

  // what the daemon keeps is what a reload shows
  await page.reload();
  await signedIn(page);
  await page
    .getByRole("complementary")
    .getByRole("list", { name: "Projects", exact: true })
    .getByRole("button", { name: "planned" })
    .click();
  await openScreen(page, "Plans");
  await page.locator(".plan-row").filter({ hasText: "2 versions" }).click();
  await version(2).click();
  await card().getByRole("heading", { name: "Login, second take" }).waitFor();

  // deleted: the version goes to the project's trash, the first one stays
  await card().getByRole("button", { name: "Delete" }).click();
  await page.getByRole("alertdialog").getByRole("button", { name: "Delete the plan" }).click();
  await page.locator(".plan-row").filter({ hasText: "v1" }).waitFor();
  assert.equal(await version(2).count(), 0);
  const trash = readdirSync(join(projectDir, ".corvanta", "trash", "plans"));
  assert.equal(trash.length, 1);
  assert.ok(trash[0].startsWith(`${v2}_`), trash[0]);
  assert.deepEqual(pageErrors, []);
});

test("a new plan whose name has no letter is refused with the daemon's words", async () => {
  await page.getByRole("button", { name: "New plan" }).click();
  await page.getByLabel("Name", { exact: true }).fill("!!!");
  await page.getByRole("button", { name: "Create plan" }).click();
  await page.getByRole("alert").filter({ hasText: "Plan name must contain a letter or digit" }).waitFor();
  await page.getByRole("button", { name: "Cancel" }).click();
});

test("a blueprint is cloned into a new project with its progress; a clone that fails says why", async () => {
  const template = join(win.home, "templates", "site");
  mkdirSync(template, { recursive: true });
  writeFileSync(join(template, "index.html"), "<h1>site</h1>\n");
  git(template, "init", "-q");
  git(template, "add", ".");
  git(template, "commit", "-qm", "template");
  const destination = join(win.home, "work", "clones");

  await page.getByLabel("Repository").fill(template);
  await page.getByLabel("Destination folder").fill(destination);
  await page.getByLabel("Project name").fill("site");
  await page.getByRole("button", { name: "Clone blueprint" }).click();
  const clone = page.getByRole("listitem", { name: "Clone site" });
  await clone.getByRole("status").filter({ hasText: "Project created successfully!" }).waitFor();
  assert.equal(await clone.getByRole("progressbar").getAttribute("value"), "100");
  // the project has the template's files and a history of its own, still empty
  assert.equal(readFileSync(join(destination, "site", "index.html"), "utf8"), "<h1>site</h1>\n");
  assert.throws(() => execFileSync("git", ["log"], { cwd: join(destination, "site"), stdio: "pipe" }));
  await clone.getByRole("button", { name: "Open site" }).click();
  await page.getByRole("heading", { name: "Plans of site" }).waitFor();

  await page.getByLabel("Repository").fill(join(win.home, "templates", "missing"));
  await page.getByLabel("Project name").fill("broken");
  await page.getByRole("button", { name: "Clone blueprint" }).click();
  const failed = page.getByRole("listitem", { name: "Clone broken" });
  await failed
    .getByRole("status")
    .filter({ hasText: /^git clone failed: / })
    .waitFor();

  // the daemon's refusal of a name already taken in the folder
  await page.getByLabel("Project name").fill("site");
  await page.getByRole("button", { name: "Clone blueprint" }).click();
  await page
    .getByRole("alert")
    .filter({ hasText: /^Clone refused: Directory already exists: / })
    .waitFor();

  await assertAccessible(page);
  await screenshot(page, "plans-blueprints.png");
});
