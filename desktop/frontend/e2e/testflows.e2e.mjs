// The Test flows screen end to end: a shell flow in the project's
// .corvanta/flows folder run by the real daemon and watched step by step to
// its end, its lines, a failing step's exit code, then found among the past
// runs with its stored step results.
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { assertAccessible, screenshot, signedIn } from "./harness.mjs";
import { addProject, openScreen, openWindow, writeProject } from "./builds_helpers.mjs";

let win, page, pageErrors;

const FLOW = `name: smoke
description: three shell steps
steps:
  - label: greet
    run: echo hello from the flow && echo careful >&2
  - label: count
    run: for i in 1 2 3; do echo "line $i"; sleep 0.3; done
  - label: break
    run: echo about to fail; exit 3
`;

before(async () => {
  ({ win, page, pageErrors } = await openWindow());
  const dir = writeProject(join(win.home, "work", "checks"), {
    ".corvanta/flows/smoke.yml": FLOW,
    ".corvanta/flows/notes.md": "not a flow\n",
  });
  await addProject(page, dir);
  await openScreen(page, "Test flows");
});

after(async () => {
  await win?.close();
});

const step = (n, label) => page.getByRole("listitem", { name: new RegExp(`^Step ${n}: ${label}, `) });

test("a shell flow run is watched step by step to its end", async () => {
  const flows = page.getByRole("list", { name: "Flow files" });
  await flows.getByRole("listitem").first().waitFor();
  assert.equal(await flows.getByRole("listitem").count(), 1);
  assert.match(await flows.innerText(), /smoke[\s\S]*\.corvanta\/flows\/smoke\.yml/);
  await page.getByRole("button", { name: "Run smoke" }).click();

  const run = page.getByRole("region", { name: "Run of smoke" });
  await run.waitFor();
  // the second step is seen running before it ends
  await step(2, "count").and(page.locator('[aria-label$=", running"]')).waitFor();
  await run.locator(".card-head .badge", { hasText: "failed" }).waitFor();

  assert.match(await step(1, "greet").getAttribute("aria-label"), /passed$/);
  assert.match(await step(2, "count").getAttribute("aria-label"), /passed$/);
  assert.match(await step(3, "break").getAttribute("aria-label"), /failed$/);
  // stdout and stderr come through two pipes, so their lines may arrive in either order
  const greeted = await step(1, "greet").locator("pre").innerText();
  assert.deepEqual(greeted.split("\n").filter(Boolean).sort(), ["careful", "hello from the flow"]);
  assert.match(await step(2, "count").locator("pre").innerText(), /line 1\s+line 2\s+line 3/);
  assert.match(await step(3, "break").innerText(), /exit 3/);
  assert.match(await run.locator(".hint").first().innerText(), /2 of 3 steps passed/);

  await assertAccessible(page);
  await screenshot(page, "testflows.png");
});

test("the run is among the past runs, with its stored step results", async () => {
  const past = page.getByRole("list", { name: "Past runs" }).getByRole("button");
  await past.first().waitFor();
  assert.match(await past.first().innerText(), /failed[\s\S]*smoke[\s\S]*2\/3 steps passed/i);
  await page.reload();
  await signedIn(page);
  await page
    .getByRole("complementary")
    .getByRole("list", { name: "Projects", exact: true })
    .getByRole("button", { name: "checks" })
    .click();
  await openScreen(page, "Test flows");
  await past.first().click();
  await step(3, "break").and(page.locator('[aria-label$=", failed"]')).waitFor();
  assert.match(await step(3, "break").innerText(), /exit 3/);
  assert.match(await step(1, "greet").getAttribute("aria-label"), /passed$/);
  await page.getByRole("region", { name: "Flaky tests" }).getByText("No test has both passed and failed").waitFor();
  assert.deepEqual(pageErrors, []);
});
