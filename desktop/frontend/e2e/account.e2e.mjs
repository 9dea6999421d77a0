// The account screens end to end against the real daemon: the vault (a
// secret set, rotated, imported from a KEY=VALUE file and removed, its
// value found nowhere in the page or its storage; a project's missing
// secrets), the security scan of a real git repository, and the costs of a
// ledger the daemon loads at start (charts and tables by day, model and
// project; a budget reached and shown; an export), axe on every screen.
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { assertAccessible, screenshot, signedIn, startWindow } from "./harness.mjs";
import { daemonClient, openScreen, storedText } from "./account_helpers.mjs";

const NOW = Math.floor(Date.now() / 1000);
const DAY = 86400;
const entry = (id, ago, model, project, cost) => ({
  id,
  timestamp: NOW - ago * DAY,
  provider: "anthropic",
  model,
  project_id: project,
  session_id: `s-${id}`,
  agent_id: null,
  agent_role: null,
  input_tokens: 1000,
  output_tokens: 500,
  cached_tokens: 0,
  cost_usd: cost,
  compute_minutes: 0,
});
// today's spend alone is above the budget the test sets
const LEDGER = [
  entry("a", 2, "claude-opus-4", "p-shop", 1.5),
  entry("b", 2, "claude-sonnet-4", "p-blog", 0.25),
  entry("c", 0, "claude-opus-4", "p-shop", 2.0),
  entry("d", 0, "claude-haiku-3.5", "p-blog", 0.05),
];

const SECRET = "sk-ant-e2e-never-on-the-page-7f31c2";
const ROTATED = "sk-ant-e2e-rotated-value-0b55ad";
const IMPORTED = "imported-value-9d81e0";

let win, page;
const pageErrors = [];

before(async () => {
  win = await startWindow({ files: { "config/corvanta/cost_entries.json": JSON.stringify(LEDGER) } });
  page = await win.browser.newPage({ viewport: { width: 1280, height: 900 } });
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  await page.goto(`${win.url}/`);
  await signedIn(page);
});

after(async () => {
  await win?.close();
});

const row = (name) => page.locator(`tr[data-secret="${name}"]`);

async function assertNoValues(values) {
  const html = await page.content();
  const stored = await storedText(page);
  const fields = await page.locator("input").evaluateAll((all) => all.map((i) => i.value).join("\n"));
  for (const v of values) {
    assert.ok(!html.includes(v), `the page holds ${v}`);
    assert.ok(!stored.includes(v), `the page's storage holds ${v}`);
    assert.ok(!fields.includes(v), `a field still holds ${v}`);
  }
}

test("a secret is set, rotated and removed; its value is nowhere in the page or its storage", async () => {
  await openScreen(page, "Account", "Vault & security");
  await page.getByText("No secret in this scope yet.").waitFor();
  await page.getByLabel("Name", { exact: true }).fill("ANTHROPIC_KEY");
  await page.getByLabel("Value", { exact: true }).fill(SECRET);
  await page.getByRole("button", { name: "Set secret" }).click();
  await page.getByRole("status").filter({ hasText: "Secret 'ANTHROPIC_KEY' stored" }).waitFor();
  // the kind as chosen, the provider as the daemon detected it from the value
  assert.equal(await row("ANTHROPIC_KEY").locator("td").first().innerText(), "api_key");
  assert.equal(await row("ANTHROPIC_KEY").locator("td").nth(1).innerText(), "anthropic");
  assert.equal(await row("ANTHROPIC_KEY").locator("td").nth(3).innerText(), "—");
  await assertNoValues([SECRET]);
  // the daemon holds the value itself
  assert.equal(await daemonValue("ANTHROPIC_KEY"), SECRET);

  await page.getByRole("button", { name: "Rotate ANTHROPIC_KEY" }).click();
  await page.getByLabel("New value of ANTHROPIC_KEY").fill(ROTATED);
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await row("ANTHROPIC_KEY").locator("td").nth(3).filter({ hasNotText: "—" }).waitFor();
  assert.equal(await daemonValue("ANTHROPIC_KEY"), ROTATED);
  await assertNoValues([SECRET, ROTATED]);
  await assertAccessible(page);
  await screenshot(page, "account-vault.png");

  await page.getByRole("button", { name: "Remove ANTHROPIC_KEY" }).click();
  await row("ANTHROPIC_KEY").getByRole("button", { name: "Remove", exact: true }).click();
  await row("ANTHROPIC_KEY").waitFor({ state: "detached" });
});

