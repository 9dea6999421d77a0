// Words, not ids, and only what applies, end to end on a small Python
// project: the page in Chromium on the bridge host, the real daemon with a
// stand-in `claude` first on its PATH as the agents' model (it works until
// the test lets it finish, then reports in markdown) and a stand-in of the
// maker's gateway (its model list and its Messages route). An agent run is
// named by its task and its report drawn as markdown; the task panel and
// the changelog say what happened in words; no "apr-", "cp-" or UUID is in
// any visible text of the agents and tasks screens. The toolbox keeps the
// npm and Rust tools apart, saying why; the MCP servers the daemon set up
// itself are not the user's installs; Compare starts with listed models;
// providers, MCP servers, the daemon's status and the settings' sections are
// shown by name and in words, not by id or as records.
import { once } from "node:events";
import { createServer } from "node:http";
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { assertAccessible, screenshot, signedIn, startWindow, until } from "./harness.mjs";
import { daemonClient, openScreen } from "./account_helpers.mjs";

const REPORT = "# Notes read\n\n- **parse** the input\n- then `test` it";
const LISTED = [
  { id: "claude-haiku-4-5", provider: "anthropic", display_name: "Claude Haiku 4.5" },
  { id: "claude-opus-4-1", provider: "anthropic", display_name: "Claude Opus 4.1" },
];
const ID = /[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|\bapr-|\bcp-/i;
let win, page, bin, gateway;
const pageErrors = [];

// The gateway's model list and its route to the Messages API.
async function startGateway() {
  const server = createServer(async (req, res) => {
    let body = "";
    for await (const piece of req) body += piece;
    res.setHeader("Content-Type", "application/json");
    if (req.method === "GET" && req.url === "/v1/models") return res.end(JSON.stringify({ models: LISTED }));
    if (req.method === "POST" && req.url === "/v1/anthropic/v1/messages") {
      const { model } = JSON.parse(body);
      return res.end(
        JSON.stringify({
          id: "msg_1",
          type: "message",
          role: "assistant",
          model,
          stop_reason: "end_turn",
          content: [{ type: "text", text: `Answer from ${model}.` }],
          usage: { input_tokens: 5, output_tokens: 5 },
        }),
      );
    }
    res.writeHead(404).end(JSON.stringify({ message: `no route ${req.url}` }));
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => (server.closeAllConnections(), server.close()) };
}

before(async () => {
  bin = mkdtempSync(join(tmpdir(), "corvanta-e2e-bin-"));
  writeFileSync(
    join(bin, "claude"),
    `#!/bin/bash\ncat > /dev/null\necho "Reading the notes"\nwhile [ ! -e "${join(bin, "release")}" ]; do sleep 0.1; done\n` +
      `printf '%s\\n' ${REPORT.split("\n")
        .map((l) => `'${l}'`)
        .join(" ")}\n`,
  );
  chmodSync(join(bin, "claude"), 0o755);
  gateway = await startGateway();
  win = await startWindow({
    env: { PATH: `${bin}:${process.env.PATH}`, CORVANTA_GATEWAY_URL: gateway.url, CORVANTA_GATEWAY_TOKEN: "admin-key" },
  });
  const project = join(win.home, "work", "words");
  mkdirSync(project, { recursive: true });
  writeFileSync(join(project, "pyproject.toml"), '[project]\nname = "words"\n');
  writeFileSync(join(project, "main.py"), "def main():\n    print('hello')\n");
  page = await win.browser.newPage({ viewport: { width: 1200, height: 800 } });
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  await page.goto(`${win.url}/`);
  await signedIn(page);
  await sidebar().getByRole("button", { name: "Add project" }).click();
  await page.getByLabel("Folder path").fill(project);
  await page.getByRole("button", { name: "Add", exact: true }).click();
  await sidebar()
    .getByRole("list", { name: "Projects", exact: true })
    .getByRole("button", { name: "words" })
    .and(page.locator('[aria-current="true"]'))
    .waitFor();
});

after(async () => {
  if (bin) writeFileSync(join(bin, "release"), "");
  await win?.close();
  gateway?.close();
  if (bin) rmSync(bin, { recursive: true, force: true });
  assert.deepEqual(pageErrors, []);
});

const sidebar = () => page.getByRole("complementary");
const main = () => page.getByRole("main");
const show = (title) => sidebar().getByRole("button", { name: title, exact: true }).click();
const card = (title) => page.locator(".task-card").filter({ has: page.locator(".task-title", { hasText: title }) });
async function noIds(where) {
  const text = await main().innerText();
  assert.doesNotMatch(text, ID, `${where} shows an id:\n${text}`);
}

test("an agent run is named by its task, says its progress in words and draws its report as markdown", async () => {
  await show("Tasks");
  await page.getByLabel("New task").fill("Write the notes");
  await page.getByRole("button", { name: "Add task" }).click();
  await page.getByLabel("New task").fill("Check the notes");
  await page.getByRole("button", { name: "Add task" }).click();
  await card("Check the notes").waitFor();

  await show("Agents & mission control");
  await page.getByLabel("Task", { exact: true }).selectOption({ label: "Write the notes" });
  await page.getByRole("button", { name: "Start an agent" }).click();
  const running = page.locator("section", { has: page.getByRole("heading", { name: "Running" }) });
  const run = running.locator(".run", { hasText: "Write the notes" });
  await run.locator(".agents-run-message", { hasText: "Starting work" }).waitFor();
  await noIds("the running agent");
  await screenshot(page, "words-agent-running.png");

  writeFileSync(join(bin, "release"), "");
  const ended = page.locator("section", { has: page.getByRole("heading", { name: "Ended" }) });
  const report = ended.getByRole("group", { name: "Report of Write the notes" });
  await report.getByRole("heading", { name: "Notes read" }).waitFor();
  assert.equal(await report.locator("li strong").innerText(), "parse");
  assert.equal(await report.locator("li code").innerText(), "test");
  assert.doesNotMatch(await report.innerText(), /\*\*|^# /m);
  await noIds("the ended agent");
  await assertAccessible(page);
  await screenshot(page, "words-agent-report.png");

  // the run and its report stay where they were seen: after leaving the
  // screen, and in a page that saw nothing of the run live
  const keptReport = async (where) => {
    const kept = ended.locator(".run", { hasText: "Write the notes" });
    await kept.getByRole("group", { name: "Report of Write the notes" }).getByRole("heading", { name: "Notes read" }).waitFor();
    assert.match(await kept.locator(".agents-run-line").innerText(), /Completed[\s\S]*cost not reported/, where);
    // the report is not repeated as the run's last progress
    assert.equal(await kept.locator(".agents-run-message").count(), 0, where);
  };
  await show("Tasks");
  await card("Check the notes").waitFor();
  await show("Agents & mission control");
  await keptReport("after leaving the screen");
  await page.reload();
  await signedIn(page);
  await openScreen(page, "Work", "Agents & mission control");
  await keptReport("in a page that saw none of it");
  await noIds("the agents kept by the daemon");
  await screenshot(page, "words-agent-report-kept.png");
  await page.getByRole("tab", { name: "Mission control" }).click();
  await noIds("mission control");
  await page.setViewportSize({ width: 900, height: 600 });
  await page.getByRole("tab", { name: "Agent runs" }).click();
  await screenshot(page, "words-agent-report-900.png");
  await page.setViewportSize({ width: 1200, height: 800 });
});

test("the task panel is headed by the task's title and names its dependencies and cycles in words", async () => {
  await show("Tasks");
  await card("Check the notes").click();
  const details = page.locator(".task-details");
  await details.getByRole("heading", { name: "Check the notes" }).waitFor();
  await details.getByLabel("Task to wait for").selectOption({ label: "Write the notes" });
  await details.getByRole("button", { name: "Add dependency" }).click();
  await details.locator(".log-list", { hasText: "Waits for: “Write the notes”" }).waitFor();
  await card("Write the notes").click();
  await details.getByRole("heading", { name: "Write the notes" }).waitFor();
  await details.getByLabel("Task to wait for").selectOption({ label: "Check the notes" });
  await details.getByRole("button", { name: "Add dependency" }).click();
  await details
    .getByRole("alert")
    .filter({ hasText: /^Dependency would create a cycle: “.+” -> “.+”$/ })
    .waitFor();
  await card("Check the notes").click();
  await details.getByRole("heading", { name: "Check the notes" }).waitFor();
  await details.locator(".log-list", { hasText: "“Write the notes”" }).waitFor();
  await noIds("the tasks screen");
  // the audit log of the task the agent worked on says what happened in words
  await card("Write the notes").click();
  await details.getByRole("heading", { name: "Write the notes" }).waitFor();
  const audit = details.getByRole("list", { name: "Audit log" });
  // who wrote a report stands apart from the report's own sentence
  await audit.locator("li", { hasText: "Progress: Starting work · by an agent" }).waitFor();
  await audit.locator("li", { hasText: "Agent finished: Reading the notes …" }).waitFor();
  assert.doesNotMatch(await audit.innerText(), /starting on task|\w+ \{ \w+: |[#*`]|agent_|another task/);
  await noIds("the audit log");
  await assertAccessible(page);
  await screenshot(page, "words-task-panel.png");
  await page.setViewportSize({ width: 900, height: 600 });
  await screenshot(page, "words-task-panel-900.png");
  await page.setViewportSize({ width: 1200, height: 800 });
});

test("the changelog says what happened in words, not in the events' debug text", async () => {
  await openScreen(page, "Work", "Changelog & checkpoints");
  const log = page.getByRole("list", { name: "Changelog" });
  await log.locator("li", { hasText: "Task created: Write the notes" }).waitFor();
  await log.locator("li", { hasText: "Starting work" }).first().waitFor();
  // a progress without a percent is no "Progress 0%", and no Markdown
  assert.doesNotMatch(await log.innerText(), /Progress 0%|##|\*\*/);
  await log.locator("li", { hasText: "Task done: Reading the notes …" }).waitFor();
  assert.doesNotMatch(await log.innerText(), /\w+ \{ \w+: |progress_pct/);
  await assertAccessible(page);
  await screenshot(page, "words-changelog.png");
});

test("the search's hits are words, not records, and their context keeps words whole", async () => {
  await openScreen(page, "Work", "Search");
  const box = page.getByRole("searchbox", { name: "Search the workspace" });
  await box.fill("notes");
  await box.press("Enter");
  const results = page.getByRole("region", { name: "Results" });
  await results
    .getByRole("region", { name: /^Tasks/ })
    .getByText("Write the notes")
    .waitFor();
  // the changelog's entries of the work, as words, once the index has taken
  // them in beside the requests that wrote them (searched again until then)
  await until(async () => {
    await main().getByRole("button", { name: "Search", exact: true }).click();
    return (await results.innerText()).includes("Task created: Write the notes");
  }, "the changelog's hit");
  const text = await results.innerText();
  assert.doesNotMatch(text, /\w+ \{ \w+: |progress_pct|"type":|\{"/, text);
  assert.doesNotMatch(text, ID, text);
  assert.match(text, /\d+ results? in \d+ ms/);
  await assertAccessible(page);
  await screenshot(page, "words-search.png");
});

test("the toolbox offers a Python project no npm or Rust tool, and says why", async () => {
  await openScreen(page, "Agents & tools", "Toolbox");
  const tools = main().getByRole("table", { name: "Tools" });
  await tools.getByRole("button", { name: "Git Status" }).waitFor();
  const apart = main().getByRole("region", { name: "Not for words" });
  await apart.getByText("NPM Security Audit").waitFor();
  for (const name of ["NPM Security Audit", "Cargo Security Audit", "Run Rust Tests", "Lint"])
    assert.equal(await tools.getByRole("button", { name, exact: true }).count(), 0, `${name} is offered`);
  assert.match(
    await apart.innerText(),
    /NPM Security Audit The project has no JavaScript or TypeScript \(no package\.json\); its code is python\./,
  );
  assert.match(await apart.innerText(), /Cargo Security Audit The project has no Rust \(no Cargo\.toml\); its code is python\./);
  await assertAccessible(page);
  await screenshot(page, "words-toolbox.png");
});

test("the MCP servers the daemon set up are its own, with their state, not the user's installs", async () => {
  await openScreen(page, "Agents & tools", "MCP catalogue");
  const builtIn = main().getByRole("list", { name: "Added by Corvanta" });
  await builtIn.getByRole("heading", { name: "Filesystem MCP" }).waitFor();
  assert.equal(await builtIn.getByRole("listitem").count(), 3);
  for (const item of await builtIn.getByRole("listitem").all())
    assert.match(await item.innerText(), /built in · not started yet · every project/);
  await main().getByText("You have installed no MCP server").waitFor();
  assert.doesNotMatch(await main().innerText(), /disconnected/);
  await assertAccessible(page);
  await screenshot(page, "words-mcp.png");
});

test("Compare models starts with models the gateway lists", async () => {
  await openScreen(page, "Agents & tools", "Compare models");
  const first = main().getByRole("textbox", { name: "Model 1" });
  await page.waitForFunction((el) => el.value !== "", await first.elementHandle());
  assert.equal(await first.inputValue(), "claude-haiku-4-5");
  assert.equal(await main().getByRole("textbox", { name: "Model 2" }).inputValue(), "claude-opus-4-1");
  await main().getByLabel("Prompt").fill("Say hello");
  await main().getByRole("button", { name: "Compare", exact: true }).click();
  const columns = main().getByRole("list", { name: "Answers by model" });
  await columns.getByText("Answer from claude-haiku-4-5.").waitFor();
  await columns.getByText("Answer from claude-opus-4-1.").waitFor();
  await assertAccessible(page);
  await screenshot(page, "words-compare.png");
});

test("providers, MCP servers, the daemon's status and the settings' sections are named, not shown by id or as records", async () => {
  // an MCP server of the user's own, whose id is not its name
  const client = await daemonClient(win);
  const added = await client.ask("UpdateMcpServer", { server_id: "fs-7c2e", config: { name: "Project files", command: "npx" } });
  assert.equal(added.kind, "Ok", JSON.stringify(added));
  // a section another client stored: listed by its name, not its key
  assert.equal((await client.ask("UpdateConfig", { updates: { cost_limits: { daily_usd: 5 } } })).kind, "Ok");
  client.close();
  const settingsTab = (name) => async () => {
    await show("Settings");
    await main().getByRole("tab", { name }).click();
  };
  const cases = [
    // each provider by its name and kind: its id (which the card keys on) is not shown
    {
      what: "a provider",
      open: async () => {
        await settingsTab("Model providers")();
        const add = page.getByRole("form", { name: "Add a provider" });
        await add.getByLabel("Kind of provider").selectOption({ label: "Anthropic" });
        await add.getByLabel("Provider name").fill("Work Claude");
        await add.getByRole("button", { name: "Add" }).click();
      },
      part: '[data-provider="work-claude"]',
      says: /^Work Claude\nAnthropic\b/,
      not: /\bid\b/,
      key: "data-provider",
    },
    {
      what: "an MCP server",
      open: settingsTab("MCP servers"),
      part: '[data-server="fs-7c2e"]',
      says: /^Project files\b/,
      not: /\bid\b/,
      key: "data-server",
    },
    {
      what: "the settings' sections",
      open: settingsTab("Configuration"),
      part: '[aria-label="Sections"]',
      says: /Cost limits/,
      not: /cost_limits|build_settings|model_strategy/,
    },
    {
      what: "the daemon's status",
      open: async () => {
        const developer = page.locator("nav details.developer");
        if (!(await developer.evaluate((d) => d.open))) await developer.locator("summary").click();
        await developer.getByRole("button", { name: "connection", exact: true }).click();
        await main().getByRole("button", { name: "Status", exact: true }).click();
        await page.locator("#connection-answer").filter({ hasText: /\S/ }).waitFor();
      },
      part: "#connection-answer",
      says: /^The daemon on port \d+ is ready \(version [^)]+\)\.$/,
      not: /[{}"]|alive|uptime_secs/,
    },
  ];
  // every case is tried, and all that show an id or a record are named
  const wrong = [];
  for (const c of cases) {
    await c.open();
    const part = page.locator(c.part);
    await part.waitFor();
    const text = (await part.innerText()).trim();
    if (!c.says.test(text) || c.not.test(text)) wrong.push(`${c.what}: ${text}`);
    const id = c.key ? await part.getAttribute(c.key) : null;
    if (id && text.includes(id)) wrong.push(`${c.what} shows its id ${id}: ${text}`);
    await assertAccessible(page);
  }
  assert.deepEqual(wrong, []);
  await screenshot(page, "words-connection.png");
});
