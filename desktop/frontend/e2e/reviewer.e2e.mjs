// The code reviewer end to end: the page in Chromium on the bridge host,
// GitHub and the model as local stand-ins. The reviewer's GitHub token and
// model key are set on the Settings tab "Code reviewer"; a review of
// acme/widget#7 runs, its finding (the model's markup kept as text) is posted
// to the GitHub stand-in with that token, the review is found on the Jobs
// tab, and a custom rule is saved on the Rules tab.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { assertAccessible, screenshot, signedIn, startWindow } from "./harness.mjs";
import { startMessagesApi } from "./messages_api.mjs";
import { startGithub } from "./reviewer_helpers.mjs";

const FINDING = {
  file_path: "a.c",
  line_start: 1,
  line_end: 1,
  severity: "critical",
  title: "<b>Unchecked</b> write",
  body_md: "The write's result is ignored.",
};

let win, page, github, model;

before(async () => {
  github = await startGithub();
  model = await startMessagesApi(() => ({ blocks: [{ type: "text", text: JSON.stringify([FINDING]) }] }));
  win = await startWindow({
    env: {
      CORVANTA_GITHUB_API_URL: github.url,
      ANTHROPIC_BASE_URL: model.url,
      CORVANTA_GITHUB_PAT: "",
      GITHUB_TOKEN: "",
      ANTHROPIC_API_KEY: "",
      OPENAI_API_KEY: "",
    },
  });
  page = await win.browser.newPage({ viewport: { width: 1280, height: 860 } });
  await page.goto(`${win.url}/`);
  await signedIn(page);
});

after(async () => {
  await win?.close();
  github?.close();
  await model?.close();
});

const nav = (name) => page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name, exact: true });

test("the reviewer's credentials are set in Settings, a review runs and its finding is posted", async () => {
  await nav("Settings").click();
  await page.getByRole("tab", { name: "Code reviewer" }).click();
  const token = page.getByLabel("GitHub token", { exact: true });
  await token.waitFor();
  await assertAccessible(page);
  await token.fill("ghp-from-settings");
  await page.locator('[data-credential="github_token"]').getByRole("button", { name: "Save" }).click();
  await page.locator("#reviewer-github_token-status").filter({ hasText: /^set$/ }).waitFor();
  await page.getByLabel("Anthropic API key", { exact: true }).fill("sk-ant-from-settings");
  await page.locator('[data-credential="anthropic_api_key"]').getByRole("button", { name: "Save" }).click();
  await page.locator("#reviewer-anthropic_api_key-status").filter({ hasText: /^set$/ }).waitFor();
  assert.equal(await page.getByText("ghp-from-settings").count(), 0);
  await screenshot(page, "reviewer-settings.png");

  await nav("Code reviewer").click();
  await page.getByLabel("Pull request").fill("https://github.com/acme/widget/pull/7");
  await page.getByRole("button", { name: "Review", exact: true }).click();
  await page.locator("#reviewer-totals").filter({ hasText: "1 finding: 1 critical" }).waitFor();
  const finding = page.locator(".reviewer-finding");
  assert.equal(await finding.locator("strong").textContent(), FINDING.title);
  assert.equal(await finding.locator("b").count(), 0);
  assert.equal(model.headers[0]["x-api-key"], "sk-ant-from-settings");
  await assertAccessible(page);
  await screenshot(page, "reviewer-run.png");

  await finding.getByRole("checkbox").check();
  await page.getByRole("button", { name: "Post to the pull request" }).click();
  await page.getByText("Posted 1 of 1 to the pull request.").waitFor();
  assert.equal(github.comments.length, 1);
  assert.equal(github.comments[0].authorization, "Bearer ghp-from-settings");
  assert.match(github.comments[0].body.body, /\*\*<b>Unchecked<\/b> write\*\*/);
  assert.equal(github.comments[0].body.path, "a.c");
});

test("the review is on the Jobs tab with its finding", async () => {
  await page.getByRole("tab", { name: "Jobs" }).click();
  const row = page.locator(".jobs-row").filter({ hasText: "acme/widget#7" });
  await row.waitFor();
  assert.equal(await row.locator(".jobs-status").textContent(), "completed");
  await row.getByRole("button", { name: "Open acme/widget#7" }).click();
  await page.locator(".reviewer-job .reviewer-finding").waitFor();
  await assertAccessible(page);
  await screenshot(page, "reviewer-jobs.png");
});

test("a custom rule is saved and listed on the Rules tab", async () => {
  await page.getByRole("tab", { name: "Rules" }).click();
  await page.getByLabel("Name", { exact: true }).fill("no-todo");
  await page.getByLabel("YAML body").fill("pattern: TODO");
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await page.locator(".rules-row").filter({ hasText: "no-todo" }).waitFor();
  await assertAccessible(page);
  await screenshot(page, "reviewer-rules.png");
  // a second rule of the same name: the store's refusal is shown at the form
  await page.getByLabel("Name", { exact: true }).fill("no-todo");
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await page.locator("#rules-error").filter({ hasText: "UNIQUE" }).waitFor();
});
