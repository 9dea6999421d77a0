// The assist screens of messaging end to end against the real daemon: a
// Telegram bridge connected and its test message received by a stand-in of
// the Bot API (its token nowhere in the page), a Discord channel the
// stand-in does not know refused; a bot's schedule as a cron job with the
// daemon's next run, switched off and run now; presence of this window and
// of another client; a meeting recorded; a remote MCP server connected once
// a stand-in answers its handshake (one that is not there refused);
// a comms channel with a message sent, and one kept in the daemon's queue
// while a stand-in of the comms service is away and delivered when it is
// back; sync as it is before it is turned on. Axe and a screenshot on each
// screen.
import { once } from "node:events";
import { mkdirSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { assertAccessible, screenshot, signedIn, startWindow } from "./harness.mjs";
import { daemonClient, openScreen, storedText, until } from "./account_helpers.mjs";
import { startBridgesApi } from "./bridges_api.mjs";
import { startCommsApi } from "./comms_api.mjs";

const TELEGRAM_TOKEN = "123456789:AAE2e-stand-in_token";
const DISCORD_TOKEN = "discord-e2e-token-5c1f";
// the account's token, as the gateway's key: the daemon signs in to the comms service with it
const ACCOUNT_TOKEN = "e2e-account-token-31ab";

let api, comms, win, page, client, projectId;
const pageErrors = [];

before(async () => {
  api = await startBridgesApi({ telegramTokens: [TELEGRAM_TOKEN], discordChannels: { 998877: DISCORD_TOKEN } });
  comms = await startCommsApi({ token: ACCOUNT_TOKEN });
  win = await startWindow({
    env: {
      CORVANTA_TELEGRAM_API_URL: api.url,
      CORVANTA_DISCORD_API_URL: api.url,
      COMMS_API_URL: comms.url,
      CORVANTA_GATEWAY_TOKEN: ACCOUNT_TOKEN,
      // no gateway: nothing listens here
      CORVANTA_GATEWAY_URL: "http://127.0.0.1:9",
    },
  });
  page = await win.browser.newPage({ viewport: { width: 1280, height: 900 } });
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  await page.goto(`${win.url}/`);
  await signedIn(page);
  client = await daemonClient(win);
  await client.ask("Subscribe", { channels: [{ channel: "System" }] });
  const folder = join(win.home, "work", "crew");
  mkdirSync(folder, { recursive: true });
  await page.getByRole("complementary").getByRole("button", { name: "Add project" }).click();
  await page.getByLabel("Folder path").fill(folder);
  await page.getByRole("button", { name: "Add", exact: true }).click();
  await page.getByRole("main", { name: "Projects" }).getByText("crew", { exact: true }).first().waitFor();
  projectId = (await client.ask("ListProjects", {})).data.projects[0].id;
});

after(async () => {
  client?.close();
  await win?.close();
  await api?.close();
  comms?.close();
});

const card = (platform) => page.locator(`li.bridge[data-platform="${platform}"]`);

test("a Telegram bridge is connected and its test message reaches the Bot API; its token stays out of the page", async () => {
  await openScreen(page, "Agents & tools", "Bridges");
  await card("telegram").getByLabel("Bot token").fill(TELEGRAM_TOKEN);
  await card("telegram").getByLabel("Chat id").fill("-100123");
  await card("telegram").getByRole("button", { name: "Connect" }).click();
  await card("telegram").locator("#bridge-telegram-state").filter({ hasText: "configured" }).waitFor();
  assert.ok(api.requests.some((r) => r.method === "GET" && r.path === `/bot${TELEGRAM_TOKEN}/getMe`));

  await card("telegram").getByRole("button", { name: "Send a test message" }).click();
  await card("telegram").locator("#bridge-telegram-test").waitFor();
  assert.equal(await card("telegram").locator("#bridge-telegram-test").getAttribute("role"), "status");
  const sent = api.requests.find((r) => r.path === `/bot${TELEGRAM_TOKEN}/sendMessage`);
  assert.ok(sent, "the stand-in got no sendMessage");
  const body = JSON.parse(sent.body);
  assert.equal(body.chat_id, -100123);
  assert.equal(body.text, "Corvanta test notification");
  assert.ok(!(await page.content()).includes(TELEGRAM_TOKEN), "the page holds the token");
  assert.ok(!(await storedText(page)).includes(TELEGRAM_TOKEN), "the page's storage holds the token");

  // a channel the platform does not know: nothing saved, said where it was asked
  await card("discord").getByLabel("Bot token").fill(DISCORD_TOKEN);
  await card("discord").getByLabel("Channel id").fill("111");
  await card("discord").getByRole("button", { name: "Connect" }).click();
  await card("discord")
    .getByRole("alert")
    .filter({ hasText: "Discord did not accept the token or the channel id: nothing was saved." })
    .waitFor();
  assert.equal(await card("discord").locator("#bridge-discord-state").textContent(), "not set up");
  await card("discord").getByLabel("Channel id").fill("998877");
  await card("discord").getByRole("button", { name: "Connect" }).click();
  await card("discord").locator("#bridge-discord-state").filter({ hasText: "configured" }).waitFor();
  await card("discord").getByRole("button", { name: "Send a test message" }).click();
  await card("discord").locator("#bridge-discord-test").waitFor();
  const posted = api.requests.find((r) => r.method === "POST" && r.path === "/channels/998877/messages");
  assert.equal(JSON.parse(posted.body).content, "Corvanta test notification");
  await assertAccessible(page);
  await screenshot(page, "comms-bridges.png");
});

test("a bot's schedule is a cron job with the daemon's next run; it is switched off and run now", async () => {
  const created = await client.ask("CreateBot", {
    config: { id: "nightly", project_id: projectId, name: "Nightly report", engine: { kind: "sidekick" }, role: "builder" },
  });
  assert.equal(created.kind, "BotCreated", JSON.stringify(created));
  const patched = await client.ask("UpdateBot", {
    bot_id: "nightly",
    patch: { schedule: { cron: "0 0 3 * * *", timezone: "UTC", run_on_commit: false, run_on_task_change: false, run_on_push: false } },
  });
  assert.equal(patched.kind, "Ok", JSON.stringify(patched));

  await openScreen(page, "Agents & tools", "Cron jobs");
  const job = page.locator('li.cron-job[data-bot="nightly"]');
  await job.waitFor();
  assert.equal(await job.getByRole("heading").innerText(), "Nightly report");
  assert.equal(await job.locator("code").innerText(), "0 0 3 * * *");
  // the next 03:00 UTC after now
  const now = new Date();
  const next = new Date(Date.UTC(now.getUTCFullYear(), now.getUTCMonth(), now.getUTCDate(), 3));
  if (next <= now) next.setUTCDate(next.getUTCDate() + 1);
  assert.equal(await job.locator(".next-run time").getAttribute("datetime"), next.toISOString().replace(".000Z", "+00:00"));
  assert.match(await job.locator(".next-run").innerText(), /\(in (\d+ h)?( ?\d+ min)?\)|\(in \d+ s\)/);

  // the switch shows the daemon's state: it turns once the daemon has answered
  await job.getByLabel("Enabled").click();
  await job.locator(".next-run").filter({ hasText: "not run while switched off" }).waitFor();
  await job.getByRole("button", { name: "Run now" }).click();
  await job.getByRole("table", { name: "Latest runs" }).locator("tbody tr").first().filter({ hasText: "completed" }).waitFor();
  await until(() => client.events.some((e) => e.kind === "CronRunCompleted"));
  assert.equal(await job.getByLabel("Enabled").isChecked(), false);
  await assertAccessible(page);
  await screenshot(page, "comms-cron.png");
});

test("presence lists this window and another client of the session", async () => {
  const session = await client.ask("CreateSession", {
    project_id: projectId,
    config: { model: null, temperature: null, max_tokens: null, system_prompt: null, reasoning_effort: null, ephemeral: null },
  });
  const sessionId = session.data.session_id;
  await page.getByRole("complementary").getByRole("button", { name: "crew" }).click();
  await openScreen(page, "Agents & tools", "Presence");
  const list = page.locator("#presence-list");
  await list.getByText("this window").waitFor();
  assert.equal(await list.locator("li").count(), 1);
  assert.equal((await client.ask("JoinSession", { session_id: sessionId, client_id: "phone-of-ana" })).kind, "Ok");
  await list.getByText("phone-of-ana").waitFor();
  assert.equal(await list.locator("li").count(), 2);
  await assertAccessible(page);
  await screenshot(page, "comms-presence.png");
  assert.equal((await client.ask("LeaveSession", { session_id: sessionId, client_id: "phone-of-ana" })).kind, "Ok");
  await list.getByText("phone-of-ana").waitFor({ state: "detached" });
});

test("a meeting is created, recorded and ended", async () => {
  await openScreen(page, "Agents & tools", "Meetings");
  await page.getByText("No meeting in this project yet.").waitFor();
  await page.getByLabel("Meeting title").fill("Sprint review");
  await page.getByRole("button", { name: "New meeting" }).click();
  const meeting = page.locator("li[data-meeting]").filter({ hasText: "Sprint review" });
  await meeting.waitFor();
  await meeting.getByRole("button", { name: "Record" }).click();
  await meeting.locator(".badge").filter({ hasText: "recording" }).waitFor();
  await meeting.getByRole("button", { name: "Stop recording" }).click();
  await meeting
    .getByRole("status")
    .filter({ hasText: /^Recording stopped after \d+ s\.$/ })
    .waitFor();
  await assertAccessible(page);
  await screenshot(page, "comms-meetings.png");
  await meeting.getByRole("button", { name: "End" }).click();
  await meeting.locator(".badge").filter({ hasText: "ended" }).waitFor();
});

test("a remote MCP server is connected once it answers, and disconnected", async () => {
  // a stand-in that answers the MCP handshake; a port where nothing listens
  const mcp = createServer((req, res) => {
    req.resume();
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ jsonrpc: "2.0", id: 1, result: { protocolVersion: "2025-03-26", capabilities: {} } }));
  });
  mcp.listen(0, "127.0.0.1");
  await once(mcp, "listening");
  const address = `http://127.0.0.1:${mcp.address().port}/mcp`;
  try {
    await openScreen(page, "Agents & tools", "Remote MCP");
    await page.getByText("No remote server connected.").waitFor();
    await page.getByLabel("Name", { exact: true }).fill("gone");
    await page.getByLabel("Address").fill("http://127.0.0.1:9/mcp");
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    await page.getByText("Cannot reach the remote MCP server at http://127.0.0.1:9/mcp").waitFor();
    assert.equal(await page.locator("tr[data-server]").count(), 0);
    await page.getByLabel("Name", { exact: true }).fill("docs");
    await page.getByLabel("Address").fill(address);
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    await page.getByRole("status").filter({ hasText: "docs connected with 0 tools." }).waitFor();
    const row = page.locator("tr[data-server]").filter({ hasText: "docs" });
    assert.match(await row.innerText(), /\/mcp\s+streamable_http\s+connected/i);
    await assertAccessible(page);
    await screenshot(page, "comms-remote-mcp.png");
    await page.getByRole("button", { name: "Disconnect docs" }).click();
    await page.getByText("No remote server connected.").waitFor();
  } finally {
    mcp.close();
  }
});

