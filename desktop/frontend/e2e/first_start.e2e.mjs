// A first start as a new user meets it, in Chromium against the real daemon:
// the Claude CLI is the active provider and is not installed, while an
// Anthropic provider with its key is set up beside it. Settings says set-up
// is not done and marks the active provider; the first message fails naming
// the missing CLI; the provider and model picked in the session bar are what
// the next turn runs on (the Messages API stand-in gets it, with that
// provider's key); a task the turn hands to an agent is named on its card
// and shows on the Tasks, Agents and Mission control screens with its run's
// result.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { delimiter, join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { chatControls, until } from "./chat_helpers.mjs";
import { assertAccessible, screenshot, startWindow } from "./harness.mjs";
import { openScreen } from "./account_helpers.mjs";
import { listenerPid } from "./chat_helpers.mjs";
import { lastToolResult, lastUserText, startMessagesApi } from "./messages_api.mjs";

const TITLE = "Write the release notes";
const DESCRIPTION = "Notes for 0.3.4, from NOTES.md";

// The orchestrator hands the work over: task_create, then spawn_agent on
// the id it answered; the agent (another system prompt) says it is done.
function model(body) {
  const system = typeof body.system === "string" ? body.system : JSON.stringify(body.system ?? "");
  if (!system.includes("You are the Orchestrator")) return { blocks: [{ type: "text", text: "The notes are written." }] };
  const said = lastUserText(body);
  if (said.includes("write the long script")) {
    if (lastToolResult(body) !== "") return { blocks: [{ type: "text", text: "Left it." }] };
    const content = Array.from({ length: 90 }, (_, i) => `echo step ${i}`).join("\n");
    return { blocks: [{ type: "tool_use", id: "toolu_l1", name: "write_file", input: { file_path: "steps.sh", content } }] };
  }
  if (said.includes("write bye")) {
    if (lastToolResult(body) !== "") return { blocks: [{ type: "text", text: "Wrote bye.txt." }] };
    return { blocks: [{ type: "tool_use", id: "toolu_w2", name: "write_file", input: { file_path: "bye.txt", content: "bye\n" } }] };
  }
  if (said.includes("write hello")) {
    if (lastToolResult(body) !== "") return { blocks: [{ type: "text", text: "Wrote hello.txt." }] };
    return { blocks: [{ type: "tool_use", id: "toolu_w1", name: "write_file", input: { file_path: "hello.txt", content: "hello\n" } }] };
  }
  if (!said.includes("hand the notes over")) return { blocks: [{ type: "text", text: "Hello from the API." }] };
  const result = lastToolResult(body);
  if (result.startsWith("Agent spawned for task")) return { blocks: [{ type: "text", text: "An agent is on it." }] };
  const id = /- ID: (\S+)/.exec(result)?.[1];
  if (id)
    return {
      blocks: [{ type: "tool_use", id: "toolu_s1", name: "spawn_agent", input: { task_id: id, instructions: "Write them." } }],
    };
  return { blocks: [{ type: "tool_use", id: "toolu_c1", name: "task_create", input: { title: TITLE, description: DESCRIPTION } }] };
}

// PATH without the folders that hold a claude command.
function withoutClaude(path) {
  return path
    .split(delimiter)
    .filter((dir) => !existsSync(join(dir, "claude")))
    .join(delimiter);
}

let api, win, page, ui, pageErrors;
before(async () => {
  api = await startMessagesApi(model);
  win = await startWindow({
    files: {
      ".corvanta/providers.json": JSON.stringify({
        active_provider: "claude-max",
        providers: {
          "claude-max": { type: "claude-max", name: "Claude Max", enabled: true },
          "my-anthropic": { type: "anthropic", name: "My Anthropic", api_key: "sk-ant-mine", model: "claude-sonnet-4-5", enabled: true },
        },
      }),
    },
    // no claude command on this PATH, and no key in the environment
    env: { ANTHROPIC_BASE_URL: api.url, PATH: withoutClaude(process.env.PATH ?? "") },
  });
  const dir = join(win.home, "work", "notes");
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, "NOTES.md"), "ship on Friday\n");
  page = await win.browser.newPage({ viewport: { width: 1280, height: 860 } });
  pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  await page.goto(`${win.url}/`);
  ui = chatControls(page, "notes");
  await ui.signedIn();
});
after(async () => {
  await win?.close();
  await api?.close();
});