test("a KEY=VALUE file is imported into a project's scope, which then lacks no declared secret", async () => {
  const folder = join(win.home, "work", "shop");
  mkdirSync(join(folder, ".corvanta"), { recursive: true });
  writeFileSync(
    join(folder, ".corvanta", "secrets.json"),
    JSON.stringify({ required: [{ name: "DB_URL", type: "connection_string", scope: "project" }] }),
  );
  const envFile = join(win.home, "shop.env");
  writeFileSync(envFile, `# the shop\nDB_URL=postgres://shop@localhost/${IMPORTED}\nTOKEN='ghp_${IMPORTED}'\nnot a line\n`);
  await page.getByRole("complementary").getByRole("button", { name: "Add project" }).click();
  await page.getByLabel("Folder path").fill(folder);
  await page.getByRole("button", { name: "Add", exact: true }).click();
  await page.getByRole("main", { name: "Projects" }).getByText("shop", { exact: true }).first().waitFor();

  await openScreen(page, "Account", "Vault & security");
  await page.getByLabel("Scope").selectOption({ label: "Project: shop" });
  await page.locator("#missing-secrets").filter({ hasText: "DB_URL" }).waitFor();
  await page.getByLabel("Path of the file to import").fill(envFile);
  await page.getByRole("button", { name: "Import", exact: true }).click();
  await page.getByRole("status").filter({ hasText: "2 imported, 1 skipped." }).waitFor();
  assert.equal(await row("DB_URL").locator("td").first().innerText(), "connection_string");
  assert.equal(await row("TOKEN").locator("td").first().innerText(), "token");
  await page.locator("#missing-secrets").filter({ hasText: "Every secret the project declares" }).waitFor();
  // the global scope lists none of the project's
  await page.getByLabel("Scope").selectOption("global");
  await page.getByText("No secret in this scope yet.").waitFor();
  await assertNoValues([IMPORTED]);

  // a file that is not there: the daemon's words where the import was asked
  await page.getByLabel("Path of the file to import").fill(join(win.home, "missing.env"));
  await page.getByRole("button", { name: "Import", exact: true }).click();
  await page
    .getByRole("alert")
    .filter({ hasText: `File not found: ${join(win.home, "missing.env")}` })
    .waitFor();
});

test("a plugin's repository is scanned and its findings shown gravest first", async () => {
  const repo = join(win.home, "plugin-repo");
  mkdirSync(join(repo, "src"), { recursive: true });
  writeFileSync(join(repo, "src", "a.js"), "const x = 1;\nconst y = eval(input);\n");
  writeFileSync(join(repo, "src", "b.js"), "const fs = require('fs');\nfs.readFileSync('x');\n");
  const git = (...args) =>
    execFileSync("git", ["-C", repo, ...args], {
      env: { ...process.env, GIT_AUTHOR_NAME: "t", GIT_AUTHOR_EMAIL: "t@t", GIT_COMMITTER_NAME: "t", GIT_COMMITTER_EMAIL: "t@t" },
    });
  git("init", "-q");
  git("add", ".");
  git("commit", "-qm", "plugin");

  await page.getByRole("tab", { name: "Security scan" }).click();
  await page.getByLabel("Repository address").fill(`file://${repo}`);
  await page.getByRole("button", { name: "Scan" }).click();
  await page.locator("#scan-verdict").waitFor();
  // one critical (30) and one medium (7)
  assert.equal(await page.locator("#scan-verdict").textContent(), "warning · 63/100");
  const rows = page.locator("#scan-report-card tbody tr");
  assert.deepEqual(await rows.evaluateAll((all) => all.map((r) => r.dataset.severity)), ["critical", "medium"]);
  assert.match(await rows.first().innerText(), /src\/a\.js:2/);
  await assertAccessible(page);
  await screenshot(page, "account-scan.png");

  await page.getByLabel("Repository address").fill(`file://${join(win.home, "no-such-repo")}`);
  await page.getByRole("button", { name: "Scan" }).click();
  await page
    .getByRole("alert")
    .filter({ hasText: /Security scan failed: git clone failed/ })
    .waitFor();
});

