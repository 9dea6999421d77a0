// A bot's calls that wait for the user, end to end: the page in Chromium on
// the bridge host, the real daemon, and a local stand-in of the Messages
// API as the bot's model. A bot made with the Bots form as it comes (role
// builder, no tools named), in a project in the default autonomy mode, asks
// before it writes a file and before it runs a command: the Bots screen
// shows the call naming the bot, the tool and its target; nothing runs
// before the decision; an approval runs it, a denial is told to the model
// with its reason.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { assertAccessible, screenshot, signedIn, startWindow } from "./harness.mjs";
import { lastToolResult, lastUserText, standInWindow, startMessagesApi } from "./messages_api.mjs";

let api, win, page, work, project;
const pageErrors = [];

// What the bot's model answers: a file write for "write", a command for
// "run", each once, then the tool's result in its own words.
function model(body) {
  const said = lastUserText(body);
  const result = lastToolResult(body);
  if (result) return { blocks: [{ type: "text", text: `The tool said: ${result}` }] };
  if (said.includes("write"))
    return {
      blocks: [{ type: "tool_use", id: "toolu_write", name: "write_file", input: { path: "NOTES.md", content: "from the bot\n" } }],
    };
  if (said.includes("run"))
    return { blocks: [{ type: "tool_use", id: "toolu_run", name: "execute_command", input: { command: "id > RAN.txt" } }] };
  return { blocks: [{ type: "text", text: "Ready." }] };
}

before(async () => {
  api = await startMessagesApi(model);
  work = mkdtempSync(join(tmpdir(), "corvanta-bot-approvals-"));
  project = join(work, "demo");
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
  await page.getByRole("complementary").getByRole("list", { name: "Projects", exact: true }).getByRole("button", { name: "demo" }).click();
});

after(async () => {
  await win?.close();
  await api?.close();
  if (work) rmSync(work, { recursive: true, force: true });
  assert.deepEqual(pageErrors, []);
});

const main = () => page.getByRole("main");

test("a bot made as the form makes it asks before it writes or runs, and the decision reaches its model", async () => {
  const group = page.getByRole("complementary").locator("details.side-group.assist");
  if (!(await group.evaluate((d) => d.open))) await group.locator("summary").click();
  await group.getByRole("button", { name: "Bots", exact: true }).click();
  await main().getByRole("button", { name: "New bot" }).click();
  const form = main().getByRole("form", { name: "New bot" });
  // the form says which tools run without asking
  await form.getByText(/With none named, the project's autonomy mode decides/).waitFor();
  await form.getByLabel("Name").fill("Builder");
  await form.getByRole("button", { name: "Create bot" }).click();
  await main().getByText("Created Builder").waitFor();

  const botPage = main().getByRole("article", { name: "Builder" });
  await botPage.getByLabel("Message to the bot").fill("write the notes");
  await botPage.getByLabel("Message to the bot").press("Enter");
  const asked = botPage.getByRole("listitem", { name: "Builder asks to write NOTES.md" });
  await asked.waitFor();
  await botPage.getByRole("list", { name: "Tool calls in this run" }).getByText("waiting for your decision").waitFor();
  // nothing was written before the decision
  assert.equal(existsSync(join(project, "NOTES.md")), false);
  assert.equal(api.requests.length, 1);
  await assertAccessible(page);
  await screenshot(page, "bot-approval-asked.png");
  await asked.getByRole("button", { name: "Approve: write NOTES.md (toolu_write)" }).click();
  await botPage.getByLabel("Bot reply").filter({ hasText: "The tool said:" }).waitFor();
  assert.equal(readFileSync(join(project, "NOTES.md"), "utf8"), "from the bot\n");
  await asked.waitFor({ state: "detached" });

  // a command waits too, and a denial with its reason is what the model reads
  await botPage.getByLabel("Message to the bot").fill("run the id");
  await botPage.getByLabel("Message to the bot").press("Enter");
  await botPage.getByRole("tab", { name: /Tool calls \(waiting for you\)/ }).click();
  const command = botPage.getByRole("listitem", { name: "Builder asks to run id > RAN.txt" });
  await command.waitFor();
  await screenshot(page, "bot-approval-tools.png");
  await command.getByLabel("Reason for denying toolu_run").fill("not on this machine");
  await command.getByRole("button", { name: "Deny: run id > RAN.txt (toolu_run)" }).click();
  await botPage.getByRole("status").filter({ hasText: "Tool call toolu_run denied" }).waitFor();
  await botPage.getByRole("table").getByText("denied").waitFor();
  assert.equal(existsSync(join(project, "RAN.txt")), false);
  const told = api.requests.map(lastToolResult).find((r) => r.includes("denied execute_command"));
  assert.ok(told, "the model was not told of the denial");
  assert.match(told, /not on this machine/);
});
