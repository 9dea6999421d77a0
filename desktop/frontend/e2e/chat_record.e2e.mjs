// The chat as a record of the work, end to end (the page in Chromium on
// the bridge host, the real daemon on the Anthropic API provider, the
// Messages API stand-in as the model): New session puts the cursor in the
// composer and one message leaves one session; a turn cut off by kill -9 of
// the daemon is shown as cut off, with what it did and Retry, once the window has signed in
// to the daemon started again; Stop gives the composer back when the daemon
// runs no turn; a refused key is one error in plain words with its detail
// folded and a way to Settings; and tool calls, approvals, checkpoints and a
// restore read the same after a reload, in words rather than ids.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { listenerPid, openCheckpoints, startChat, stopChat, until } from "./chat_helpers.mjs";
import { assertAccessible, screenshot } from "./harness.mjs";
import { lastToolResult, lastUserText } from "./messages_api.mjs";

let slowAnswers = 0;

function model(body) {
  const said = lastUserText(body);
  const result = lastToolResult(body);
  if (said.includes("slowly")) {
    // the first turn reads the notes, then takes long (the daemon is killed meanwhile); a retry is quick
    slowAnswers += 1;
    if (slowAnswers === 1) return { blocks: [{ type: "tool_use", id: "toolu_r1", name: "read_file", input: { file_path: "NOTES.md" } }] };
    if (slowAnswers === 2) return { hold: true };
    return { blocks: [{ type: "text", text: "A quick answer." }] };
  }
  if (said.includes("rewrite the notes")) {
    if (result.includes("denied")) return { blocks: [{ type: "text", text: "Left the notes alone." }] };
    if (result !== "") return { blocks: [{ type: "text", text: "Rewrote NOTES.md." }] };
    return {
      blocks: [
        { type: "text", text: "Writing the notes." },
        {
          type: "tool_use",
          id: `toolu_w${body.messages.length}`,
          name: "write_file",
          input: { file_path: "NOTES.md", content: "ship on Monday\n" },
        },
      ],
    };
  }
  if (said.includes("run the tests")) {
    if (result !== "") return { blocks: [{ type: "text", text: "The tests could not run from here." }] };
    return { blocks: [{ type: "tool_use", id: "toolu_b1", name: "bash", input: { command: "make test" } }] };
  }
  if (said.includes("refuse")) return { status: 401, error: { type: "authentication_error", message: "invalid x-api-key" } };
  return { blocks: [{ type: "text", text: "Noted." }] };
}

let api, win, page, projectDir, pageErrors, signedIn, project, sessionRows, composer, answers, idle, send, newSessionIn;
before(async () => {
  ({ api, win, page, projectDir, pageErrors, signedIn, project, sessionRows, composer, answers, idle, send, newSessionIn } =
    await startChat(model, { name: "notes", viewport: { width: 1200, height: 800 } }));
});
after(() => stopChat({ win, api }));

const conversationText = () => page.locator(".chat-conversation").innerText();

// The daemon's own answer to a request, over a socket of the test's own.
async function ask(kind, data) {
  return page.evaluate(
    async ([kind, data]) => {
      const where = await window.__corvanta.invoke("start_local_daemon", {});
      const ws = new WebSocket(where.address);
      const frames = [];
      await new Promise((resolve, reject) => {
        ws.onopen = resolve;
        ws.onerror = reject;
      });
      const reply = (id) =>
        new Promise((resolve) => {
          const look = () => {
            const f = frames.find((m) => m.id === id);
            if (f) resolve(f.payload);
            else setTimeout(look, 10);
          };
          look();
        });
      ws.onmessage = (m) => frames.push(JSON.parse(m.data));
      ws.send(JSON.stringify({ id: "a", payload: { type: "Request", kind: "Authenticate", data: { token: where.token } } }));
      await reply("a");
      ws.send(JSON.stringify({ id: "b", payload: { type: "Request", kind, data } }));
      const answer = await reply("b");
      ws.close();
      return answer;
    },
    [kind, data],
  );
}

