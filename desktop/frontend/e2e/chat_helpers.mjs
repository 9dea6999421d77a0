// What the chat's end-to-end tests share: the window on the Anthropic API
// provider with the Messages API stand-in as its model, a project folder
// with its notes, and the chat's controls as a person finds them.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { signedIn, startWindow, until, WAIT_MS } from "./harness.mjs";
export { listenerPid, until } from "./harness.mjs";
import { standInWindow, startMessagesApi } from "./messages_api.mjs";

// Starts the stand-in answering with `model`, the window, and a page signed
// in at this size; the project folder `name` (not yet added) holds NOTES.md.
export async function startChat(model, { name, viewport }) {
  const api = await startMessagesApi(model);
  const win = await startWindow(standInWindow(api));
  const projectDir = join(win.home, "work", name);
  mkdirSync(projectDir, { recursive: true });
  writeFileSync(join(projectDir, "NOTES.md"), "ship on Friday\n");
  const page = await win.browser.newPage({ viewport });
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  await page.goto(`${win.url}/`);
  const ui = chatControls(page, name);
  await ui.signedIn();
  return { api, win, page, projectDir, pageErrors, ...ui };
}

export async function stopChat({ win, api }) {
  await win?.close();
  await api?.close();
}

export function chatControls(page, projectName) {
  const sidebar = () => page.getByRole("complementary");
  const composer = () => page.getByRole("textbox", { name: "Message" });
  // New session in the sidebar, and its empty conversation open: until the
  // daemon has made it, the composer is still the open session's
  const newSession = async () => {
    await sidebar().getByRole("button", { name: "New session", exact: true }).click();
    await page.locator(".chat-empty").waitFor();
    await composer().waitFor();
  };
  return {
    // the page has started the daemon and signed in
    signedIn: () => signedIn(page),
    sidebar,
    project: () => sidebar().getByRole("list", { name: "Projects", exact: true }).getByRole("button", { name: projectName }),
    sessionRows: () => sidebar().locator(".session-row"),
    composer,
    answers: () => page.getByLabel("Answer", { exact: true }),
    idle: (timeout = WAIT_MS) => page.getByRole("button", { name: "Send the message" }).waitFor({ timeout }),
    async send(text) {
      await composer().fill(text);
      await composer().press("Enter");
    },
    newSession,
    // the project's folder typed on the Projects screen (the daemon names it
    // after the folder), then New session in the sidebar
    async newSessionIn(folder) {
      await sidebar().getByRole("button", { name: "Add project" }).click();
      await page.getByLabel("Folder path").fill(folder);
      await page.getByRole("button", { name: "Add", exact: true }).click();
      await sidebar()
        .getByRole("list", { name: "Projects", exact: true })
        .getByRole("button", { name: projectName })
        .and(page.locator('[aria-current="true"]'))
        .waitFor();
      await newSession();
    },
  };
}

// Opens the session's checkpoints as a person does: with the Checkpoints
// button, which a narrow bar keeps behind "Context and checkpoints" (with
// the approvals, in a narrower one).
export async function openCheckpoints(page) {
  const button = page.getByRole("button", { name: "Checkpoints", exact: true });
  const more = page.getByRole("button", { name: /context and checkpoints$/i });
  if (!(await button.isVisible()) && (await more.isVisible())) await more.click();
  await button.click();
}

// Ends the window's daemon as the window's close ends it: the next page
// brings up one of its own.
export async function endDaemon(win) {
  const health = `http://127.0.0.1:${win.daemonPort + 1}`;
  await fetch(`${health}/shutdown`, { method: "POST", headers: { Authorization: `Bearer ${win.token()}` } }).catch(() => undefined);
  await until(
    () =>
      fetch(`${health}/health`).then(
        () => false,
        () => true,
      ),
    "the daemon's end",
  );
}

// A later start's set-up: a conversation of these questions in the project
// "notes" of `win`, each answered, and then the daemon ended as the
// window's close ends it. Gives the page's stored state, which remembers the
// session, for the next page to start from.
export async function rememberedConversation(win, questions) {
  const dir = join(win.home, "work", "notes");
  mkdirSync(dir, { recursive: true });
  const setup = await win.browser.newContext({ viewport: { width: 1200, height: 800 } });
  const page = await setup.newPage();
  await page.goto(`${win.url}/`);
  const ui = chatControls(page, "notes");
  await ui.signedIn();
  await ui.newSessionIn(dir);
  for (const [i, question] of questions.entries()) {
    await ui.send(question);
    await until(async () => (await ui.answers().count()) === i + 1, `answer ${i + 1}`);
    await ui.idle();
  }
  const storageState = await setup.storageState();
  await setup.close();
  await endDaemon(win);
  return storageState;
}
