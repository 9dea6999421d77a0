// The Organisation and Billing screens end to end: the page in Chromium on
// the bridge host, whose desktop commands reach the reviewer's state
// database and a local stand-in of the payment service. The organisation's
// billing row and a month's usage are put into that database once a first
// command has made it, as the payment service's webhook and the reviews
// would.
import { execFileSync } from "node:child_process";
import { once } from "node:events";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { assertAccessible, screenshot, signedIn, startWindow, until } from "./harness.mjs";
import { openScreen, storedText } from "./account_helpers.mjs";

const KEY = "sk_test_e2e_organisation";
let win, page, stripe;

// The payment service's few endpoints the billing commands use.
async function startStripe() {
  const requests = [];
  const server = createServer(async (req, res) => {
    let body = "";
    for await (const piece of req) body += piece;
    requests.push({ method: req.method, url: req.url, authorization: req.headers.authorization, body });
    const json = (status, value) => {
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end(JSON.stringify(value));
    };
    const path = req.url.split("?")[0];
    if (req.method === "GET" && path === "/v1/invoices")
      return json(200, {
        has_more: false,
        data: [
          {
            id: "in_feb",
            amount_paid: 4900,
            period_start: 1706745600,
            period_end: 1709164800,
            status: "paid",
            invoice_pdf: "https://pdf/in_feb",
          },
          { id: "in_jan", amount_paid: 4900, period_start: 1704067200, period_end: 1706745600, status: "open", invoice_pdf: null },
        ],
      });
    if (req.method === "POST" && path === "/v1/checkout/sessions") return json(400, { error: { message: `No such price; key ${KEY}` } });
    json(404, { error: { message: "Not Found" } });
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return { url: `http://127.0.0.1:${server.address().port}`, requests, close: () => server.close() };
}

// answers of the account's profile the page has yet to get
let heldProfiles = 0;

before(async () => {
  stripe = await startStripe();
  win = await startWindow({ env: { CORVANTA_STRIPE_API_URL: stripe.url, STRIPE_SECRET_KEY: KEY } });
  const context = await win.browser.newContext({
    viewport: { width: 1280, height: 900 },
    permissions: ["clipboard-read", "clipboard-write"],
  });
  // the account's profile is answered a second late, as a busy daemon
  // may: what is typed into the profile's form before it comes must stay
  await context.routeWebSocket(new RegExp(`^ws://127\\.0\\.0\\.1:${win.daemonPort}/?$`), (ws) => {
    const daemonSide = ws.connectToServer();
    ws.onMessage((m) => daemonSide.send(m));
    daemonSide.onMessage((m) => {
      if (!String(m).includes('"kind":"AccountProfileResult"')) return ws.send(m);
      heldProfiles += 1;
      setTimeout(() => {
        ws.send(m);
        heldProfiles -= 1;
      }, 1000);
    });
  });
  page = await context.newPage();
  await page.goto(`${win.url}/`);
  await signedIn(page);
  // any billing command brings the database to its schema
  await page.evaluate(() => window.__corvanta.invoke("reviewer_get_billing_info", { orgId: "acme" }));
  const db = join(win.home, ".corvanta", "state.db");
  execFileSync("sqlite3", [
    db,
    "INSERT INTO org_billing (org_id, plan, status, stripe_customer_id, stripe_subscription_id, updated_at) " +
      "VALUES ('acme', 'team', 'active', 'cus_e2e_0123456', 'sub_e2e', 'now');" +
      "INSERT INTO reviewer_usage_events (org_id, review_id, ts, tokens_in, tokens_out, cost_usd_cents) VALUES " +
      "('acme', 'r1', '2024-02-03T10:00:00+00:00', 1200, 300, 180), ('acme', 'r2', '2024-02-03T11:00:00+00:00', 800, 90, 95), " +
      "('acme', 'r3', '2024-02-11T09:00:00+00:00', 400, 60, 40), ('acme', 'r4', '2024-02-20T16:00:00+00:00', 2600, 700, 310);",
  ]);
});

after(async () => {
  await win?.close();
  stripe?.close();
});

test("the organisation's settings are read and changed through its commands, a SCIM token only on the clipboard", async () => {
  await openScreen(page, "Account", "Organisation");
  await page.locator("#org-none").waitFor();
  await assertAccessible(page);
  // the organisation is the account's own: the profile names it
  await openScreen(page, "Account", "Account profile");
  await page.getByLabel("Organisation").fill("acme");
  // the held answer comes after the typing, before the click
  await until(() => heldProfiles === 0, "the account's profile answered");
  await page.getByRole("button", { name: "Save the profile" }).click();
  await page.getByText("Saved: a individual account").waitFor();
  await openScreen(page, "Account", "Organisation");
  await page.locator("#org-current", { hasText: "acme" }).waitFor();
  await page.locator("#key-status").filter({ hasText: "No key yet." }).waitFor();

  await page.getByLabel("Identity provider sign-in address").fill("https://idp.example/saml");
  await page.getByLabel("Entity id").fill("urn:acme:reviewer");
  await page.getByRole("button", { name: "Save sign-on settings" }).click();
  await page
    .locator("#sso-state")
    .filter({ hasText: /^configured$/ })
    .waitFor();

  await page.getByRole("button", { name: "Copy a new token" }).click();
  await page.getByText(/^A new 64-character token is on the clipboard/).waitFor();
  const token = await page.evaluate(() => navigator.clipboard.readText());
  assert.match(token, /^[0-9a-f]{64}$/);
  assert.equal((await page.content()).includes(token), false);
  assert.equal((await storedText(page)).includes(token), false);

  await page.getByLabel("Address ranges (CIDR), one a line").fill("10.0.0.0/8\n192.168.1.0/24");
  await page.getByRole("button", { name: "Save allow-list" }).click();
  await page.getByText("Saved 2 ranges.").waitFor();
  await page.getByRole("button", { name: "Rotate key" }).click();
  await page.locator("#key-history tbody tr").first().waitFor();
  await page.getByLabel("Region").selectOption("eu");
  await page.getByRole("button", { name: "Set region" }).click();
  await page.locator("#residency-current").filter({ hasText: "current: eu" }).waitFor();
  await assertAccessible(page);
  await screenshot(page, "organisation-keys.png");
  await page.getByRole("heading", { name: "Organisation", exact: true }).scrollIntoViewIfNeeded();
  await screenshot(page, "organisation.png");

  // a refusal is shown at the form that asked
  await page.getByLabel("Address ranges (CIDR), one a line").fill("10.0.0.0/8\n10.0.0.0/33");
  await page.getByRole("button", { name: "Save allow-list" }).click();
  await page.locator("#allowlist-error").filter({ hasText: "Invalid CIDR: 10.0.0.0/33" }).waitFor();
});

test("the plan, the invoices and a month's usage are shown, a refused checkout with the command's text", async () => {
  await openScreen(page, "Account", "Billing");
  await page.locator("#billing-plan").filter({ hasText: "team" }).waitFor();
  assert.match(await page.locator("#billing-plan").innerText(), /customer cus_e2e_…/);
  await page.locator(".invoice-row").nth(1).waitFor();
  assert.deepEqual(await page.locator(".invoice-row td:first-child").allTextContents(), ["in_feb", "in_jan"]);
  await page.getByLabel("Month").fill("2024-02");
  await page.getByRole("button", { name: "Show usage" }).click();
  await page.locator("#usage-summary").filter({ hasText: "2024-02-01 to 2024-02-29: 4 reviews" }).waitFor();
  assert.equal(await page.locator("#usage-days tbody tr").count(), 3);
  await page.getByRole("button", { name: "Start checkout" }).click();
  const refusal = page.locator("#billing-action-error");
  await refusal.filter({ hasText: "stripe checkout error 400" }).waitFor();
  assert.equal((await page.content()).includes(KEY), false);
  assert.ok(stripe.requests.every((r) => r.authorization === `Basic ${Buffer.from(`${KEY}:`).toString("base64")}`));
  await assertAccessible(page);
  await screenshot(page, "billing.png");
});
