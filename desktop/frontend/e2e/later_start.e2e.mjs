// A later start as a person meets it, in Chromium with the window's headers
// against the real daemon: the window was left on a conversation and closed
// (its daemon ended with it); opened again, it lands on that conversation
// with the cursor in the composer, and the screen's code and the
// conversation's first page, both read while it signs in, are drawn without
// a loading line before them.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { chatControls, rememberedConversation, until } from "./chat_helpers.mjs";
import { screenshot, startWindow } from "./harness.mjs";
import { standInWindow, startMessagesApi } from "./messages_api.mjs";

const ANSWER =
  "## The plan\n\nShip on **Friday**:\n\n- freeze on Wednesday\n- tag on Thursday\n- ship on Friday\n\n" +
  "```python\ndef ship(day):\n    return day == 'Friday'\n```\n\nThe notes go out with it.";
const QUESTIONS = ["When do we ship?", "And the notes?", "Who signs off?"];

// Set up in the page before its own scripts: every loading line the main
// area shows, in order.
function watchLoadingLines() {
  window.loadingLines = [];
  const look = () => {
    for (const line of document.querySelectorAll("main .status, main .chat-loading")) {
      const text = line.textContent.trim();
      if (text && window.loadingLines[window.loadingLines.length - 1] !== text) window.loadingLines.push(text);
    }
  };
  const watch = new MutationObserver(look);
  const start = () => watch.observe(document.documentElement, { childList: true, subtree: true, characterData: true });
  if (document.documentElement) start();
  else document.addEventListener("readystatechange", start, { once: true });
}

// Set up in the page before its own scripts: at each frame from the page's
// start, where the conversation's box and each of its rows in sight are in
// the window, whether each code block drawn is coloured (the highlighter's
// spans in it), and whether the session bar has its controls; and each
// move of the conversation or of its rows from one painted frame to the
// next, as Chromium reports it (a layout shift).
function watchFrames() {
  window.frames_ = [];
  window.moves_ = [];
  const look = () => {
    const box = document.querySelector(".chat-conversation");
    if (box?.querySelector(".chat-row")) {
      window.frames_.push({
        top: box.getBoundingClientRect().top,
        // the rows in sight (those above or below it are not drawn)
        rows: Object.fromEntries(
          [...box.querySelectorAll(".chat-row")]
            .map((r) => [r.dataset.index, r.getBoundingClientRect()])
            .filter(([, r]) => r.bottom > box.getBoundingClientRect().top && r.top < box.getBoundingClientRect().bottom)
            .map(([index, r]) => [index, Math.round(r.top)]),
        ),
        code: [...box.querySelectorAll("pre.code")].map((p) => p.querySelector("[class^=hljs-]") !== null),
        bar: document.querySelector(".chat-session-bar .chat-session-title") !== null,
      });
    }
    if (window.frames_.length < 40) requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
  new PerformanceObserver((list) => {
    for (const shift of list.getEntries())
      for (const { node, previousRect: a, currentRect: b } of shift.sources) {
        const element = node?.nodeType === Node.ELEMENT_NODE ? node : node?.parentElement;
        if (element?.closest(".chat-conversation"))
          window.moves_.push(`${element.className}: ${a.y} to ${b.y} (${a.height} to ${b.height} high)`);
      }
  }).observe({ type: "layout-shift", buffered: true });
}

// The window's style sheet with selects drawn taller than Chromium draws
// them, as WebKitGTK (the window's engine) draws its own: 39 pixels high.
async function tallControls(page) {
  await page.route(/\/assets\/index-[\w-]+\.css$/, async (route) => {
    const sheet = await route.fetch();
    await route.fulfill({ response: sheet, body: `${await sheet.text()}\nselect { min-height: 39px; }\n` });
  });
}

// The start asks for the screen's code and for the daemon's address at
// once; which answer comes first is up to the machine (a loaded one can run
// the code after signing in, and the screen then says it is loading). Here
// the address is held until the code has been asked for and run, the order
// an idle machine gives, so that what is drawn in that order is what is
// tested. Were the code asked for only after signing in, the address would
// never come and the test would fail.
async function codeBeforeSigningIn(page) {
  const chatCode = page.waitForRequest((r) => /\/assets\/Chat-[\w-]+\.js$/.test(r.url()), { timeout: 20_000 });
  await page.route("**/invoke", async (route) => {
    if (JSON.parse(route.request().postData() ?? "{}").cmd === "start_local_daemon") {
      const url = (await chatCode).url();
      // the page's own module, run once: this import waits for its run
      await page.evaluate((u) => import(u).then(() => undefined), url);
    }
    await route.fallback();
  });
}

let api, win, storageState;
before(async () => {
  api = await startMessagesApi(() => ({ blocks: [{ type: "text", text: ANSWER }] }));
  win = await startWindow(standInWindow(api));
  storageState = await rememberedConversation(win, QUESTIONS);
});
after(async () => {
  await win?.close();
  await api?.close();
});

test("a later start lands on the remembered conversation, drawn without a loading line, and the composer takes what is typed", async () => {
  const context = await win.browser.newContext({ viewport: { width: 1200, height: 800 }, storageState });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.addInitScript(watchLoadingLines);
  await codeBeforeSigningIn(page);
  await page.goto(`${win.url}/`);
  const ui = chatControls(page, "notes");
  await ui.answers().filter({ hasText: "Ship on Friday" }).last().waitFor();
  for (const question of QUESTIONS) await page.getByLabel("Your message").filter({ hasText: question }).waitFor();
  // the cursor is in the composer: what is typed goes there
  await until(() => page.evaluate(() => document.activeElement?.id === "chat-input"), "the composer focused");
  await page.keyboard.type("next question");
  assert.equal(await ui.composer().inputValue(), "next question");
  await page.getByRole("button", { name: "Send the message" }).and(page.locator(":enabled")).waitFor();
  assert.deepEqual(
    (await page.evaluate(() => window.loadingLines)).filter((l) => l !== "Signing in…"),
    [],
    "no loading line between signing in and the conversation",
  );
  assert.deepEqual(errors, []);
  await screenshot(page, "later-start.png");
  await context.close();
});

// Set up in the page before its own scripts: each request the page sends
// the daemon, by kind, and when the start line said the conversation drawn
// (both on the page's clock).
function watchRequests() {
  window.sent_ = [];
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    try {
      window.sent_.push({ kind: JSON.parse(String(data)).payload?.kind, at: performance.now() });
    } catch {
      // not a request of the client's
    }
    return send.call(this, data);
  };
  const info = console.info;
  console.info = (...args) => {
    if (String(args[0]).startsWith("corvanta start:")) window.started_ ??= performance.now();
    return info.apply(console, args);
  };
}

