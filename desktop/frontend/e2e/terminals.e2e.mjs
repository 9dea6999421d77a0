// The terminals screen end to end: real bash shells on the daemon's
// pseudo-terminals, typed into and read from the page as a person would.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { assertAccessible, screenshot, signedIn } from "./harness.mjs";
import { alive, terminalText, until, waitForTerminal, windowWithProject } from "./work_helpers.mjs";

let win, page, pageErrors;

before(async () => {
  ({ win, page, pageErrors } = await windowWithProject({
    project: "shells",
    screen: "Terminals",
    prepare: (dir) => writeFileSync(join(dir, "marker.txt"), "in the project folder\n"),
    // the page's sockets, so that a test can cut the connection as a network would
    initScript: () => {
      window.testSockets = [];
      const Socket = window.WebSocket;
      window.WebSocket = class extends Socket {
        constructor(...args) {
          super(...args);
          window.testSockets.push(this);
        }
      };
    },
  }));
});

after(async () => {
  await win?.close();
});

const pane = () => page.locator(".term-pane.focused");
const tab = (name) => page.getByRole("tab", { name });

// Types into the focused terminal as keystrokes.
async function type(text) {
  await pane().locator(".xterm-helper-textarea").focus();
  await page.keyboard.type(text);
}

test("a command typed in a terminal runs in the project's folder and its output is shown", async () => {
  await page.getByRole("button", { name: "New terminal" }).click();
  await tab("Terminal 1").waitFor();
  await page.getByRole("status", { name: "Terminal 1 state" }).filter({ hasText: "running" }).waitFor();
  // the typed text holds no "answer-42": only the shell's output does
  await type("cat marker.txt; echo answer-$((6*7))\r");
  const shown = await waitForTerminal(pane(), /^answer-42\s*$/m);
  assert.match(shown, /^in the project folder\s*$/m);

  // a paste goes through the terminal's paste handling, as from the clipboard
  // (bash takes it as a bracketed paste, which waits for Enter)
  await pane()
    .locator(".xterm-helper-textarea")
    .evaluate((area) => {
      const data = new DataTransfer();
      data.setData("text/plain", "echo pasted-$((2+3))");
      area.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    });
  await waitForTerminal(pane(), /echo pasted-\$\(\(2\+3\)\)\s*$/m);
  await type("\r");
  await waitForTerminal(pane(), /^pasted-5\s*$/m);

  // the terminal follows the window's size: the shell sees the new columns
  await type("clear; stty size\r");
  const before = Number((await waitForTerminal(pane(), /^\d+ \d+\s*$/m)).match(/^(\d+) (\d+)\s*$/m)[2]);
  await page.setViewportSize({ width: 960, height: 860 });
  await type("clear; echo cols=$(tput cols)\r");
  const after = Number((await waitForTerminal(pane(), /^cols=\d+\s*$/m)).match(/^cols=(\d+)\s*$/m)[1]);
  assert.ok(after < before, `the terminal was ${before} columns wide and is ${after} after the window narrowed`);
  await page.setViewportSize({ width: 1280, height: 860 });

  await assertAccessible(page);
  await screenshot(page, "terminals.png");
});

test("two terminals in tabs; closing a tab ends its shell; an ended shell is shown", async () => {
  await page.getByRole("button", { name: "New terminal" }).click();
  await tab("Terminal 2").and(page.locator('[aria-selected="true"]')).waitFor();
  await page.getByRole("status", { name: "Terminal 2 state" }).filter({ hasText: "running" }).waitFor();
  await type("echo pid=$$\r");
  const pid = Number((await waitForTerminal(pane(), /^pid=\d+\s*$/m)).match(/^pid=(\d+)\s*$/m)[1]);
  assert.ok(alive(pid));

  // the first tab kept its own screen
  await tab("Terminal 1").click();
  assert.match(await terminalText(pane()), /answer-42|cols=/);
  await tab("Terminal 2").click();
  // the keyboard moves along the tabs too
  await tab("Terminal 2").press("ArrowLeft");
  await tab("Terminal 1").and(page.locator('[aria-selected="true"]')).waitFor();
  await tab("Terminal 1").press("ArrowRight");
  await tab("Terminal 2").and(page.locator('[aria-selected="true"]')).waitFor();

  // side by side, both are shown
  await page.getByLabel("Side by side").check();
  await page.getByRole("region", { name: "Terminal 1" }).waitFor();
  await page.getByRole("region", { name: "Terminal 2" }).waitFor();
  await assertAccessible(page);
  await screenshot(page, "terminals-side-by-side.png");
  await page.getByLabel("Side by side").uncheck();

  await page.getByRole("button", { name: "Close Terminal 2" }).click();
  await tab("Terminal 2").waitFor({ state: "detached" });
  await until(() => !alive(pid), `the shell ${pid} of the closed tab to end`);

  // a shell that ends by itself: the terminal says so
  await tab("Terminal 1").and(page.locator('[aria-selected="true"]')).waitFor();
  await type("exit\r");
  await page.getByRole("status", { name: "Terminal 1 state" }).filter({ hasText: "shell ended" }).waitFor();
  await screenshot(page, "terminals-ended.png");
  await page.getByRole("button", { name: "Close Terminal 1" }).click();
  await page.getByRole("button", { name: "Open a terminal" }).waitFor();
  assert.deepEqual(pageErrors, []);
});

