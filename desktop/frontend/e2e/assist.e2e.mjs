// The agents-and-tools screens end to end: the page in Chromium on the
// bridge host, the real daemon, and a local stand-in of the Messages API as
// the bots' model. A bot is created and started and answers through its
// stream, drawing a canvas tile with a tool on the way; a tool call waiting
// for a decision is approved; a secret's value never reaches the page; a
// prompt's variables are filled and the prompt lands in the chat box, as a
// slash command's prompt does; a plugin install is stopped by its scan's
// findings (real git repositories scanned by the daemon); and every screen
// passes the accessibility check, with a screenshot of each.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { assertAccessible, screenshot, signedIn, startWindow } from "./harness.mjs";
import { hasToolResult, lastUserText, standInWindow, startMessagesApi } from "./messages_api.mjs";

// What the bot's model answers, by the user's latest words.
function model(body) {
  const said = lastUserText(body);
  if (said.includes("show stats")) {
    if (hasToolResult(body)) return { blocks: [{ type: "text", text: "The stats tile is on the canvas." }] };
    return {
      blocks: [{ type: "tool_use", id: "toolu_canvas", name: "canvas_add_widget", input: { widget_type: "stats", title: "Repo stats" } }],
    };
  }
  return { blocks: [{ type: "text", text: "Hello from the bot, ready to build." }] };
}

let api, win, page, work;
const pageErrors = [];

function git(dir, ...args) {
  execFileSync("git", ["-C", dir, ...args], { stdio: "ignore" });
}