test("set-up is not done while the active provider cannot answer, and Settings marks it", async () => {
  // the first start opens Settings by itself
  const banner = page.getByText("Set up a model provider to start chatting.");
  await banner.waitFor();
  const why = await banner.locator("..").innerText();
  assert.match(why, /Claude Max, which is chosen for new turns, needs the "claude" command, which is not installed/);
  assert.match(why, /My Anthropic can answer: choose it with "Use for new turns"/);
  // chosen for new turns, and said not to answer them: its command is missing
  const active = page.locator('[data-provider="claude-max"]');
  await active.getByText("Chosen for new turns: cannot answer").waitFor();
  assert.equal(await page.getByText("Answers new turns", { exact: true }).count(), 0);
  assert.equal(await page.locator('[data-provider="my-anthropic"]').getByText("Chosen for new turns").count(), 0);
  await assertAccessible(page);
  await screenshot(page, "first-start-settings.png");
});

test("the first message names the missing Claude CLI in plain words", async () => {
  await ui.newSessionIn(join(win.home, "work", "notes"));
  await ui.send("hello there");
  const error = page.locator(".chat-error-entry");
  await error.waitFor();
  assert.equal(await error.locator(".chat-error-kind").innerText(), "Claude CLI not installed");
  assert.equal(await error.locator(".chat-error-text").innerText(), "The Claude CLI is not installed: pick another provider in Settings.");
  await error.getByRole("button", { name: "Open Settings" }).waitFor();
  assert.equal(api.requests.length, 0);
  // one question and its error is one question in the sidebar, not the rows it left
  await ui.sessionRows().filter({ hasText: "hello there" }).filter({ hasText: "1 question" }).waitFor();
  // the chat said before the question that the default cannot answer, and offers the one that can
  await page.locator(".chat-provider-notice").getByRole("button", { name: "Use My Anthropic for new turns" }).waitFor();
  await screenshot(page, "first-start-cli-missing.png");
});

test("the provider and model picked in the session bar answer the next turn", async () => {
  const providerBox = page.getByLabel("Provider of the next turn");
  // the active provider first, and chosen
  assert.equal(await providerBox.inputValue(), "claude-max");
  // by its name alone, so the bar keeps to one row; that it is chosen for new turns is in its tooltip
  const first = await providerBox.locator("option").first().innerText();
  assert.equal(first, "Claude Max");
  assert.match(await providerBox.getAttribute("title"), /, chosen for new turns$/);
  await providerBox.selectOption("my-anthropic");
  await page.getByRole("status").filter({ hasText: "next turn: My Anthropic · claude-sonnet-4-5" }).waitFor();
  const modelBox = page.getByLabel("Model of the next turn");
  await modelBox.locator('option[value="claude-sonnet-4-6"]').waitFor({ state: "attached" });
  await modelBox.selectOption("claude-sonnet-4-6");
  // the model said by its name
  await page.getByRole("status").filter({ hasText: "next turn: My Anthropic · Claude Sonnet 4.6" }).waitFor();
  await screenshot(page, "first-start-picked.png");

  await page.getByRole("button", { name: "Retry this message" }).click();
  const asked = () => api.requests.findIndex((r) => lastUserText(r).includes("hello there"));
  await until(() => asked() >= 0).catch(() => assert.fail("the turn reached no model"));
  const at = asked();
  assert.equal(api.requests[at].model, "claude-sonnet-4-6");
  assert.equal(api.headers[at]["x-api-key"], "sk-ant-mine");
  await ui.answers().filter({ hasText: "Hello from the API." }).waitFor();
  // reopened, the window shows the same project and session, and the bar
  // still says what the session chose
  await page.reload();
  await ui.signedIn();
  await ui.project().and(page.locator('[aria-current="true"]')).waitFor();
  await ui.sessionRows().filter({ hasText: "hello there" }).and(page.locator('[aria-current="true"]')).waitFor();
  await page.getByLabel("Provider of the next turn").and(page.locator(":enabled")).waitFor();
  await until(async () => (await page.getByLabel("Provider of the next turn").inputValue()) === "my-anthropic");
  assert.equal(await page.getByLabel("Model of the next turn").inputValue(), "claude-sonnet-4-6");
});