test("output printed while the connection is down is shown once it is back, each line once", async () => {
  await page.getByRole("button", { name: "New terminal" }).click();
  // the third terminal of the project: the first two were closed
  await tab("Terminal 3").and(page.locator('[aria-selected="true"]')).waitFor();
  await page.getByRole("status", { name: "Terminal 3 state" }).filter({ hasText: "running" }).waitFor();
  // the terminals' stream has a connection of its own, in their worker: the
  // socket that sends the keystrokes is the one to cut
  const worker = page.workers().find((w) => /\/stream_worker-[^/]*\.js$/.test(w.url()));
  assert.ok(worker, `the terminals' worker is not running: ${page.workers().map((w) => w.url())}`);
  await worker.evaluate(() => {
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (...args) {
      self.testSocket = this;
      return send.apply(this, args);
    };
  });
  await type("clear; for i in $(seq 1 20); do echo tick-$i; sleep 0.05; done; echo done-$((1+1))\r");
  await waitForTerminal(pane(), /^tick-2\s*$/m);
  // the window loses the daemon: both connections go
  await worker.evaluate(() => self.testSocket.close());
  await page.evaluate(() => window.testSockets.at(-1).close());
  await signedIn(page);
  const text = await waitForTerminal(pane(), /^done-2\s*$/m);
  const ticks = text
    .split("\n")
    .map((l) => l.trim())
    .filter((l) => /^tick-\d+$/.test(l));
  assert.deepEqual(
    ticks,
    Array.from({ length: 20 }, (_, i) => `tick-${i + 1}`),
  );
  assert.equal(await page.locator("#connection-status").getAttribute("data-state"), "signed-in");
  await page.getByRole("button", { name: "Close Terminal 3" }).click();
  await tab("Terminal 3").waitFor({ state: "detached" });
});

// The keyboard can always leave a terminal, by the keys its hint names:
// F6 to the screen's controls, Ctrl+Tab and Ctrl+Shift+Tab to the control
// after and before it, Tab back in; Ctrl+K opens Jump to… and what is then
// typed goes to the palette, never to the shell; the shell's own Ctrl+K is
// Ctrl+Shift+K.
test("F6, Ctrl+Tab and Ctrl+K leave a terminal; Ctrl+Shift+K is the shell's Ctrl+K", async () => {
  await page.getByRole("button", { name: "New terminal" }).click();
  await tab("Terminal 4").and(page.locator('[aria-selected="true"]')).waitFor();
  await page.getByRole("status", { name: "Terminal 4 state" }).filter({ hasText: "running" }).waitFor();
  await pane().getByText("F6 or Ctrl+Tab leaves the terminal · Ctrl+K: Jump to… · Ctrl+Shift+K sends the shell its Ctrl+K").waitFor();
  const area = pane().locator(".xterm-helper-textarea");
  const inTerminal = () => page.evaluate(() => document.activeElement?.classList.contains("xterm-helper-textarea") ?? false);
  const focused = () => page.evaluate(() => `${document.activeElement?.tagName} ${document.activeElement?.textContent ?? ""}`.trim());
  await type("clear\r");

  // F6: out, to the screen's controls; Tab goes on from there, Shift+Tab back
  await area.focus();
  await page.keyboard.press("F6");
  await until(async () => !(await inTerminal()), "F6 to leave the terminal");
  assert.ok(await page.evaluate(() => document.getElementById("main")?.contains(document.activeElement)), await focused());
  // Ctrl+Tab: the control after the terminal; Ctrl+Shift+Tab: the one before it (its Close)
  await area.focus();
  await page.keyboard.press("Control+Shift+Tab");
  await until(async () => !(await inTerminal()), "Ctrl+Shift+Tab to leave the terminal");
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Close Terminal 4");
  // and Tab from there, back in
  await page.keyboard.press("Tab");
  await until(inTerminal, "Tab to come back into the terminal");
  await page.keyboard.press("Control+Tab");
  await until(async () => !(await inTerminal()), "Ctrl+Tab to leave the terminal");
  assert.equal(await pane().evaluate((p) => p.contains(document.activeElement)), false);

  // Ctrl+K: Jump to…, and what follows is the palette's, not the shell's
  await area.focus();
  await page.keyboard.press("Control+k");
  const palette = page.getByRole("dialog", { name: "Jump to" });
  await palette.waitFor();
  await page.keyboard.type("Git");
  await palette.getByRole("option").first().waitFor();
  await screenshot(page, "terminals-palette.png");
  await page.keyboard.press("Escape");
  await palette.waitFor({ state: "detached" });
  await until(inTerminal, "the focus back in the terminal after Escape");
  await type("echo typed-$((40+2))\r");
  const shown = await waitForTerminal(pane(), /^typed-42\s*$/m);
  assert.doesNotMatch(shown, /Git|command not found/);

  // Ctrl+Shift+K: the shell's kill to the line's end
  await type("echo kept-one; echo cut");
  await page.keyboard.press("Control+a");
  for (let i = 0; i < "echo kept-one;".length; i++) await page.keyboard.press("ArrowRight");
  await page.keyboard.press("Control+Shift+K");
  await page.keyboard.press("Enter");
  const after = await waitForTerminal(pane(), /^kept-one\s*$/m);
  assert.doesNotMatch(after, /^cut\s*$/m);
  await screenshot(page, "terminals-keys.png");
  await page.getByRole("button", { name: "Close Terminal 4" }).click();
  await tab("Terminal 4").waitFor({ state: "detached" });
  assert.deepEqual(pageErrors, []);
});

test("a shell the daemon cannot start says why", async () => {
  await page.getByLabel("Shell").fill("no-such-shell-here");
  await page.getByRole("button", { name: "New terminal" }).click();
  await page
    .getByRole("status", { name: /state$/ })
    .filter({ hasText: "did not start" })
    .waitFor();
  assert.match(await pane().getByRole("alert").innerText(), /^PTY create failed: /);
  await page.getByRole("button", { name: /^Close Terminal/ }).click();
  await page.getByLabel("Shell").fill("bash");
});