// What the conversation shows, row by row (the list is virtual: it is
// scrolled through from its top): the tool cards with their outcome, the
// approvals with their decision, the notices, the messages.
async function record() {
  return page.evaluate(async () => {
    const el = document.querySelector(".chat-conversation");
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const describe = (r) => {
      if (!r) return null;
      if (r.classList.contains("tool-card"))
        return `tool ${r.querySelector(".chat-card-name")?.textContent} ${r.querySelector(".chat-card-state")?.textContent}`;
      if (r.classList.contains("chat-approval-card")) return `approval ${r.querySelector(".chat-approval-result")?.textContent ?? "open"}`;
      if (r.classList.contains("chat-notice-entry")) return `notice ${r.querySelector("span")?.textContent}`;
      if (r.classList.contains("chat-answer-row")) return `answer ${r.textContent.slice(0, 30)}`;
      if (r.classList.contains("chat-user-row")) return `user ${r.querySelector(".chat-plain")?.textContent}`;
      if (r.classList.contains("chat-error-entry")) return `error ${r.querySelector(".chat-error-kind")?.textContent}`;
      return null;
    };
    const rows = new Map();
    el.scrollTop = 0;
    await frame();
    for (;;) {
      for (const row of el.querySelectorAll(".chat-row")) rows.set(Number(row.dataset.index), describe(row.querySelector(".chat-entry")));
      if (el.scrollTop + el.clientHeight >= el.scrollHeight - 2) break;
      const before = el.scrollTop;
      el.scrollTop += el.clientHeight / 2;
      await frame();
      // the end: the list keeps its last rows a few pixels short of the
      // bottom while it measures them, and a step no longer moves it
      if (el.scrollTop <= before) {
        for (const row of el.querySelectorAll(".chat-row")) rows.set(Number(row.dataset.index), describe(row.querySelector(".chat-entry")));
        break;
      }
    }
    return [...rows.entries()]
      .sort((a, b) => a[0] - b[0])
      .map((e) => e[1])
      .filter(Boolean);
  });
}

const IDS = [/apr-/, /cp-/, /\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b/i];
async function assertNoIds() {
  const shown = await page.getByRole("main").innerText();
  for (const id of IDS) assert.doesNotMatch(shown, id);
}

test("New session puts the cursor in the composer, and its first message leaves one session", async () => {
  await newSessionIn(projectDir);
  await page.waitForFunction(() => document.activeElement?.id === "chat-input", null, { timeout: 5000 });
  // typed at once, with no click: the words land in the composer
  await page.keyboard.type("Hello there");
  assert.equal(await composer().inputValue(), "Hello there");
  await page.keyboard.press("Enter");
  await answers().filter({ hasText: "Noted." }).waitFor();
  await idle();
  const listed = await ask("ListProjects", {});
  const id = listed.data.projects.find((p) => p.path === projectDir)?.id;
  assert.ok(id, JSON.stringify(listed));
  const sessions = await ask("ListSessions", { project_id: id });
  assert.equal(sessions.data.sessions.length, 1, JSON.stringify(sessions));
  assert.equal(await sessionRows().count(), 1);
});