test("a new session after a pick in the bar starts on the picked provider, not on the default that cannot answer", async () => {
  await ui.newSession();
  const providerBox = page.getByLabel("Provider of the next turn");
  await until(async () => (await providerBox.inputValue()) === "my-anthropic").catch(() =>
    assert.fail("the new session is not on the provider picked last"),
  );
  assert.equal(await page.locator(".chat-provider-notice").count(), 0);
  await ui.send("a new question");
  await ui.answers().filter({ hasText: "Hello from the API." }).waitFor();
  assert.equal(api.headers.at(-1)["x-api-key"], "sk-ant-mine");
  await screenshot(page, "first-start-new-session-picked.png");
  // the default is still the CLI: only the new session took the pick
  assert.match(await providerBox.locator("option").first().innerText(), /^Claude Max/);
  await ui.sessionRows().filter({ hasText: "hello there" }).click();
  await until(async () => (await page.getByLabel("Provider of the next turn").inputValue()) === "my-anthropic");
});

test("a task handed to an agent is named on its card, and shows on Tasks, Agents and Mission control with its run", async () => {
  await ui.send("hand the notes over to an agent");
  const card = page.locator(".chat-approval-card").filter({ has: page.locator(".chat-card-name", { hasText: "Start agent" }) });
  await card.waitFor();
  await card.locator(".chat-approval-target strong", { hasText: TITLE }).waitFor();
  await card.getByText(DESCRIPTION).waitFor();
  await card.getByText(/an agent takes this task and works on it on its own/).waitFor();
  // the time it has left to be answered, the daemon's ten minutes
  await card
    .locator(".chat-approval-time")
    .filter({ hasText: /^(10:00|9:[0-5]\d) left to answer$/ })
    .waitFor();
  assert.equal(await card.getByText(/^Task [0-9a-f]{8}-/).count(), 0);
  await assertAccessible(page);
  await screenshot(page, "handover-card.png");
  await card.getByRole("button", { name: "Approve: start an agent on" }).click();
  await card.locator(".chat-card-kind", { hasText: "Approved" }).waitFor();
  await ui.answers().filter({ hasText: "An agent is on it." }).waitFor();
  // the agent ran on the provider the session chose
  await until(() =>
    api.requests.some((r) => lastUserText(r) !== "" && !JSON.stringify(r.system ?? "").includes("You are the Orchestrator")),
  );

  await ui.sidebar().getByRole("button", { name: "Tasks", exact: true }).click();
  const task = page.locator(".task-card").filter({ has: page.locator(".task-title", { hasText: TITLE }) });
  await task.waitFor();
  await screenshot(page, "handover-tasks.png");

  await ui.sidebar().getByRole("button", { name: "Agents & mission control", exact: true }).click();
  const ended = page.locator("section", { has: page.getByRole("heading", { name: "Ended" }) });
  await ended.getByText(TITLE).first().waitFor();
  await ended
    .getByText(/completed/i)
    .first()
    .waitFor();
  await screenshot(page, "handover-agents.png");

  // mission control of the session shows the agent and its task done
  await page.getByRole("tab", { name: "Mission control" }).click();
  const agents = page.locator("section", { has: page.getByRole("heading", { name: "Agents", exact: true }) });
  const agent = agents.locator(".run", { hasText: TITLE });
  await agent.locator(".pill", { hasText: "Coder" }).waitFor();
  await agent.locator(".pill", { hasText: "Done" }).waitFor();
  await page.getByRole("group", { name: "Done" }).getByText(TITLE, { exact: true }).waitFor();
  await assertAccessible(page);
  await screenshot(page, "handover-mission-control.png");
  assert.deepEqual(pageErrors, []);
});

