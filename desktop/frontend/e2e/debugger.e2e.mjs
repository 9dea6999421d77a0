// The debugger screen end to end: a Python program of the project run under
// debugpy (Debian's python3-debugpy) by the real daemon, a breakpoint set in
// the file view's gutter before the start, the stop at it, the call stack,
// a variable read and one expanded, an evaluation, a step, and the program
// run to its end.
import { mkdtempSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { delimiter, join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { assertAccessible, screenshot } from "./harness.mjs";
import { windowWithProject } from "./work_helpers.mjs";

const PROGRAM = [
  "def total(items):",
  "    acc = 0",
  "    for n in items:",
  "        acc += n",
  "    return acc",
  "",
  'data = {"name": "demo", "values": [4, 5, 6]}',
  'result = total(data["values"])',
  'print("result", result)',
  "",
].join("\n");

// The daemon runs "python3" from its PATH; Debian's, which has debugpy, comes first.
const bin = mkdtempSync(join(tmpdir(), "corvanta-e2e-python-"));
symlinkSync("/usr/bin/python3", join(bin, "python3"));

let win, page, pageErrors;

before(async () => {
  ({ win, page, pageErrors } = await windowWithProject({
    project: "numbers",
    screen: "Debugger",
    env: { PATH: `${bin}${delimiter}${process.env.PATH}` },
    viewport: { width: 1360, height: 900 },
    prepare: (dir) => writeFileSync(join(dir, "app.py"), PROGRAM),
  }));
});

after(async () => {
  await win?.close();
  rmSync(bin, { recursive: true, force: true });
});

const state = () => page.getByRole("status", { name: "Debug state" });
const editorLine = (n) => page.locator(".file-view .cm-line").nth(n - 1);
const variables = () => page.getByRole("list", { name: "Variables of the frame" });

test("a breakpoint is hit in a Python program, its variables read and the program run to its end", async () => {
  // the installed adapter is offered
  await page
    .getByLabel("Adapter")
    .locator("option", { hasText: /^debugpy \(Python\)$/ })
    .waitFor({ state: "attached" });

  await page.getByLabel("File to show").fill("app.py");
  await page.getByRole("button", { name: "Show", exact: true }).click();
  await editorLine(5).click();
  await page.keyboard.press("F9");
  await page.locator(".file-view .cm-activeLineGutter .cm-breakpoint").waitFor();
  await page.getByRole("region", { name: "Breakpoints" }).getByText("app.py:5").waitFor();

  await page.getByLabel("Program", { exact: true }).fill("app.py");
  await page.getByRole("button", { name: "Start", exact: true }).click();
  await state()
    .filter({ hasText: /^paused \(breakpoint\) at app\.py:5$/ })
    .waitFor();
  // the stopped line is marked in the file view
  await page.locator('.file-view .cm-line[aria-current="step"]').filter({ hasText: "return acc" }).waitFor();
  const frames = page.locator(".debug-frames .debug-frame-name");
  await frames.first().filter({ hasText: "total" }).waitFor();
  assert.equal(await frames.nth(1).innerText(), "<module>");

  // the frame's locals, as debugpy reads them
  const acc = variables()
    .locator(".debug-var-row")
    .filter({ has: page.locator(".debug-var-name", { hasText: /^acc$/ }) });
  await acc.waitFor();
  assert.equal(await acc.locator(".debug-var-value").innerText(), "15");
  assert.equal(await acc.locator(".debug-var-type").innerText(), "int");
  // an expandable one: the list of the caller's values
  await page.getByRole("button", { name: "Expand items" }).click();
  const items = variables()
    .locator("li")
    .filter({ has: page.getByRole("button", { name: "Expand items" }) });
  await items.locator(".debug-vars .debug-var-value", { hasText: /^6$/ }).waitFor();

  await page.getByLabel("Expression").fill("acc * 2 + len(items)");
  await page.getByRole("button", { name: "Evaluate" }).click();
  await page.getByRole("list", { name: "Evaluations" }).locator(".debug-eval-result", { hasText: /^33$/ }).waitFor();

  // the caller's frame: its own variables
  await frames.nth(1).click();
  await variables()
    .locator(".debug-var-name", { hasText: /^data$/ })
    .waitFor();

  await assertAccessible(page);
  await screenshot(page, "debugger.png");

  // a step moves the stop out of the function
  await page.getByRole("button", { name: "Step over" }).click();
  // (back in the caller, on the line of the call or the one after it)
  await state()
    .filter({ hasText: /^paused \(step\) at app\.py:[89]$/ })
    .waitFor();
  await frames.first().filter({ hasText: "<module>" }).waitFor();

  await page.getByRole("button", { name: "Continue" }).click();
  await state()
    .filter({ hasText: /^(exited with code 0|ended)$/ })
    .waitFor();
  await page.getByLabel("Program output").filter({ hasText: "result 15" }).waitFor();
  assert.deepEqual(pageErrors, []);
});

test("stopped on entry, then the session is ended with Stop", async () => {
  await page.getByLabel("Stop on entry").check();
  await page.getByRole("button", { name: "Start", exact: true }).click();
  await state()
    .filter({ hasText: /^paused \(entry\) at app\.py:1$/ })
    .waitFor();
  await page.locator('.file-view .cm-line[aria-current="step"]').filter({ hasText: "def total(items):" }).waitFor();
  await page.getByRole("button", { name: "Stop", exact: true }).click();
  await state().filter({ hasText: "stopped: the session was ended" }).waitFor();
  assert.equal(await page.getByRole("button", { name: "Continue" }).isDisabled(), true);
  assert.equal(await page.getByRole("button", { name: "Start", exact: true }).isEnabled(), true);
});