test("a comms channel's messages; one sent while the service is away waits in the daemon's queue", async () => {
  await openScreen(page, "Agents & tools", "Comms");
  await page.getByText("No channel yet.").waitFor();
  await page.getByLabel("New channel name").fill("general");
  await page.getByRole("button", { name: "Add channel" }).click();
  await page.getByRole("heading", { name: "# general" }).waitFor();
  const box = page.getByLabel("Message to general");
  await box.fill("hello team");
  await page.getByRole("button", { name: "Send", exact: true }).click();
  const list = page.getByRole("list", { name: "Messages of general" });
  await list.getByText("hello team").waitFor();
  assert.deepEqual(
    comms.posted.map((m) => m.content),
    ["hello team"],
  );

  await comms.down();
  await box.fill("are you there?");
  await page.getByRole("button", { name: "Send", exact: true }).click();
  const queued = page.locator("#comms-queued");
  await queued.getByText("are you there?").waitFor();
  assert.equal(await box.inputValue(), "");
  await assertAccessible(page);
  await screenshot(page, "comms-channels.png");

  // back: the next call that reaches it lets the daemon deliver its queue
  await comms.up();
  // asks again while the queue is shown, until `done` holds
  const checkingUntil = (done) =>
    until(async () => {
      if (await done()) return true;
      // the queue may empty between the look and the click, taking the button with it
      if (await queued.isVisible())
        await queued
          .getByRole("button", { name: "Check again" })
          .click({ timeout: 1000 })
          .catch(() => {});
      return false;
    });
  await checkingUntil(async () => comms.posted.some((m) => m.content === "are you there?") && !(await queued.isVisible()));
  await list.getByText("are you there?").waitFor();
  assert.deepEqual(
    comms.posted.map((m) => m.content),
    ["hello team", "are you there?"],
  );

  // one the service refuses for good once it is back is told lost, not sent
  await comms.down();
  await box.fill("not allowed");
  await page.getByRole("button", { name: "Send", exact: true }).click();
  await queued.getByText("not allowed").waitFor();
  comms.refuse("not allowed");
  await comms.up();
  const lost = page.locator("#comms-lost");
  await checkingUntil(() => lost.isVisible());
  await lost.getByText("not allowed").waitFor();
  await lost.getByText("HTTP 422: message not allowed here").waitFor();
  await queued.waitFor({ state: "detached" });
  await screenshot(page, "comms-lost.png");
  assert.deepEqual(
    comms.posted.map((m) => m.content),
    ["hello team", "are you there?"],
  );
});

test("sync is off until a passphrase turns it on", async () => {
  await openScreen(page, "Agents & tools", "Sync");
  await page.locator("#sync-state").waitFor();
  assert.equal(await page.locator("#sync-state").textContent(), "off");
  await page.getByRole("button", { name: "Turn sync on" }).waitFor();
  await assertAccessible(page);
  await screenshot(page, "comms-sync.png");
  assert.deepEqual(pageErrors, []);
});
