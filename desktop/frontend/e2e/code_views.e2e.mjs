// The terminal, the diff and the file view under the window's own content
// policy (the bridge host serves the page with the window's headers): a
// terminal's printf columns line up in a monospace grid, vim shows a file's
// indentation, the side-by-side
// diff draws both sides, the inline diff its removed lines, the file view
// its text, and the page meets no refusal of its policy on the way. What is
// drawn is measured by the probe the real window's tests use as well.
import { readFileSync } from "node:fs";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { screenshot } from "./harness.mjs";
import { makeRepo, showScreen, write } from "./git_helpers.mjs";
import { waitForTerminal, windowWithProject } from "./work_helpers.mjs";

const probe = readFileSync(new URL("../../tests/fixtures/code_views_probe.js", import.meta.url), "utf8");
const measure = (page, what) => page.evaluate(`(${probe})(${JSON.stringify(what)})`);

let win, page, projectDir, pageErrors;

before(async () => {
  ({ win, page, projectDir, pageErrors } = await windowWithProject({
    project: "views",
    screen: "Terminals",
    prepare: (dir) => makeRepo(dir, { "app.py": "def add(a, b):\n    return a + b\n\n\nprint(add(1, 2))\n" }),
    // what the page's policy refused, from the page's first script on
    initScript: () => {
      window.refusedByPolicy = [];
      document.addEventListener("securitypolicyviolation", (e) =>
        window.refusedByPolicy.push(`${e.effectiveDirective}: ${e.blockedURI} ${e.sample}`.trim()),
      );
    },
  }));
});

after(async () => {
  await win?.close();
});

const refused = () => page.evaluate(() => window.refusedByPolicy);

test("the page is served with the window's content policy", async () => {
  const answer = await fetch(`${win.url}/`);
  const policy = answer.headers.get("content-security-policy") ?? "";
  const nonce = /'nonce-([^']+)'/.exec(policy)?.[1];
  assert.ok(nonce, `the page's policy names no style nonce: ${policy}`);
  assert.match(await answer.text(), new RegExp(`<style nonce="${nonce.replace(/[+/=]/g, "\\$&")}">`));
  assert.match(policy, /script-src [^;]*'sha256-/);
});

test("a terminal draws printf's columns in a monospace grid and vim's indentation", async () => {
  const pane = page.locator(".term-pane.focused");
  await page.getByRole("button", { name: "New terminal" }).click();
  await page.getByRole("status", { name: "Terminal 1 state" }).filter({ hasText: "running" }).waitFor();
  await pane.locator(".xterm-helper-textarea").focus();
  await page.keyboard.type("clear; printf 'col:%-8s|%-8s|\\n' i W WWWWWWWW i 'a  b  c' 'd    e' '' x\r");
  await waitForTerminal(pane, /^col:\s*\|x\s*\|\s*$/m);
  const drawn = await measure(page, "terminal");
  await screenshot(page, "code-views-terminal.png");
  assert.deepEqual(drawn.problems, [], JSON.stringify(drawn));
  assert.equal(drawn.rows.length, 4);

  // an editor in the terminal keeps the file's indentation
  await page.keyboard.type("clear; vim -u NONE -N app.py\r");
  await waitForTerminal(pane, /^ {4}return a \+ b\s*$/m);
  const indent = await measure(page, "indent");
  await screenshot(page, "code-views-vim.png");
  await page.keyboard.type(":q!\r");
  await waitForTerminal(pane, /[#$]\s*$/m);
  assert.deepEqual(indent.problems, [], JSON.stringify(indent));
  assert.equal(indent.cells, 4);
  assert.deepEqual(await refused(), []);
  assert.deepEqual(pageErrors, []);
});

test("the diff draws both sides side by side, its removed lines inline, and the file view its text", async () => {
  write(projectDir, "app.py", "def add(a, b):\n    # the sum\n    return b + a\n\n\nprint(add(1, 2))\n");
  await showScreen(page, "Git");
  await page
    .getByRole("complementary", { name: "Changed files" })
    .getByRole("button", { name: /^modified app\.py/ })
    .click();
  const diff = page.getByRole("region", { name: "Diff" });
  await diff.getByRole("textbox", { name: "app.py, after" }).getByText("return b + a").waitFor();
  await diff.getByRole("textbox", { name: "app.py, before" }).getByText("return a + b").waitFor();
  const split = await measure(page, "split");
  await screenshot(page, "code-views-diff-split.png");
  assert.deepEqual(split.problems, [], JSON.stringify(split));

  await diff.getByRole("radio", { name: "Inline" }).click();
  await diff.locator(".cm-deletedChunk").filter({ hasText: "return a + b" }).waitFor();
  const inline = await measure(page, "inline");
  await screenshot(page, "code-views-diff-inline.png");
  assert.deepEqual(inline.problems, [], JSON.stringify(inline));

  await showScreen(page, "Search");
  const box = page.getByRole("searchbox", { name: "Search the workspace" });
  await box.fill("print");
  await box.press("Enter");
  await page
    .getByRole("region", { name: "Results" })
    .getByRole("button", { name: /app\.py:6/ })
    .click();
  await page.getByRole("region", { name: "File app.py" }).locator(".cm-line").filter({ hasText: "print(add(1, 2))" }).waitFor();
  const file = await measure(page, "file");
  await screenshot(page, "code-views-file.png");
  assert.deepEqual(file.problems, [], JSON.stringify(file));
  assert.deepEqual(await refused(), []);
  assert.deepEqual(pageErrors, []);
});
