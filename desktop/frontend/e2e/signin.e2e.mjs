// The screens that work with the person's account, end to end: a window
// whose daemon holds no account token. Comms, Class overview and Learning
// path say they need the account and offer the sign-in; the sign-in page (a
// stand-in of the sign-in service) sends the browser back to the daemon's
// sign-in relay with the token, and the screens then work with it (the
// stand-in comms service sees the token). A callback with a state of its
// own plants nothing. Organisation and Billing take the organisation from
// the account (its profile's and its projects'), with a picker when there
// are several, and ask for no typed id.
import { once } from "node:events";
import { createServer } from "node:http";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { assertAccessible, screenshot, signedIn, startWindow } from "./harness.mjs";
import { daemonClient, openScreen, until } from "./account_helpers.mjs";
import { startCommsApi } from "./comms_api.mjs";

const ACCOUNT_TOKEN = "e2e-signed-in-account-7d41";
let win, page, comms, auth, client;
// what the window asked the program to open in the browser
const opened = [];
// the program's "open in the browser" fails while set
let openFails = false;
const pageErrors = [];

// The sign-in service's page: it signs the person in at once and sends the
// browser back to the address it was given, with the token and the state.
async function startSignInService() {
  const asked = [];
  const server = createServer((req, res) => {
    const url = new URL(req.url, "http://stand-in");
    asked.push(url);
    if (url.pathname !== "/desktop/sign-in") return res.writeHead(404).end();
    const back = new URL(url.searchParams.get("redirect_uri"));
    back.searchParams.set("token", ACCOUNT_TOKEN);
    back.searchParams.set("state", url.searchParams.get("state") ?? "");
    res.writeHead(302, { Location: back.href }).end();
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return { url: `http://127.0.0.1:${server.address().port}`, asked, close: () => server.close() };
}

before(async () => {
  comms = await startCommsApi({ token: ACCOUNT_TOKEN });
  auth = await startSignInService();
  win = await startWindow({
    env: {
      COMMS_API_URL: comms.url,
      CORVANTA_AUTH_URL: auth.url,
      // the account service and the gateway are not there
      CORVANTA_BACKEND_URL: "http://127.0.0.1:9",
      CORVANTA_GATEWAY_URL: "http://127.0.0.1:9",
    },
  });
  page = await win.browser.newPage({ viewport: { width: 1200, height: 800 } });
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  // the program's "open in the browser", as the window's program does it
  await page.route(`${win.url}/invoke`, async (route) => {
    const body = JSON.parse(route.request().postData() ?? "{}");
    if (body.cmd !== "plugin:shell|open") return route.continue();
    opened.push(body.args.path);
    // a browser that cannot be started: the opener's error quotes the address, as GIO's does
    if (openFails)
      return route.fulfill({ contentType: "application/json", body: JSON.stringify({ error: `cannot open ${body.args.path}` }) });
    await route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: null }) });
  });
  await page.goto(`${win.url}/`);
  await signedIn(page);
  client = await daemonClient(win);
  const folder = join(win.home, "work", "team");
  mkdirSync(folder, { recursive: true });
  const made = await client.ask("CreateProject", { name: "team", path: folder, color: null, org_id: null });
  assert.equal(made.kind, "ProjectCreated", JSON.stringify(made));
  await page.reload();
  await signedIn(page);
});

after(async () => {
  client?.close();
  await win?.close();
  comms?.close();
  auth?.close();
  assert.deepEqual(pageErrors, []);
});

const main = () => page.getByRole("main");
const offer = () => main().getByRole("region", { name: "Sign in to your Corvanta account" });
const SCREENS = [
  ["Agents & tools", "Comms"],
  ["Account", "Class overview"],
  ["Learning", "Learning path"],
];

test("the account's screens say they need a sign-in and offer it, not the daemon's refusal", async () => {
  for (const [group, title] of SCREENS) {
    await openScreen(page, group, title);
    await offer().getByRole("button", { name: "Sign in…" }).waitFor();
    assert.doesNotMatch(await main().innerText(), /No auth token/);
    await assertAccessible(page);
    await screenshot(page, `signin-offer-${title.toLowerCase().replace(/ /g, "-")}.png`);
  }
  await page.setViewportSize({ width: 900, height: 600 });
  await screenshot(page, "signin-offer-900.png");
  await page.setViewportSize({ width: 1200, height: 800 });
});