test("a turn cut off by kill -9 of the daemon is shown as cut off within 10 s, with Retry, and the composer works", async () => {
  await send("Tell me slowly");
  await page.getByRole("button", { name: "Stop the answer" }).waitFor();
  // the model has the turn, past its first call
  await until(() => slowAnswers === 2);
  await page.locator("details.tool-card").filter({ hasText: "Read file" }).waitFor();
  // the reply's save with the finished call is written beside the turn; a
  // kill before it lands loses the call, as a crash loses what came since
  // the last save: the kill waits for it
  const projectId = (await ask("ListProjects", {})).data.projects.find((p) => p.path === projectDir)?.id;
  const sessionId = (await ask("ListSessions", { project_id: projectId })).data.sessions[0]?.id;
  await until(async () => {
    const history = await ask("GetChatHistory", { session_id: sessionId });
    return (history.data?.messages ?? []).some((m) => (m.tool_calls ?? []).some((c) => c.name === "read_file" && c.status === "completed"));
  }, "the reply saved with its finished read_file");
  const pid = listenerPid(win.daemonPort);
  assert.ok(pid > 0, `no daemon listens on ${win.daemonPort}`);
  process.kill(pid, "SIGKILL");
  const killed = Date.now();
  const cut = page.locator(".chat-error-entry").filter({ hasText: "The reply was cut off when the daemon stopped" });
  await cut.waitFor({ timeout: 10000 }).catch(async (e) => {
    await screenshot(page, "chat-cut-off-failed.png");
    throw new Error(
      `${e.message}\nstatus: ${await page.locator("#connection-status").textContent()}\n${(await conversationText()).slice(-400)}`,
    );
  });
  await idle(Math.max(1, 10000 - (Date.now() - killed)));
  assert.ok(Date.now() - killed < 10000);
  // what the turn did before the cut is kept
  await page.locator("details.tool-card").filter({ hasText: "Read file" }).filter({ hasText: "done" }).waitFor();
  await composer().fill("still here");
  assert.equal(await composer().inputValue(), "still here");
  await composer().fill("");
  await assertAccessible(page);
  await screenshot(page, "chat-cut-off.png");
  await cut.getByRole("button", { name: "Retry" }).click();
  await answers().filter({ hasText: "A quick answer." }).waitFor();
  await idle();
  assert.deepEqual(pageErrors, []);
});