test("the ledger's spend by day, model and project, and a budget reached", async () => {
  await openScreen(page, "Account", "Costs");
  await page.locator("#cost-total").filter({ hasText: "$3.80" }).waitFor();
  assert.equal(await page.locator(".chart canvas").count(), 3);
  const cells = async (id) => (await page.locator(`#${id} tbody tr`).allInnerTexts()).map((t) => t.split("\t").slice(0, 2).join(" "));
  assert.deepEqual(await cells("by-model-table"), ["claude-opus-4 $3.50", "claude-sonnet-4 $0.25", "claude-haiku-3.5 $0.05"]);
  assert.deepEqual(await cells("by-project-table"), ["p-shop $3.50", "p-blog $0.30"]);
  // three days, the middle one without spend
  await page.getByText("As a table").click();
  assert.deepEqual(
    (await cells("day-table")).map((t) => t.split(" ")[1]),
    ["$1.75", "$0.00", "$2.05"],
  );
  await assertAccessible(page);
  await screenshot(page, "account-costs.png");

  // the export is the daemon's text, offered for saving
  await page.getByRole("button", { name: "Export CSV" }).click();
  const download = page.waitForEvent("download");
  await page.locator("#export-link").click();
  // saved by the test: the run's shared browser keeps its downloads to itself
  const saved = join(win.home, "export.csv");
  await (await download).saveAs(saved);
  const { readFileSync } = await import("node:fs");
  const csv = readFileSync(saved, "utf8").trim().split("\n");
  assert.equal(
    csv[0],
    "id,timestamp,provider,model,project_id,session_id,agent_id,agent_role,input_tokens,output_tokens,cached_tokens,cost_usd",
  );
  assert.equal(csv.length, 5);

  await page.getByRole("tab", { name: "Budgets" }).click();
  await page.getByText("No budget is set.").waitFor();
  await page.getByLabel("Monthly (USD)").fill("1");
  await page.getByRole("button", { name: "Save budgets" }).click();
  await page.getByRole("status").filter({ hasText: "Budget config updated" }).waitFor();
  const line = page.locator(".budget-line").first();
  assert.equal(await line.getAttribute("data-state"), "exceeded");
  assert.match(await line.innerText(), /reached/i);
  assert.match(await page.locator("#budget-banner").innerText(), /Budget reached: This month \$\d+\.\d\d of \$1\.00/);
  // a bad amount is refused before anything is sent
  await page.getByLabel("Per provider").fill("anthropic=lots");
  await page.getByRole("button", { name: "Save budgets" }).click();
  await page.getByRole("alert").filter({ hasText: "Line 1 is not name=amount." }).waitFor();
  await assertAccessible(page);
  await screenshot(page, "account-budgets.png");
});

test("the model strategy of a project is stored and read back; the advisor's tab opens", async () => {
  await page.getByRole("tab", { name: "Model strategy" }).click();
  await page.getByLabel("Primary model").fill("claude-sonnet-4");
  await page.getByLabel("Mode", { exact: true }).selectOption("cost");
  await page.getByRole("button", { name: "Save strategy" }).click();
  await page.getByRole("tab", { name: "Budgets" }).click();
  await page.getByRole("tab", { name: "Model strategy" }).click();
  await page.getByLabel("Primary model").and(page.locator('[value="claude-sonnet-4"]')).waitFor();
  assert.equal(await page.getByLabel("Mode", { exact: true }).inputValue(), "cost");
  // the routing in words, its stored JSON under Details
  const routing = page.getByRole("region", { name: "Routing of every project" });
  assert.match(await routing.locator("#routing-words").innerText(), /providers tried in the order anthropic/);
  await routing.getByText("Details", { exact: true }).click();
  assert.match(await routing.locator("#routing").innerText(), /"provider_order"/);
  await assertAccessible(page);
  await page.getByRole("tab", { name: "Advisor" }).click();
  await page.getByRole("button", { name: "Analyse the project" }).waitFor();
  await assertAccessible(page);
  assert.deepEqual(pageErrors, []);
});

// The value as the daemon answers it, asked over the test's own socket.
async function daemonValue(name) {
  const client = await daemonClient(win);
  const answer = await client.ask("VaultGet", { scope: { type: "global" }, name });
  client.close();
  return answer.data?.value;
}
