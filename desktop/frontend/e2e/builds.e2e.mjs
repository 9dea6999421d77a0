// The Builds screen end to end: the page on the bridge host, the real
// daemon, a real project folder built with make and the C compiler. A build
// that fails with a compiler error shows its lines and the diagnostic, which
// opens at its line; a long build is stopped; the builds are found again
// after a reload; the run error log is read.
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { assertAccessible, screenshot, signedIn } from "./harness.mjs";
import { addProject, openScreen, openWindow, selectProject, writeProject } from "./builds_helpers.mjs";

let win, page, pageErrors;

before(async () => {
  ({ win, page, pageErrors } = await openWindow());
  const dir = writeProject(join(win.home, "work", "calc"), {
    Makefile: "calc: calc.c\n\tcc -Wall -o calc calc.c\n",
    "calc.c": '#include <stdio.h>\nint main(void) {\n  int unused = 1;\n  printf("%d\\n", total);\n  return 0;\n}\n',
  });
  await addProject(page, dir);
  await openScreen(page, "Builds");
});

after(async () => {
  await win?.close();
});

const detail = () => page.getByRole("region", { name: "Build" });
const diagnostics = (severity) => page.getByRole("list", { name: "Diagnostics" }).locator(`button.build-sev-${severity}`);

test("a failing build: its lines, its diagnostics, and a diagnostic opened at its line", async () => {
  await page.getByRole("button", { name: "Start build" }).click();
  await detail().locator(".build-badge", { hasText: "failed" }).first().waitFor();
  const output = page.getByRole("log", { name: "Build output" });
  await output.getByText("cc -Wall -o calc calc.c").waitFor();
  // the compiler's error and warning, each with its place
  const error = diagnostics("error").filter({ hasText: "calc.c:4:" });
  await error.waitFor();
  assert.match(await error.innerText(), /error[\s\S]*'total' undeclared/i);
  assert.match(await diagnostics("warning").filter({ hasText: "calc.c:3:" }).innerText(), /warning[\s\S]*unused variable/i);
  assert.match(await detail().locator(".hint").first().innerText(), /1 error, 1 warning/);

  await error.click();
  assert.equal(await error.getAttribute("aria-current"), "true");
  // the output line it came from is marked, and the file opens at the line
  assert.match(await output.locator(".build-out-line.marked").innerText(), /calc\.c:4:\d+: error/);
  const file = page.getByRole("region", { name: "File calc.c" });
  await file.locator(".cm-target-line").waitFor();
  assert.equal((await file.locator(".cm-target-line").innerText()).trim(), 'printf("%d\\n", total);');

  await assertAccessible(page);
  await screenshot(page, "builds.png");
});

test("a long build is stopped", async () => {
  await page.getByLabel("Build command").fill("sleep 30");
  await page.getByRole("button", { name: "Start build" }).click();
  const stop = detail().getByRole("button", { name: "Stop build" });
  await stop.waitFor();
  await stop.click();
  // the daemon takes the stop, and records the stopped build as failed once its task has ended
  await detail()
    .getByRole("status")
    .filter({ hasText: /cancelled/ })
    .waitFor();
  await detail().locator(".build-badge", { hasText: "failed" }).first().waitFor();
  assert.equal(await stop.count(), 0);
});

test("the builds are found again after a reload, with their records", async () => {
  await page.reload();
  await signedIn(page);
  await openScreen(page, "Builds");
  await selectProject(page, "calc");
  const rows = page.getByRole("list", { name: "Builds" }).getByRole("button");
  await rows.nth(1).waitFor();
  assert.equal(await rows.count(), 2);
  // newest first: the stopped one, then the failed one with its lines from the record
  assert.match(await rows.nth(0).innerText(), /failed/i);
  await rows.nth(1).click();
  await diagnostics("error").filter({ hasText: "calc.c:4:" }).waitFor();
});

test("the run error log is read", async () => {
  const log = page.getByRole("region", { name: "Run error log" });
  await log.getByRole("button", { name: "Refresh" }).click();
  await log
    .locator(".hint")
    .first()
    .filter({ hasText: /^(from |no log files)/ })
    .waitFor();
  assert.equal(await log.getByRole("alert").count(), 0);
  assert.deepEqual(pageErrors, []);
});