// A git repository holding `files` (path -> text), committed.
function repo(name, files) {
  const dir = join(work, name);
  mkdirSync(dir, { recursive: true });
  for (const [path, text] of Object.entries(files)) writeFileSync(join(dir, path), text);
  git(dir, "init", "-q");
  git(dir, "-c", "user.name=T", "-c", "user.email=t@example.com", "add", ".");
  git(dir, "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "plugin");
  return dir;
}

function findFile(dir, name) {
  for (const entry of readdirSync(dir)) {
    const path = join(dir, entry);
    if (entry === name) return path;
    if (statSync(path).isDirectory()) {
      const found = findFile(path, name);
      if (found) return found;
    }
  }
  return null;
}

const sql = (db, statement) => execFileSync("sqlite3", [db, statement], { encoding: "utf8" }).trim();

before(async () => {
  api = await startMessagesApi(model);
  work = mkdtempSync(join(tmpdir(), "corvanta-assist-"));
  const project = join(work, "demo");
  mkdirSync(project, { recursive: true });
  writeFileSync(join(project, "README.md"), "demo\n");
  win = await startWindow(
    standInWindow(api, {
      ".corvanta/project_registry.json": JSON.stringify({
        version: "1.0.0",
        projects: {
          p1: { id: "p1", name: "demo", path: project, created_at: "2026-01-01T00:00:00Z", last_opened: "2026-01-02T00:00:00Z" },
        },
      }),
    }),
  );
  page = await win.browser.newPage({ viewport: { width: 1360, height: 900 } });
  page.on("pageerror", (e) => pageErrors.push(String(e.stack ?? e)));
  await page.goto(`${win.url}/`);
  await signedIn(page);
  await sidebar().getByRole("list", { name: "Projects", exact: true }).getByRole("button", { name: "demo" }).click();
});

after(async () => {
  await win?.close();
  await api?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

const sidebar = () => page.getByRole("complementary");
const main = () => page.getByRole("main");

// Shows one of the screens of the "Agents & tools" group from the sidebar.
async function open(title) {
  const group = sidebar().locator("details.side-group.assist");
  if (!(await group.evaluate((d) => d.open))) await group.locator("summary").click();
  await group.getByRole("button", { name: title, exact: true }).click();
  await page.waitForFunction((t) => document.querySelector("main")?.getAttribute("aria-label") === t, title);
}

async function orchestrationDb() {
  const db = findFile(win.home, "orchestration.db");
  assert.ok(db, "the daemon made no orchestration database under its HOME");
  return db;
}

test("a bot is created with its tools, started, and answers through its stream; its canvas tile arrives", async () => {
  await open("Bots");
  await main().getByRole("button", { name: "New bot" }).click();
  const form = main().getByRole("form", { name: "New bot" });
  await form.getByLabel("Name").fill("Helper");
  await form.getByLabel("Tools that run without asking").fill("read_file, canvas_add_widget");
  await form.getByLabel("Tools denied").fill("execute_command");
  await form.getByLabel("Daily budget (USD)").fill("2");
  await form.getByRole("button", { name: "Create bot" }).click();
  await main().getByText("Created Helper").waitFor();

  const db = await orchestrationDb();
  const stored = JSON.parse(sql(db, "SELECT config_json FROM sidekick_bots WHERE name = 'Helper'"));
  assert.deepEqual(stored.allowed_tools, ["read_file", "canvas_add_widget"]);
  assert.deepEqual(stored.denied_tools, ["execute_command"]);
  assert.equal(stored.daily_cost_limit_usd, 2);

  const botPage = main().getByRole("article", { name: "Helper" });
  await botPage.getByRole("button", { name: "Start", exact: true }).click();
  await botPage
    .getByRole("status")
    .filter({ hasText: /^Bot Helper started$/ })
    .waitFor();
  await botPage.locator("h3 .badge", { hasText: "running" }).waitFor();

  await botPage.getByLabel("Message to the bot").fill("hello there");
  await botPage.getByLabel("Message to the bot").press("Enter");
  await botPage.getByLabel("Bot reply").filter({ hasText: "Hello from the bot, ready to build." }).waitFor();
  assert.equal(await botPage.getByLabel("Your message").first().innerText(), "hello there");
  assert.ok(
    api.requests.some((r) => lastUserText(r).includes("hello there")),
    "the model never got the message",
  );

  await botPage.getByLabel("Message to the bot").fill("show stats please");
  await botPage.getByLabel("Message to the bot").press("Enter");
  await botPage.getByLabel("Bot reply").filter({ hasText: "The stats tile is on the canvas." }).waitFor();
  const tile = botPage.getByRole("complementary", { name: "Canvas" }).locator(".bot-canvas-tile");
  assert.equal(await tile.count(), 1);
  assert.match(await tile.innerText(), /Repo stats[\s\S]*stats/i);
  // the tile's own id (w1) is the bot's handle on it, not a word for the user
  assert.doesNotMatch(await tile.innerText(), /\bw1\b/);
  await botPage.getByRole("tab", { name: /Tool calls/ }).click();
  await botPage.getByRole("table").getByText("Canvas add widget").waitFor();
  assert.match(await botPage.getByRole("table").innerText(), /Canvas add widget\s+done/);
  await assertAccessible(page);
  await screenshot(page, "assist-bot-tools.png");
  await botPage.getByRole("tab", { name: "Conversation" }).click();
  await screenshot(page, "assist-bot-conversation.png");

  // the metrics count the run's spend
  await botPage.getByRole("tab", { name: "Metrics and cost" }).click();
  await botPage.getByRole("table", { name: "Metrics" }).waitFor();
  await assertAccessible(page);
});

test("a tool call waiting for a decision is approved, and is then no longer waiting", async () => {
  const db = await orchestrationDb();
  const botId = sql(db, "SELECT id FROM sidekick_bots WHERE name = 'Helper'");
  sql(
    db,
    `INSERT INTO sidekick_tool_calls (call_id, bot_id, tool_name, args_json, status, requires_approval, requested_at) ` +
      `VALUES ('call-approve', '${botId}', 'git_commit', '{"message":"ship it"}', 'pending', 1, '2026-03-01T10:00:00+00:00'), ` +
      `('call-deny', '${botId}', 'execute_command', '{"command":"rm -rf build"}', 'pending', 1, '2026-03-01T10:01:00+00:00')`,
  );
  const botPage = main().getByRole("article", { name: "Helper" });
  await botPage.getByRole("tab", { name: /Tool calls/ }).click();
  await botPage.getByRole("button", { name: "Refresh" }).click();
  await botPage.getByRole("button", { name: "Approve: commit ship it (call-approve)" }).waitFor();
  // the call's arguments by their labels, its JSON only under Details
  const asked = botPage.locator('[data-call="call-approve"]');
  assert.equal(await asked.locator(".call-args-fields dt").innerText(), "Message");
  assert.equal(await asked.locator(".call-args-fields dd").innerText(), "ship it");
  await asked.getByRole("button", { name: "Details", exact: true }).click();
  assert.match(await asked.locator(".call-args-details pre").innerText(), /"message": "ship it"/);
  await screenshot(page, "assist-bot-approvals.png");
  await botPage.getByRole("button", { name: "Approve: commit ship it (call-approve)" }).click();
  await botPage.getByRole("status").filter({ hasText: "Tool call call-approve approved" }).waitFor();
  await botPage.locator('[data-call="call-approve"]').waitFor({ state: "detached" });
  await botPage.getByLabel("Reason for denying call-deny").fill("not on main");
  await botPage.getByRole("button", { name: "Deny: run rm -rf build (call-deny)" }).click();
  await botPage.getByRole("status").filter({ hasText: "Tool call call-deny denied" }).waitFor();
  assert.equal(sql(db, "SELECT status || ' ' || approved_by FROM sidekick_tool_calls WHERE call_id = 'call-approve'"), "approved user");
  assert.equal(
    sql(db, "SELECT status || ' ' || result_json FROM sidekick_tool_calls WHERE call_id = 'call-deny'"),
    'denied {"error":"not on main"}',
  );
  await botPage.getByText("No tool call of this bot waits for a decision.").waitFor();
});

test("a bot's secret is set and removed; its value is never on the page or in its storage", async () => {
  const value = "s3cr3t-value-7781";
  const botPage = main().getByRole("article", { name: "Helper" });
  await botPage.getByRole("tab", { name: "Secrets" }).click();
  await botPage.getByLabel("Name").fill("DEPLOY_TOKEN");
  await botPage.getByLabel("Value").fill(value);
  await botPage.getByRole("button", { name: "Set secret" }).click();
  await botPage.getByRole("status").filter({ hasText: "Secret 'DEPLOY_TOKEN' stored" }).waitFor();
  await botPage.getByRole("list", { name: "Secrets" }).getByText("DEPLOY_TOKEN").waitFor();
  assert.equal(await botPage.getByLabel("Value").inputValue(), "");
  const seen = await page.evaluate(() =>
    [document.documentElement.outerHTML, JSON.stringify(localStorage), JSON.stringify(sessionStorage)].join("\n"),
  );
  assert.ok(!seen.includes(value), "the secret's value is on the page");
  await assertAccessible(page);
  await screenshot(page, "assist-bot-secrets.png");
  await botPage.getByRole("button", { name: "Remove the secret DEPLOY_TOKEN" }).click();
  await botPage.getByText("No secret is set for this bot.").waitFor();
});

test("a prompt's variables are filled before it goes into the chat box; a slash command's prompt comes in too", async () => {
  // a session to chat in, from the sidebar
  await sidebar().getByRole("button", { name: "New session", exact: true }).click();
  await page.getByRole("textbox", { name: "Message" }).waitFor();

  await open("Prompt library");
  await main().getByRole("button", { name: "New prompt" }).click();
  const form = main().getByRole("form", { name: "New prompt" });
  await form.getByLabel("Name").fill("Code review");
  await form.getByLabel("Category").fill("dev");
  await form.getByLabel("Text").fill("Review {{file}} for {{ focus }}, then list the fixes for {{file}}.");
  await form.getByText("Variables: file, focus").waitFor();
  await form.getByRole("button", { name: "Create" }).click();
  await main().getByRole("heading", { name: "Code review" }).waitFor();
  await main().getByLabel("Search prompts").fill("zzz");
  await main().getByText("No prompt matches.").waitFor();
  await main().getByLabel("Search prompts").fill("DEV review");
  await main().getByRole("button", { name: "Use Code review" }).click();
  const use = main().getByRole("form", { name: "Use Code review" });
  await use.getByLabel("file").fill("parser.cpp");
  // a variable left empty keeps the prompt out of the chat box
  await use.getByRole("button", { name: "Insert into the chat box" }).click();
  await use.getByRole("alert").filter({ hasText: "Fill in focus first." }).waitFor();
  await use.getByLabel("focus").fill("leaks");
  assert.equal(await use.getByLabel("Filled prompt").innerText(), "Review parser.cpp for leaks, then list the fixes for parser.cpp.");
  await assertAccessible(page);
  await screenshot(page, "assist-prompts.png");
  await use.getByRole("button", { name: "Insert into the chat box" }).click();
  const box = page.getByRole("textbox", { name: "Message" });
  await box.waitFor();
  assert.equal(await main().getAttribute("aria-label"), "Chat");
  assert.equal(await box.inputValue(), "Review parser.cpp for leaks, then list the fixes for parser.cpp.");

  // a slash command from the daemon's list, taken with the keyboard
  await box.fill("/pl");
  const menu = page.getByRole("listbox", { name: "Slash commands" });
  await menu.getByRole("option", { name: /\/plan/ }).waitFor();
  await screenshot(page, "assist-slash.png");
  await box.press("Enter");
  await page.waitForFunction(() => document.querySelector("#chat-input")?.value.startsWith("Create a detailed implementation plan"));
  assert.equal(await menu.count(), 0);
});

test("chat folders: one is made in the session list and the session filed in it", async () => {
  await sidebar().getByRole("button", { name: "+ folder" }).click();
  await sidebar().getByLabel("Name of the new folder").fill("Reviews");
  await sidebar().getByRole("button", { name: "Add", exact: true }).click();
  await sidebar().getByRole("button", { name: "Reviews 0", exact: true }).waitFor();
  await sidebar().locator(".session-item").first().hover();
  await sidebar().locator(".session-item .row-more").first().click();
  await page.getByRole("menuitem", { name: "Move to Reviews" }).click();
  await sidebar().getByRole("button", { name: "Reviews 1", exact: true }).waitFor();
  await assertAccessible(page);
});

test("a plugin install is stopped by its scan's findings: a blocked one never, one with findings only once agreed", async () => {
  const blocked = repo("bad-plugin", {
    "package.json": JSON.stringify({
      name: "bad",
      dependencies: { "event-stream": "3.3.6", "flatmap-stream": "0.1.1", coa: "2.0.3", colors: "1.4.1" },
    }),
    "index.js": "module.exports = () => 1;\n",
  });
  const risky = repo("risky-plugin", { "index.js": "module.exports = (code) => eval(code);\n" });
  await open("Plugins");
  await main().getByText("No plugin is installed.").waitFor();

  await main().getByLabel("Plugin repository").fill(blocked);
  await main().getByRole("button", { name: "Scan it" }).click();
  const scan = main().getByRole("region", { name: "Security scan" });
  await scan.getByText(/Verdict: blocked/).waitFor();
  assert.match(await scan.getByRole("table", { name: "Findings" }).innerText(), /event-stream[\s\S]*package\.json/);
  await scan.getByRole("alert").filter({ hasText: "The scan blocks this plugin: it is not installed." }).waitFor();
  assert.equal(await scan.getByRole("button", { name: "Install" }).count(), 0);
  await assertAccessible(page);
  await screenshot(page, "assist-plugin-blocked.png");

  await main().getByLabel("Plugin repository").fill(risky);
  await main().getByRole("button", { name: "Scan it" }).click();
  await scan.getByText(/Verdict: warning/).waitFor();
  assert.match(await scan.getByRole("table", { name: "Findings" }).innerText(), /critical[\s\S]*eval\(\)[\s\S]*index\.js:1/);
  const install = scan.getByRole("button", { name: "Install" });
  assert.equal(await install.isDisabled(), true);
  const listed = await page.evaluate(() => document.querySelector('[aria-label="Installed plugins"]')?.children.length ?? 0);
  assert.equal(listed, 0);
  await scan.getByLabel("I have read the findings and install it anyway").check();
  await install.click();
  await main()
    .getByRole("status")
    .filter({ hasText: /^Installed plugin-\d+$/ })
    .waitFor();
  const row = main().getByRole("list", { name: "Installed plugins" }).getByRole("listitem");
  // the list is read again after the install's answer: wait for it to show
  await row.first().waitFor();
  assert.equal(await row.count(), 1);
  assert.match(await row.innerText(), /Plugin from .*risky-plugin/);
  await row.getByLabel("Enabled").click();
  await row.locator(".badge", { hasText: "off" }).waitFor();
  assert.equal(await row.getByLabel("Enabled").isChecked(), false);
});

test("every screen of the group passes the accessibility check", async () => {
  for (const [title, shot] of [
    ["Cloud bots", "assist-cloud-bots.png"],
    ["Cowork", "assist-cowork.png"],
    ["Toolbox", "assist-toolbox.png"],
    ["MCP catalogue", "assist-mcp.png"],
    ["Hooks and event log", "assist-hooks.png"],
    ["Bots", "assist-bots.png"],
    ["Prompt library", "assist-prompt-list.png"],
    ["Plugins", "assist-plugins.png"],
  ]) {
    await open(title);
    // the screen's first answer is in
    await page.waitForFunction(() => !document.querySelector("main .status"));
    await assertAccessible(page);
    await screenshot(page, shot);
  }
  assert.deepEqual(pageErrors, []);
});
