// The frame end to end against the real daemon: projects added by typed
// path, renamed and coloured; sessions started, searched by title and
// deleted, and the daemon's refusals to fork or retitle a session without
// messages shown in its menu; the frame's own screens and the palette loaded
// apart from the bundle once the start is over; the palette's jump; a provider key that shows only
// as "set"; an MCP server added, checked and removed; axe on each screen.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { assertAccessible, screenshot, signedIn, startWindow } from "./harness.mjs";
import { daemonClient } from "./account_helpers.mjs";

let env, page;
const errors = [];
const folders = mkdtempSync(join(tmpdir(), "corvanta-projects-"));
const alpha = join(folders, "alpha-service");
const beta = join(folders, "beta-app");
mkdirSync(alpha);
mkdirSync(beta);

const claudeInstalled = (() => {
  try {
    execFileSync("which", ["claude"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
})();

before(async () => {
  env = await startWindow();
  page = await env.browser.newPage({ viewport: { width: 1280, height: 820 } });
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${env.url}/`);
  await signedIn(page);
});
after(async () => {
  await env?.close();
});

const sidebarProjects = () => page.getByRole("list", { name: "Projects", exact: true }).locator(".project-row").allTextContents();
const sidebar = () => page.getByRole("complementary");
const sessionTitles = () => page.locator(".session-row .row-text").allTextContents();

test("a first start without a working provider opens Settings and says why", async () => {
  if (claudeInstalled) {
    await page.getByRole("heading", { name: "Projects", level: 2 }).first().waitFor();
    return;
  }
  const notice = page.locator("#setup-reason");
  await notice.waitFor();
  assert.match(await notice.textContent(), /Claude Max, which is chosen for new turns, needs the "claude" command, which is not installed/);
  assert.equal(await page.getByRole("main").getAttribute("aria-label"), "Settings");
});

test("once the start is over the frame's own screens and the palette are here: Projects draws with no loading line", async () => {
  // apart from the bundle, asked for at the start's end
  await page.waitForFunction(() =>
    ["Projects-", "Settings-", "Palette-"].every((stem) =>
      performance.getEntriesByType("resource").some((e) => new URL(e.name).pathname.startsWith(`/assets/${stem}`)),
    ),
  );
  await page.evaluate(() => {
    window.loadingLines = [];
    const main = document.querySelector("main");
    const seen = () => {
      const line = main.querySelector(":scope > p.status")?.textContent;
      if (line?.startsWith("loading ")) window.loadingLines.push(line);
    };
    new MutationObserver(seen).observe(main, { childList: true, subtree: true, characterData: true });
  });
  await page.getByRole("button", { name: "Add project" }).click();
  await page.getByRole("heading", { name: "Projects", level: 2 }).first().waitFor();
  assert.deepEqual(await page.evaluate(() => window.loadingLines), []);
});

test("projects are added by typed path, listed most recently opened first, renamed and coloured", async () => {
  await page.getByRole("button", { name: "Add project" }).click();
  // the plain browser has no folder dialog: its error says so where it was asked
  await page.getByRole("button", { name: "Choose folder…" }).click();
  await page.getByText("no folder dialog outside the desktop window — type the folder's path instead.").waitFor();

  for (const folder of [alpha, beta]) {
    await page.getByLabel("Folder path").fill(folder);
    await page.getByRole("button", { name: "Add", exact: true }).click();
    await page.locator(".project-card", { hasText: folder }).waitFor();
  }
  assert.deepEqual(await sidebarProjects(), ["beta-app", "alpha-service"]);

  // a path that is empty is refused before anything is sent
  await page.getByRole("button", { name: "Add", exact: true }).click();
  await page.locator("#add-project-error").filter({ hasText: "Type the folder's path first." }).waitFor();

  // opening the older one puts it first
  await page.getByRole("list", { name: "Projects", exact: true }).getByRole("button", { name: "alpha-service" }).click();
  await page.waitForFunction(() => document.querySelector(".project-row")?.textContent === "alpha-service");
  assert.deepEqual(await sidebarProjects(), ["alpha-service", "beta-app"]);

  await page.getByRole("button", { name: "Rename beta-app" }).click();
  await page.getByLabel("New name for beta-app").fill("Beta storefront");
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByRole("list", { name: "Projects", exact: true }).getByRole("button", { name: "Beta storefront" }).waitFor();

  await page.getByRole("button", { name: "Colour of Beta storefront" }).click();
  await page.getByRole("group", { name: "Colours for Beta storefront" }).getByRole("button", { name: "Green" }).click();
  await page.waitForFunction(() =>
    [...document.querySelectorAll(".project-row")].some(
      (b) => b.textContent === "Beta storefront" && getComputedStyle(b.querySelector(".swatch")).backgroundColor === "rgb(62, 207, 142)",
    ),
  );
  await assertAccessible(page);
});

test("sessions are started, searched by title and deleted; what the daemon refuses shows in the menu", async () => {
  // the daemon is slow to stamp a project as opened: a session started
  // meanwhile still belongs to the project that was clicked
  await page.routeWebSocket(/^ws:\/\/127\.0\.0\.1:/, (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((m) => {
      if (typeof m === "string" && m.includes('"kind":"OpenProject"')) setTimeout(() => server.send(m), 1500);
      else server.send(m);
    });
    server.onMessage((m) => ws.send(m));
  });
  await page.reload();
  await signedIn(page);
  const projects = page.getByRole("list", { name: "Projects", exact: true });
  await projects.getByRole("button", { name: "alpha-service" }).click();
  await projects.locator('.project-row[aria-current="true"]').filter({ hasText: "alpha-service" }).waitFor();
  await sidebar().getByRole("button", { name: "New session", exact: true }).waitFor();
  await projects.getByRole("button", { name: "Beta storefront" }).click();
  const newSession = sidebar().getByRole("button", { name: "New session", exact: true });
  for (let n = 1; n <= 3; n++) {
    await newSession.click();
    await page.waitForFunction((n) => document.querySelectorAll(".session-row").length === n, n);
  }
  // the new one is the selected one, and the chat shows it
  assert.equal(await page.locator('.session-row[aria-current="true"]').count(), 1);
  assert.equal(await page.getByRole("main").getAttribute("aria-label"), "Chat");
  // a session without messages has no title of the daemon's: its start time names it
  const titles = await sessionTitles();
  assert.equal(titles.length, 3);
  for (const t of titles) assert.match(t, /^New session · /);

  const rows = page.locator(".session-item");
  const act = async (index, item) => {
    await rows.nth(index).hover();
    await rows
      .nth(index)
      .getByRole("button", { name: /^Actions for / })
      .click();
    await page.getByRole("menuitem", { name: item }).click();
  };
  // a fork and a new title need messages: the daemon's refusals show in the menu
  await act(0, "Fork");
  await page.getByRole("menu").getByRole("alert").filter({ hasText: "No messages found up to the specified message" }).waitFor();
  await page.keyboard.press("Escape");
  await page.getByRole("menu").waitFor({ state: "detached" });
  await act(1, "Regenerate title");
  await page.getByRole("menu").getByRole("alert").filter({ hasText: "No messages in this session" }).waitFor();
  await page.keyboard.press("Escape");
  await page.getByRole("menu").waitFor({ state: "detached" });
  assert.deepEqual(await sessionTitles(), titles);

  const search = page.getByLabel("Search sessions by title");
  await search.fill("ＮＥＷ SESSION");
  await page.waitForFunction(() => document.querySelectorAll(".session-row").length === 3);
  await search.fill("nothing like it");
  await page.getByText("No session matches.").waitFor();
  await search.fill("");
  await page.waitForFunction(() => document.querySelectorAll(".session-row").length === 3);

  const gone = await rows.nth(2).getAttribute("data-session");
  await act(2, "Delete…");
  await page.getByRole("menuitem", { name: "Delete for good" }).click();
  await page.waitForFunction(() => document.querySelectorAll(".session-row").length === 2);
  assert.equal(await page.locator(`[data-session="${gone}"]`).count(), 0);
  const kept = await page.locator(".session-item").evaluateAll((items) => items.map((i) => i.dataset.session));

  // the list is the daemon's: a reload finds the same sessions
  await page.reload();
  await page.getByRole("list", { name: "Projects", exact: true }).getByRole("button", { name: "Beta storefront" }).click();
  await page.waitForFunction(() => document.querySelectorAll(".session-row").length === 2);
  assert.deepEqual(
    (await page.locator(".session-item").evaluateAll((items) => items.map((i) => i.dataset.session))).sort(),
    [...kept].sort(),
  );
  await page.getByRole("button", { name: "Add project" }).click();
  await page.mouse.move(0, 0);
  await assertAccessible(page);
  await screenshot(page, "frame-projects-sessions.png");
});

test("the palette jumps to a session of another project", async () => {
  await page.getByRole("list", { name: "Projects", exact: true }).getByRole("button", { name: "alpha-service" }).click();
  await page.waitForFunction(() => document.querySelectorAll(".session-row").length === 0);
  await page.keyboard.press("Control+K");
  const input = page.getByRole("combobox", { name: "Jump to a project, session or screen" });
  // the sessions of Beta storefront, named by their start
  await input.fill("new session");
  const option = page.getByRole("option", { name: /Session\s*New session · .*Beta storefront/ }).first();
  await option.waitFor();
  assert.equal(await option.getAttribute("aria-selected"), "true");
  const target = (await option.getAttribute("id")).replace(/^palette-s:/, "");
  await assertAccessible(page);
  await screenshot(page, "frame-palette.png");
  await input.press("Enter");
  await page.getByRole("dialog").waitFor({ state: "detached" });
  await page.locator(`[data-session="${target}"] .session-row[aria-current="true"]`).waitFor();
  assert.equal(await page.locator('.project-row[aria-current="true"]').textContent(), "Beta storefront");

  // screens too
  await page.keyboard.press("Control+K");
  await input.fill("settings");
  await input.press("Enter");
  await page.getByRole("tab", { name: "Model providers" }).waitFor();
  // and a screen's tab, by its own name
  await page.keyboard.press("Control+K");
  await input.fill("Configuration");
  await page.getByRole("option", { name: /Configuration/ }).waitFor();
  await input.press("Enter");
  await page.getByRole("tab", { name: "Configuration", selected: true }).waitFor();
  await page.getByRole("tab", { name: "Model providers" }).click();
});

test("a provider's key goes to the vault and shows only as set", async () => {
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  await page.getByLabel("Kind of provider").selectOption("openai");
  await page.getByLabel("Provider name").fill("Work OpenAI");
  await page.getByRole("button", { name: "Add", exact: true }).click();
  const card = page.locator('[data-provider="work-openai"]');
  await card.waitFor();
  assert.equal(await card.locator("#provider-work-openai-key-status").textContent(), "not set");
  // the daemon's model list for the kind, once it has come
  // each model by its name, not its name and id
  await card
    .getByLabel("Model")
    .locator('option[value="gpt-4o"]', { hasText: /^GPT-4o$/ })
    .waitFor({ state: "attached" });
  await card.getByLabel("Model").selectOption("gpt-4o-mini");
  await card.getByText("Model set to GPT-4o Mini.").waitFor();

  const key = "sk-e2e-never-shown-0123456789";
  const use = card.getByRole("button", { name: "Use for new turns" });
  const before = await use.boundingBox();
  await card.getByLabel("API key").fill(key);
  await card.getByRole("button", { name: "Save key" }).click();
  await card.locator("#provider-work-openai-key-status").filter({ hasText: /^set$/ }).waitFor();
  // the saved key's place is said where "No key saved yet." was: nothing beneath moves
  await card
    .locator("#provider-work-openai-key-place")
    .filter({ hasText: /^Kept in / })
    .waitFor();
  assert.deepEqual(await use.boundingBox(), before);
  assert.equal(await card.getByLabel("API key").inputValue(), "");
  assert.ok(!(await page.content()).includes(key));

  await page.reload();
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  const again = page.locator('[data-provider="work-openai"]');
  await again.locator("#provider-work-openai-key-status").filter({ hasText: /^set$/ }).waitFor();
  assert.equal(await again.getByLabel("Model").inputValue(), "gpt-4o-mini");
  assert.ok(!(await page.content()).includes(key));
  // a key for another provider does not make the active one answer: set-up
  // is done once new turns use the keyed one
  if (!claudeInstalled) {
    await page.locator("#setup-reason").filter({ hasText: 'Work OpenAI can answer: choose it with "Use for new turns"' }).waitFor();
    await again.getByRole("button", { name: "Use for new turns" }).click();
    await again.getByText("Answers new turns").waitFor();
  }
  await page.locator("#setup-reason").waitFor({ state: "detached" });
  await assertAccessible(page);
  await screenshot(page, "settings-providers.png");
});

test("an MCP server is added, checked and removed", async () => {
  await page.getByRole("tab", { name: "MCP servers" }).click();
  await page.getByLabel("Id", { exact: true }).fill("waiter");
  await page.getByLabel("Name", { exact: true }).fill("Waiter");
  await page.getByLabel("Command", { exact: true }).fill("node");
  await page.getByLabel("Arguments, one per line").fill("-e\nsetTimeout(() => {}, 5000)");
  await page.getByLabel("Environment, NAME=value per line").fill("WAITER_TOKEN=hidden-value");
  await page.getByRole("button", { name: "Add server" }).click();
  const server = page.locator('[data-server="waiter"]');
  await server.waitFor();
  assert.equal(await server.locator(".command").textContent(), "node -e setTimeout(() => {}, 5000)");
  assert.ok(!(await page.content()).includes("hidden-value"));
  await server.getByRole("button", { name: "Check" }).click();
  await server.getByText("Starts correctly.").waitFor();
  await assertAccessible(page);
  await screenshot(page, "settings-mcp.png");
  await server.getByRole("button", { name: "Remove Waiter" }).click();
  await server.waitFor({ state: "detached" });

  // Configuration: the API address says what it changes; no group of
  // other apps' settings is listed while none holds anything (this window
  // reads none of them), and the part says so in a person's words
  await page.getByRole("tab", { name: "Configuration" }).click();
  await page.getByText("No other app saved settings here.").waitFor();
  await page.getByRole("heading", { name: "Settings of other Corvanta apps" }).waitFor();
  assert.match(
    await page
      .getByRole("textbox", { name: "API address" })
      .evaluate((e) => document.getElementById(e.getAttribute("aria-describedby")).textContent),
    /^The address of Corvanta's web service, kept in ~\/\.corvanta\/config\.json\. It travels with your settings when the daemon makes a cloud sync/,
  );
  assert.equal(await page.getByRole("list", { name: "Sections" }).count(), 0);
  // an address the daemon does not take (it answers Ok all the same) is
  // said so; one it takes is saved as the URL standard writes it
  const address = page.getByRole("textbox", { name: "API address" });
  const held = await address.inputValue();
  await address.fill("corvanta.example");
  await address.locator("xpath=..").getByRole("button", { name: "Save" }).click();
  await page
    .getByRole("alert")
    .filter({ hasText: `The daemon kept ${held}: “corvanta.example” is not a whole web address.` })
    .waitFor();
  await address.fill("https://api.corvanta.example");
  await address.locator("xpath=..").getByRole("button", { name: "Save" }).click();
  await page.getByText("API address saved.").waitFor();
  assert.equal(await address.inputValue(), "https://api.corvanta.example/");
  // a section another client stored is listed with its keys, and edited here
  const other = await daemonClient(env);
  assert.equal((await other.ask("UpdateConfig", { updates: { appearance: { theme: "dark" } } })).kind, "Ok");
  other.close();
  await page.getByRole("tab", { name: "Model providers" }).click();
  await page.getByRole("tab", { name: "Configuration" }).click();
  const sections = page.getByRole("list", { name: "Sections" });
  await sections.getByRole("button", { name: /^Appearance\s*1 key$/ }).waitFor();
  assert.equal(await sections.getByRole("button").count(), 1);
  await page.getByRole("textbox", { name: "Section appearance as JSON" }).fill("{ not json");
  await page.getByRole("button", { name: "Save section" }).click();
  await page
    .getByRole("alert")
    .filter({ hasText: /^Not valid JSON: / })
    .waitFor();
  await page.getByRole("textbox", { name: "Section appearance as JSON" }).fill('{"theme": "dark", "font_size": 14}');
  await page.getByRole("button", { name: "Save section" }).click();
  const keys = page.getByRole("table", { name: "Keys of Appearance" });
  await keys.getByRole("row", { name: 'theme "dark"' }).waitFor();
  await keys.getByRole("row", { name: "font_size 14" }).waitFor();
  await sections.getByRole("button", { name: /^Appearance\s*2 keys$/ }).waitFor();
  await assertAccessible(page);
  await screenshot(page, "settings-config.png");
  assert.deepEqual(errors, []);
});

test("a palette whose code does not load says so and leaves the window working", async () => {
  const other = await env.browser.newPage({ viewport: { width: 1280, height: 820 } });
  try {
    await other.route(/\/assets\/Palette-[\w-]+\.js$/, (route) => route.abort());
    await other.goto(`${env.url}/`);
    await signedIn(other);
    await other
      .getByRole("button", { name: /Jump to/ })
      .first()
      .click();
    const failed = other.getByRole("alertdialog", { name: "Jump to" });
    await failed.waitFor();
    assert.match(await failed.textContent(), /^Jump to… failed: .+/);
    await screenshot(other, "frame-palette-failed.png");
    await failed.getByRole("button", { name: "Close" }).click();
    await failed.waitFor({ state: "detached" });
    // the frame is still drawn and answers
    await other.getByRole("button", { name: "Add project" }).click();
    await other.getByRole("heading", { name: "Projects", level: 2 }).first().waitFor();
  } finally {
    await other.close();
  }
});