test("after a Ctrl+K jump the focus is in the screen's content, and a skip link and F6 lead to its controls", async () => {
  await page.keyboard.press("Control+k");
  await page.getByRole("combobox", { name: "Jump to a project, session or screen" }).fill("Tasks");
  await page.keyboard.press("Enter");
  await page.locator(".task-card").first().waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.id), "main");
  await page.keyboard.press("Tab");
  assert.ok(await page.evaluate(() => !!document.activeElement?.closest("main")), "the first Tab left the screen");
  // the skip link comes before everything else, the title bar's button too
  await page.getByRole("button", { name: /^Jump to/ }).focus();
  await page.keyboard.press("Shift+Tab");
  const skip = page.getByRole("link", { name: "Skip to the screen's controls (F6)" });
  assert.ok(await skip.evaluate((el) => el === document.activeElement));
  await page.keyboard.press("Enter");
  // the screen's first control: the board's new task
  assert.equal(await page.evaluate(() => document.activeElement?.id), "new-task-title");
  // F6 from a card of the board leads there in one press; again, to the
  // sidebar, then the title bar, then back
  await page.locator(".task-card").first().focus();
  await page.keyboard.press("F6");
  assert.equal(await page.evaluate(() => document.activeElement?.id), "new-task-title");
  await page.keyboard.press("F6");
  assert.ok(await page.evaluate(() => !!document.activeElement?.closest(".sidebar")), "the second F6 did not reach the sidebar");
  await page.keyboard.press("F6");
  assert.ok(await page.evaluate(() => !!document.activeElement?.closest(".title-bar")), "the third F6 did not reach the title bar");
  await page.keyboard.press("F6");
  assert.equal(await page.evaluate(() => document.activeElement?.id), "new-task-title");
  await page.keyboard.press("Shift+F6");
  assert.ok(await page.evaluate(() => !!document.activeElement?.closest(".title-bar")), "Shift+F6 did not go back to the title bar");
});

test("at 900×600 the session bar keeps to two rows", async () => {
  await page.setViewportSize({ width: 900, height: 600 });
  await ui.sessionRows().filter({ hasText: "hello there" }).click();
  const bar = page.locator(".chat-session-bar");
  await bar.waitFor();
  await page.getByLabel("Provider of the next turn").selectOption("my-anthropic");
  await page.getByRole("status").filter({ hasText: "next turn: My Anthropic" }).waitFor();
  const box = await bar.boundingBox();
  await screenshot(page, "session-bar-900.png");
  assert.ok(box.height <= 96, `the bar is ${box.height} px high`);
});