test("a callback that does not carry the daemon's sign-in state plants no token", async () => {
  const health = `http://127.0.0.1:${win.daemonPort + 1}`;
  const tab = await win.browser.newPage();
  await tab.goto(`${health}/oauth-callback?token=someone-elses&state=guessed`);
  await tab.close();
  const profile = await client.ask("GetAccountProfile");
  assert.equal(profile.data.signed_in, false);
});

test("a browser that cannot be opened is said without the sign-in's state", async () => {
  await openScreen(page, "Agents & tools", "Comms");
  openFails = true;
  try {
    await offer().getByRole("button", { name: "Sign in…" }).click();
    const error = offer().getByRole("alert");
    await error.waitFor();
    const state = new URL(opened.at(-1)).searchParams.get("state");
    assert.ok(state, opened.at(-1));
    assert.match(await error.innerText(), /The browser could not open the sign-in page: cannot open the sign-in page/);
    assert.doesNotMatch(await page.locator("body").innerText(), new RegExp(state));
  } finally {
    openFails = false;
    opened.length = 0;
  }
});

test("the sign-in in the browser comes back to the daemon, and the screens then work with the account", async () => {
  await openScreen(page, "Agents & tools", "Comms");
  await offer().getByRole("button", { name: "Sign in…" }).click();
  await until(() => opened.length > 0);
  const signInPage = new URL(opened[0]);
  assert.equal(signInPage.origin + signInPage.pathname, `${auth.url}/desktop/sign-in`);
  assert.equal(signInPage.searchParams.get("redirect_uri"), `http://127.0.0.1:${win.daemonPort + 1}/oauth-callback`);
  await offer().getByRole("status").waitFor();
  // the person's browser: the sign-in page, then the daemon's relay
  const browserTab = await win.browser.newPage();
  await browserTab.goto(signInPage.href);
  await browserTab.getByText("Signed in to Corvanta").waitFor();
  await browserTab.close();
  // the screen opens by itself, and the comms service sees the account's token
  await main().getByText("No channel yet.").waitFor();
  assert.equal(await offer().count(), 0);
  await main().getByLabel("New channel name").fill("general");
  await main().getByRole("button", { name: "Add channel" }).click();
  await main().getByRole("heading", { name: "# general" }).waitFor();
  await assertAccessible(page);
  await screenshot(page, "signin-comms-signed-in.png");
  for (const [group, title] of SCREENS.slice(1)) {
    await openScreen(page, group, title);
    await main().locator("h2", { hasText: title }).waitFor();
    // the account service is away: its error, and no sign-in offer
    await main().getByRole("alert").first().waitFor();
    assert.equal(await offer().count(), 0, title);
    assert.doesNotMatch(await main().innerText(), /No auth token/);
  }
});

test("Organisation and Billing take the account's organisations, with a picker for several", async () => {
  for (const title of ["Organisation", "Billing"]) {
    await openScreen(page, "Account", title);
    await main().locator("#org-none").waitFor();
    assert.equal(await main().getByLabel("Organisation id").count(), 0);
    assert.equal(await main().getByRole("textbox").count(), 0, `${title} asks for a typed organisation`);
  }
  await assertAccessible(page);
  // one organisation: the profile's, taken without a question
  const set = await client.ask("SetAccountProfile", { profile: { account_type: "individual", org_id: "acme" } });
  assert.equal(set.kind, "AccountProfileSet", JSON.stringify(set));
  await openScreen(page, "Account", "Organisation");
  await main().locator("#org-current", { hasText: "acme" }).waitFor();
  await main().locator("#key-status").filter({ hasText: "No key yet." }).waitFor();
  // a project of another organisation: both, to choose from
  const folder = join(win.home, "work", "globex-site");
  mkdirSync(folder, { recursive: true });
  const made = await client.ask("CreateProject", { name: "globex-site", path: folder, color: null, org_id: "globex" });
  assert.equal(made.kind, "ProjectCreated", JSON.stringify(made));
  await openScreen(page, "Account", "Billing");
  const picker = main().getByLabel("Organisation", { exact: true });
  await picker.waitFor();
  assert.deepEqual(await picker.locator("option").allTextContents(), ["acme", "globex"]);
  await picker.selectOption("globex");
  await main().locator("#plan-error, #billing-plan").first().waitFor();
  await assertAccessible(page);
  await screenshot(page, "signin-billing-organisations.png");
  await openScreen(page, "Account", "Organisation");
  assert.equal(await main().getByLabel("Organisation", { exact: true }).inputValue(), "globex");
  await page.setViewportSize({ width: 900, height: 600 });
  await screenshot(page, "signin-organisation-900.png");
});