test("a refused key is one error in plain words, its detail folded, with a way to Settings", async () => {
  await send("Now refuse me");
  const error = page.locator(".chat-error-entry").last();
  await error.filter({ hasText: /key/i }).waitFor();
  await idle();
  // one box, whatever the daemon sent about it
  await page.waitForTimeout(300);
  const boxes = await page.locator(".chat-conversation .chat-error-entry").count();
  const shown = await conversationText();
  assert.equal((shown.match(/401/g) ?? []).length, 0, shown);
  assert.equal(boxes, 1, shown);
  assert.doesNotMatch(shown, /\{"type"|authentication_error/);
  // the provider's own words are there, folded
  const detail = error.locator("details");
  assert.match(await detail.textContent(), /invalid x-api-key/);
  assert.equal(await detail.getAttribute("open"), null);
  await assertAccessible(page);
  await screenshot(page, "chat-refused-key.png");
  await page.setViewportSize({ width: 900, height: 600 });
  await screenshot(page, "chat-refused-key-900.png");
  await page.setViewportSize({ width: 1200, height: 800 });
  await error.getByRole("button", { name: /Settings/ }).click();
  assert.equal(await page.getByRole("main").getAttribute("aria-label"), "Settings");
  await sessionRows().first().click();
  await composer().waitFor();
});

let liveRecord;
test("tool calls, approvals, a checkpoint restore and a failed command read the same after a reload, in words", async () => {
  // the default mode asks before edits: denied first, then approved
  await send("Please rewrite the notes");
  const pending = page.locator("section.chat-approval-card.pending");
  await pending.waitFor();
  await pending.getByRole("button", { name: "Deny: write NOTES.md" }).click();
  await answers().filter({ hasText: "Left the notes alone." }).waitFor();
  await idle();
  await send("Please rewrite the notes again");
  await pending.waitFor();
  await pending.getByRole("button", { name: "Approve: write NOTES.md" }).click();
  await answers().filter({ hasText: "Rewrote NOTES.md." }).waitFor();
  await idle();
  assert.equal(readFileSync(join(projectDir, "NOTES.md"), "utf8"), "ship on Monday\n");
  // the decision says what was decided, not the action's id
  await page.locator("section.chat-approval-card.denied").filter({ hasText: "Denied, so not run: write NOTES.md" }).waitFor();

  // restore asks first, saying what it puts back; Escape leaves it
  const notice = page
    .locator(".chat-notice-entry")
    .filter({ hasText: "NOTES.md" })
    .filter({ has: page.getByRole("button", { name: "Restore" }) });
  await notice.getByRole("button", { name: "Restore" }).click();
  const confirm = page.getByRole("alertdialog", { name: /Restore/ });
  await confirm.filter({ hasText: "NOTES.md" }).waitFor();
  await assertAccessible(page);
  await screenshot(page, "chat-restore-confirm.png");
  await page.keyboard.press("Escape");
  await confirm.waitFor({ state: "detached" });
  assert.equal(readFileSync(join(projectDir, "NOTES.md"), "utf8"), "ship on Monday\n");
  await notice.getByRole("button", { name: "Restore" }).click();
  await confirm.getByRole("button", { name: "Restore" }).click();
  await until(() => readFileSync(join(projectDir, "NOTES.md"), "utf8") === "ship on Friday\n");
  // one notice for the restore, naming what it put back
  await page
    .locator(".chat-notice-entry")
    .filter({ hasText: /^Restored NOTES\.md/ })
    .waitFor();
  assert.equal(await page.getByText(/reverted|Restored checkpoint/).count(), 0);
  // the session's list of checkpoints closes on Escape and on a click outside it
  const list = page.getByRole("dialog", { name: "Checkpoints" });
  await openCheckpoints(page);
  await list.waitFor();
  await page.keyboard.press("Escape");
  await list.waitFor({ state: "detached" });
  await openCheckpoints(page);
  await list.getByRole("listitem").first().waitFor();
  await page
    .getByRole("main")
    .locator(".chat-conversation")
    .click({ position: { x: 5, y: 5 } });
  await list.waitFor({ state: "detached" });

  await send("Please run the tests");
  await answers().filter({ hasText: "The tests could not run from here." }).waitFor();
  await idle();
  // the refusal is the tool's outcome, not the answer
  assert.equal(await answers().filter({ hasText: "BLOCKED" }).count(), 0);
  await page.locator("details.tool-card.failed").filter({ hasText: "Run command" }).waitFor();
  await assertNoIds();

  liveRecord = (await record()).filter((r) => !r.startsWith("user") && !r.startsWith("answer"));
  assert.ok(liveRecord.filter((r) => r.startsWith("tool Write file")).length === 2, liveRecord.join("\n"));
  await screenshot(page, "chat-record-live.png");

  await page.reload();
  await signedIn();
  await project().click();
  await sessionRows().first().click();
  await answers().filter({ hasText: "The tests could not run from here." }).waitFor();
  const reloaded = (await record()).filter((r) => !r.startsWith("user") && !r.startsWith("answer"));
  assert.deepEqual(reloaded, liveRecord);
  // each in its place: the denied call between its question and its answer
  const all = await record();
  const denied = all.findIndex((r) => r.startsWith("approval") && /Denied/.test(r));
  assert.ok(all[denied - 1]?.startsWith("tool Write file") && all[denied + 1].startsWith("answer Left the notes alone"), all.join("\n"));
  await assertNoIds();
  await assertAccessible(page);
  await screenshot(page, "chat-record-reloaded.png");
  await page.setViewportSize({ width: 900, height: 600 });
  await screenshot(page, "chat-record-reloaded-900.png");
  await page.setViewportSize({ width: 1200, height: 800 });
});

test("Stop gives the composer back when the daemon no longer runs the turn", async () => {
  // the end of the next turn never reaches the page: it goes on showing the turn as running
  let drop = false;
  await page.routeWebSocket(/^ws:\/\/127\.0\.0\.1:/, (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((m) => server.send(m));
    server.onMessage((m) => {
      if (drop && typeof m === "string" && m.includes('"kind":"ChatMessageComplete"')) return;
      ws.send(m);
    });
  });
  await page.reload();
  await signedIn();
  await project().click();
  await sessionRows().first().click();
  await composer().waitFor();
  drop = true;
  await send("Just note this");
  await answers().filter({ hasText: "Noted." }).last().waitFor();
  const stop = page.getByRole("button", { name: "Stop the answer" });
  await stop.waitFor();
  await stop.click();
  await idle(5000);
  drop = false;
  assert.deepEqual(pageErrors, []);
});