test("a later start asks for what draws the conversation first, and for the sidebar's lists and folders, the providers and the day's cost once it is drawn", async () => {
  const context = await win.browser.newContext({ viewport: { width: 1200, height: 800 }, storageState });
  const page = await context.newPage();
  await page.addInitScript(watchRequests);
  await page.goto(`${win.url}/`);
  const ui = chatControls(page, "notes");
  await ui.answers().filter({ hasText: "Ship on Friday" }).last().waitFor();
  // the lists still come: the project in the sidebar, the day's cost in the status line
  await page.locator("aside ul[aria-label=Projects] button", { hasText: "notes" }).waitFor();
  await until(() => page.evaluate(() => !document.querySelector("#today-cost")?.textContent.includes("…")), "the day's cost");
  const { sent, started } = await page.evaluate(() => ({ sent: window.sent_, started: window.started_ }));
  assert.ok(started !== undefined, "the start line was said");
  const first = (kind) => sent.find((r) => r.kind === kind)?.at;
  for (const kind of ["GetChatHistory", "GetAccountProfile"]) assert.ok(first(kind) < started, `${kind} before the conversation is drawn`);
  for (const kind of ["ListProjects", "ListSessions", "ListChatFolders", "GetProviders", "VaultList", "GetCostSummary"]) {
    assert.ok(first(kind) !== undefined, `${kind} asked`);
    assert.ok(first(kind) > started, `${kind} once the conversation is drawn, not before it`);
  }
  await context.close();
});

for (const [controls, setUp] of [
  ["Chromium's own selects", null],
  ["selects as tall as WebKitGTK draws them", tallControls],
]) {
  test(`a later start draws the conversation where it settles from its first frame, its code coloured, the session bar in its kept place (${controls})`, async () => {
    const context = await win.browser.newContext({ viewport: { width: 1200, height: 800 }, storageState });
    const page = await context.newPage();
    if (setUp) await setUp(page);
    await page.addInitScript(watchFrames);
    await page.goto(`${win.url}/`);
    const ui = chatControls(page, "notes");
    await ui.answers().filter({ hasText: "Ship on Friday" }).last().waitFor();
    await page.getByLabel("Model of the next turn").waitFor();
    await until(() => page.evaluate(() => window.frames_.length >= 40), "forty frames of the conversation");
    const frames = await page.evaluate(() => window.frames_);
    assert.equal(frames[0].bar, false, "the first frame of the conversation draws it alone");
    assert.ok(
      frames.some((f) => f.bar),
      "the bar's controls come after it",
    );
    assert.deepEqual(new Set(frames.map((f) => f.top)).size, 1, `the conversation's top: ${frames.map((f) => f.top).join(", ")}`);
    assert.deepEqual(await page.evaluate(() => window.moves_), [], "the conversation moved between painted frames");
    // every row is drawn where it settles, in each frame that draws it in sight
    const settled = frames[frames.length - 1].rows;
    for (const [n, frame] of frames.entries())
      for (const [row, top] of Object.entries(frame.rows))
        if (row in settled) assert.equal(top, settled[row], `row ${row} in frame ${n}: at ${top}, settled at ${settled[row]}`);
    // the first frame that shows a code block shows it coloured
    const first = frames.find((f) => f.code.length > 0);
    assert.ok(first, "a frame with a code block");
    assert.deepEqual(
      first.code,
      first.code.map(() => true),
      `the first frame's code blocks coloured: ${first.code.join(", ")}`,
    );
    // and the conversation's end is in sight: its last answer's actions
    // above the composer
    const end = await page.evaluate(() => {
      const box = document.querySelector(".chat-conversation");
      return box.scrollHeight - box.scrollTop - box.clientHeight;
    });
    assert.ok(end < 2, `the conversation scrolled ${end} px short of its end`);
    if (!setUp) await screenshot(page, "later-start-bar.png");
    await context.close();
  });
}
