// A new session whose default provider cannot answer: the Claude CLI
// answers new turns and is not installed, an Anthropic provider with its key
// is set up beside it. The chat says so above the composer and one click
// puts the session, and the sessions after it, on the provider that can.
import { existsSync, mkdirSync } from "node:fs";
import { delimiter, join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { chatControls, until } from "./chat_helpers.mjs";
import { assertAccessible, screenshot, startWindow } from "./harness.mjs";
import { lastUserText, startMessagesApi } from "./messages_api.mjs";

const model = (body) => ({ blocks: [{ type: "text", text: `Answered: ${lastUserText(body)}` }] });

// PATH without the folders that hold a claude command.
const withoutClaude = (path) =>
  path
    .split(delimiter)
    .filter((dir) => !existsSync(join(dir, "claude")))
    .join(delimiter);

let api, win, page, ui;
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
    env: { ANTHROPIC_BASE_URL: api.url, PATH: withoutClaude(process.env.PATH ?? "") },
  });
  mkdirSync(join(win.home, "work", "pick"), { recursive: true });
  page = await win.browser.newPage({ viewport: { width: 1280, height: 860 } });
  await page.goto(`${win.url}/`);
  ui = chatControls(page, "pick");
  await ui.signedIn();
});
after(async () => {
  await win?.close();
  await api?.close();
});

test("a new session on a default that cannot answer says so, and one click moves it to one that can", async () => {
  await ui.newSessionIn(join(win.home, "work", "pick"));
  const notice = page.locator(".chat-provider-notice");
  await notice
    .getByText(
      'Claude Max, which is chosen for new turns, needs the "claude" command, which is not installed: this session\'s messages cannot be answered.',
    )
    .waitFor();
  await assertAccessible(page);
  await screenshot(page, "provider-cannot-answer.png");
  await notice.getByRole("button", { name: "Use My Anthropic for new turns" }).click();
  await notice.waitFor({ state: "detached" });
  const providerBox = page.getByLabel("Provider of the next turn");
  await until(async () => (await providerBox.inputValue()) === "my-anthropic", "the bar on My Anthropic");

  await ui.send("hello there");
  await ui.answers().filter({ hasText: "Answered: hello there" }).waitFor();
  assert.equal(api.headers.at(-1)["x-api-key"], "sk-ant-mine");

  // the provider answers new turns now: the next session starts on it
  await ui.newSession();
  await until(async () => (await providerBox.inputValue()) === "my-anthropic", "the new session on My Anthropic");
  assert.equal(await notice.count(), 0);
  await ui.send("and again");
  await ui.answers().filter({ hasText: "Answered: and again" }).waitFor();
});