test("restoring a file the write created asks to delete it, below the bar, and deletes it", async () => {
  await ui.send("write hello into a file");
  const card = page.locator(".chat-approval-card").filter({ has: page.locator(".chat-card-name", { hasText: "Write file" }) });
  // approved with the keyboard: the card keeps the focus once its buttons go
  await card.getByRole("button", { name: "Approve: write hello.txt" }).focus();
  await page.keyboard.press("Enter");
  await ui.answers().filter({ hasText: "Wrote hello.txt." }).waitFor();
  await page.waitForFunction(() => document.activeElement?.classList.contains("chat-approval-card") ?? false);
  const file = join(win.home, "work", "notes", "hello.txt");
  assert.equal(readFileSync(file, "utf8"), "hello\n");
  const notice = page.locator(".chat-notice-entry").filter({ hasText: "Checkpoint: Before write hello.txt" });
  await notice.getByRole("button", { name: "Restore" }).click();
  const ask = page.getByRole("alertdialog", { name: "Delete hello.txt?" });
  await ask.getByText("The “Write file” call created it: restoring this checkpoint deletes it.").waitFor();
  // the question is in sight, not under the session bar
  const bar = await page.locator(".chat-session-bar").boundingBox();
  const box = await ask.boundingBox();
  assert.ok(box.y >= bar.y + bar.height, `the question starts at ${box.y}, the bar ends at ${bar.y + bar.height}`);
  await screenshot(page, "restore-created.png");
  await ask.getByRole("button", { name: "Restore" }).click();
  await page
    .locator(".chat-notice-entry")
    .filter({ hasText: /^Restored the project from before the “Write file” call: deleted hello\.txt, which that call created$/ })
    .waitFor();
  await screenshot(page, "restore-done.png");
  assert.ok(!existsSync(file));
  // the Changelog screen names the checkpoint by what the call did, never by the tool's name
  await openScreen(page, "Work", "Changelog & checkpoints");
  const row = page.locator(".changelog-checkpoints li.checkpoint").filter({ hasText: "Before write hello.txt" });
  await row.waitFor();
  assert.doesNotMatch(await page.locator(".changelog-checkpoints").innerText(), /write_file/);
  await row.getByRole("button", { name: "Restore…" }).click();
  // the call created the file: restoring its checkpoint deletes it, and says so
  await page.getByRole("alertdialog", { name: "Delete hello.txt?" }).getByText("The “Write file” call created it").waitFor();
  await screenshot(page, "changelog-checkpoint.png");
  await page.keyboard.press("Escape");
  // back to the conversation, by its session in the sidebar
  await page.locator("aside button.session-row[aria-current=true]").click();
  await page.getByRole("main", { name: "Chat" }).waitFor();
});

test("at 900×600 a long write's File line is in sight beside Approve", async () => {
  await ui.send("write the long script");
  const card = page.locator(".chat-approval-card").filter({ hasText: "steps.sh" });
  const approve = card.getByRole("button", { name: "Approve: write steps.sh" });
  await approve.waitFor();
  await approve.scrollIntoViewIfNeeded();
  const file = card.locator(".chat-approval-target");
  const view = await page.locator(".chat-session-bar").boundingBox();
  const composer = await ui.composer().boundingBox();
  for (const [what, el] of [
    ["the File line", file],
    ["Approve", approve],
  ]) {
    const box = await el.boundingBox();
    assert.ok(box.y >= view.y + view.height && box.y + box.height <= composer.y, `${what} is out of sight at ${box.y}`);
  }
  await screenshot(page, "long-write-900.png");
  await card.getByRole("button", { name: "Deny: write steps.sh" }).click();
  await ui.answers().filter({ hasText: "Left it." }).waitFor();
  await card.locator(".chat-card-kind", { hasText: "Denied" }).waitFor();
  await page
    .locator("details.tool-card")
    .filter({ hasText: "Write file" })
    .last()
    .locator(".chat-card-state", { hasText: "denied" })
    .waitFor();
});

test("kill -9 of the daemon while an approval waits keeps its card, as not answered", async () => {
  await ui.send("write bye into a file");
  const card = page.locator(".chat-approval-card").filter({ hasText: "bye.txt" });
  await card.getByRole("button", { name: "Approve: write bye.txt" }).waitFor();
  const pid = listenerPid(win.daemonPort);
  assert.ok(pid > 0, `no daemon listens on ${win.daemonPort}`);
  process.kill(pid, "SIGKILL");
  await page.locator(".chat-error-entry").filter({ hasText: "The reply was cut off when the daemon stopped" }).waitFor();
  await card.locator(".chat-card-kind", { hasText: "Not answered" }).waitFor();
  assert.equal(await card.getByRole("button", { name: "Approve: write bye.txt" }).count(), 0);
  await screenshot(page, "approval-cut-off.png");
  assert.ok(!existsSync(join(win.home, "work", "notes", "bye.txt")));
});
