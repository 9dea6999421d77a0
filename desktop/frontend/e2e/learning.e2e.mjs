// Quick questions, speech and kid mode end to end: the page in Chromium on
// the bridge host, the real daemon with its model gateway at a local
// stand-in of the Messages API and its speech engine fed a tiny model by a
// local release server. A quick question is answered; two models answer one
// prompt side by side; a pasted screenshot is described; an answer is
// played from the daemon's WAV; and once the account is a kid's, no route
// (sidebar, palette, the program's navigate event, any screen id) reaches
// settings, limits or any other grown-up screen.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { assertAccessible, screenshot, signedIn, startWindow } from "./harness.mjs";
import { lastUserText, startMessagesApi } from "./messages_api.mjs";
import { startSpeechRelease } from "./speech_helpers.mjs";

// The quiz the model writes, as the quiz prompt asks for it: JSON only.
const QUIZ = {
  id: "llm-loops-1",
  topic: "loops",
  difficulty: "beginner",
  generated_from: "llm",
  questions: [
    {
      id: "q1",
      type: "multiple_choice",
      question: "What does a loop do?",
      options: ["Paints the screen", "Repeats some code", "Deletes a file", "Opens a window"],
      correct_answer: 1,
      explanation: "A loop runs the same code again and again.",
    },
    {
      id: "q2",
      type: "multiple_choice",
      question: "Which word starts a loop in Python?",
      options: ["for", "print", "def", "import"],
      correct_answer: 0,
      explanation: "for goes through each item.",
    },
    {
      id: "q3",
      type: "multiple_choice",
      question: "How often does `while True` run?",
      options: ["Once", "Never", "Twice", "Until something stops it"],
      correct_answer: 3,
      explanation: "Its test is always true.",
    },
  ],
};

function model(body) {
  const said = lastUserText(body);
  if (said.startsWith("You are an educational quiz generator")) return { blocks: [{ type: "text", text: JSON.stringify(QUIZ) }] };
  if (body.messages?.[0]?.content?.[0]?.type === "image") return { blocks: [{ type: "text", text: "A login form with a red button." }] };
  if (said.includes("capital")) return { blocks: [{ type: "text", text: `Paris, says ${body.model}.` }] };
  return { blocks: [{ type: "text", text: "Hello from the quick model." }] };
}

const KID_TITLES = ["Quizzes", "Explanations", "Learning path", "Achievements", "Chat"];
let api, speech, win, page;
const synthesized = [];
// each speech answer the page gets, in order, and who waits for the next one
const speechAnswers = [];
let nextSpeechAnswer = null;
const pageErrors = [];

before(async () => {
  api = await startMessagesApi(model);
  speech = await startSpeechRelease();
  win = await startWindow({
    env: {
      CORVANTA_GATEWAY_URL: api.url,
      CORVANTA_GATEWAY_TOKEN: "admin-key",
      // the account service is not there: its screens show the daemon's error
      CORVANTA_BACKEND_URL: "http://127.0.0.1:9",
      ...speech.env(),
    },
  });
  page = await win.browser.newPage({ viewport: { width: 1280, height: 820 } });
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  page.on("websocket", (ws) =>
    ws.on("framereceived", ({ payload }) => {
      if (typeof payload !== "string" || !/"kind":"Speech(Synthesized|SynthesisFailed)"/.test(payload)) return;
      const answer = JSON.parse(payload).payload;
      if (answer.kind === "SpeechSynthesized") synthesized.push(answer.data.audio_base64);
      speechAnswers.push(answer);
      nextSpeechAnswer?.(answer);
    }),
  );
  // the program's events reach the page through the host's event stream;
  // the test sends its own "navigate" events down the same listeners
  await page.addInitScript(() => {
    const add = EventSource.prototype.addEventListener;
    window.__programEvents = new Map();
    EventSource.prototype.addEventListener = function (name, fn, ...rest) {
      window.__programEvents.set(name, [...(window.__programEvents.get(name) ?? []), fn]);
      return add.call(this, name, fn, ...rest);
    };
    // the blobs the page made, by address: the window's policy lets the
    // page's own audio play them but no script fetch them back
    const made = URL.createObjectURL;
    window.__blobs = new Map();
    URL.createObjectURL = (blob) => {
      const url = made(blob);
      window.__blobs.set(url, blob);
      return url;
    };
  });
  await page.goto(`${win.url}/`);
  await signedIn(page);
});

after(async () => {
  await win?.close();
  await api?.close();
  await speech?.close();
  assert.deepEqual(pageErrors, []);
});

const main = () => page.getByRole("main");
// The last lines of the daemon's log (the launcher writes it into the
// application-data folder) that hold `word`, for a failure's message.
function daemonLog(word) {
  try {
    const log = readFileSync(join(win.home, "config", "corvanta", "daemon.log"), "utf8");
    return log
      .split("\n")
      .filter((l) => l.includes(word))
      .slice(-20)
      .join("\n");
  } catch (e) {
    return `no daemon log: ${e}`;
  }
}
async function open(group, title) {
  const nav = page.getByRole("navigation", { name: "Screens" });
  const summary = nav.locator("summary", { hasText: group });
  if ((await summary.locator("xpath=..").getAttribute("open")) === null) await summary.click();
  await nav.getByRole("button", { name: title, exact: true }).click();
  await page.getByRole("main", { name: title }).waitFor();
}

test("a quick question is answered by the gateway's model, without a session", async () => {
  await open("Agents & tools", "Quick question");
  await main().getByLabel("Question", { exact: true }).fill("Say hello");
  await main().getByRole("button", { name: "Ask" }).click();
  const answer = main().getByRole("article", { name: "Quick answer" });
  await answer.getByText("Hello from the quick model.").waitFor();
  assert.match(await answer.textContent(), /claude-sonnet-4-20250514 · \d+ ms/);
  const sent = api.requests.find((r) => lastUserText(r) === "Say hello");
  assert.equal(sent.max_tokens, 1024);
  await assertAccessible(page);
  await screenshot(page, "learning-quick-chat.png");
});

test("an answer is played from the daemon's WAV", async () => {
  const answer = main().getByRole("article", { name: "Quick answer" });
  const audio = answer.locator("audio[data-speech]");
  // the engine loads at start-up; until then synthesis answers why not
  const deadline = Date.now() + 20000;
  for (;;) {
    const answered = new Promise((resolve) => (nextSpeechAnswer = resolve));
    await answer.getByRole("button", { name: "Read aloud" }).click();
    const got = await answered;
    if (got.kind === "SpeechSynthesized") break;
    assert.ok(Date.now() < deadline, `speech never worked: ${got.data.error}\n${daemonLog("[tts]")}`);
    // the failure is shown beside the button before it is asked again
    await answer.getByRole("alert").waitFor();
  }
  // played to its end or still playing, with the audio's length known
  await page.waitForFunction((a) => a.currentTime > 0 || a.ended, await audio.elementHandle(), { timeout: 30000 });
  const heard = await audio.evaluate(async (a) => {
    const bytes = new Uint8Array(await window.__blobs.get(a.src).arrayBuffer());
    let s = "";
    for (const b of bytes) s += String.fromCharCode(b);
    return { src: a.src, base64: btoa(s), readyState: a.readyState, duration: a.duration, error: a.error?.message ?? null };
  });
  assert.match(heard.src, /^blob:/);
  assert.equal(heard.base64, synthesized[synthesized.length - 1], "the audio is not the WAV the daemon sent");
  assert.equal(Buffer.from(heard.base64, "base64").subarray(0, 4).toString(), "RIFF");
  assert.equal(heard.error, null);
  assert.ok(heard.readyState >= 1, `readyState ${heard.readyState}`);
  assert.ok(heard.duration > 0, `duration ${heard.duration}`);
  assert.equal(await answer.getByRole("alert").count(), 0);
});

test("two models answer one prompt side by side", async () => {
  await open("Agents & tools", "Compare models");
  await main().getByLabel("Prompt").fill("What is the capital of France?");
  await main().getByRole("textbox", { name: "Model 2" }).fill("claude-haiku-test");
  await main().getByRole("button", { name: "Compare", exact: true }).click();
  const columns = main().getByRole("list", { name: "Answers by model" });
  await columns.getByText("Paris, says claude-sonnet-4-20250514.").waitFor();
  await columns.getByText("Paris, says claude-haiku-test.").waitFor();
  // the daemon's comparison, kept by the page but not shown as an id
  assert.match(await main().locator("[data-comparison]").getAttribute("data-comparison"), /^[0-9a-f-]{36}$/);
  assert.equal(await main().locator("[data-comparison]").textContent(), "asked 2 models");
  await assertAccessible(page);
  await screenshot(page, "learning-compare.png");
});

test("a pasted screenshot is described", async () => {
  await open("Agents & tools", "Screenshot analysis");
  const zone = main().getByRole("region", { name: "Paste a screenshot here" });
  await zone.evaluate((el) => {
    // a 1x1 PNG on the clipboard, pasted
    const png = Uint8Array.from(
      atob("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="),
      (c) => c.charCodeAt(0),
    );
    const data = new DataTransfer();
    data.items.add(new File([png], "shot.png", { type: "image/png" }));
    el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
  });
  await zone.getByRole("img").waitFor();
  await main().getByRole("button", { name: "Analyse" }).click();
  await main().getByRole("article", { name: "Analysis" }).getByText("A login form with a red button.").waitFor();
  const sent = api.requests.find((r) => r.messages?.[0]?.content?.[0]?.type === "image");
  assert.equal(sent.messages[0].content[0].source.media_type, "image/png");
  await assertAccessible(page);
  await screenshot(page, "learning-screenshot.png");
});

test("the grown-up's account screens pass the accessibility check", async () => {
  for (const title of ["Parental controls", "Class overview", "Account profile"]) {
    await open("Account", title);
    await main().locator("h2").waitFor();
    if (title === "Class overview") await main().getByRole("alert").waitFor();
    await assertAccessible(page);
    await screenshot(page, `learning-${title.toLowerCase().replace(/ /g, "-")}.png`);
  }
});

// Every screen id the palette offers a grown-up.
async function paletteScreens() {
  await page.keyboard.press("Control+k");
  const list = page.getByRole("listbox", { name: "Matches" });
  await list.waitFor();
  const screens = await list
    .locator("li")
    .evaluateAll((items) =>
      items
        .filter((li) => li.querySelector(".palette-kind")?.textContent === "Screen")
        .map((li) => ({ title: li.querySelector(".palette-label").textContent, id: li.querySelector(".palette-detail").textContent })),
    );
  await page.keyboard.press("Escape");
  return screens;
}

test("a kid account finds no way to settings or limits", async () => {
  const all = await paletteScreens();
  assert.ok(await page.evaluate(() => window.__programEvents.has("navigate")), "the window does not follow navigate events");
  assert.ok(all.some((s) => s.id === "settings") && all.some((s) => s.id === "parental"));
  await open("Account", "Account profile");
  await main().getByLabel("Account type").selectOption("kid");
  await main().getByLabel("Age bracket").selectOption("10-12");
  await main().getByRole("button", { name: "Save the profile" }).click();
  await page.getByRole("main", { name: "Quizzes" }).waitFor();

  const check = async (how) => {
    const nav = page.getByRole("navigation", { name: "Screens" });
    const offered = await nav.getByRole("button").allTextContents();
    assert.deepEqual(offered.sort(), KID_TITLES.filter((t) => t !== "Chat").sort(), `${how}: the sidebar offers ${offered}`);
    assert.equal(await page.getByRole("button", { name: "Add project" }).count(), 0, how);
    const palette = await paletteScreens();
    assert.deepEqual(palette.map((s) => s.title).sort(), [...KID_TITLES].sort(), `${how}: the palette offers ${palette.map((s) => s.id)}`);
    for (const { id } of all) {
      await page.evaluate((target) => {
        for (const fn of window.__programEvents.get("navigate") ?? []) fn(new MessageEvent("navigate", { data: JSON.stringify(target) }));
      }, id);
      const shown = await main().getAttribute("aria-label");
      assert.ok(KID_TITLES.includes(shown), `${how}: navigating to ${id} showed ${shown}`);
    }
    for (const word of ["Settings", "Parental controls", "Limits", "Connection"])
      assert.equal(await page.getByRole("heading", { name: word, exact: true }).count(), 0, `${how}: ${word} is shown`);
  };
  await check("after the profile was saved");
  // a new window of the same account opens as a kid's from the start
  await page.reload();
  await page.getByRole("main", { name: "Quizzes" }).waitFor();
  await check("after a reload");
});

test("a kid answers a quiz and sees the daemon count it", async () => {
  await open("Learning", "Quizzes");
  await main().getByLabel("Topic").fill("loops");
  await main().getByRole("button", { name: "New quiz" }).click();
  const quiz = main().getByRole("article", { name: "Quiz about loops" });
  // a refusal is shown in the form: it ends the wait with the daemon's words
  const refused = main().getByRole("form", { name: "Ask for a quiz" }).getByRole("alert");
  await Promise.race([
    quiz.waitFor(),
    refused.waitFor().then(async () => assert.fail(`${await refused.textContent()}\n${daemonLog("GenerateEduQuiz")}`)),
  ]);
  const asked = api.requests.find((r) => lastUserText(r).startsWith("You are an educational quiz generator"));
  assert.match(lastUserText(asked), /Generate a quiz about: loops\nDifficulty: beginner/);
  await assertAccessible(page);
  // the first question is scored by the daemon
  await quiz.getByRole("group").getByRole("button", { name: "Repeats some code" }).click();
  const verdict = quiz.getByRole("status").first();
  await verdict.waitFor();
  assert.match(await verdict.textContent(), /^Right! .*\+10 XP$/);
  // the next ones against the quiz's own answers
  await quiz.getByRole("button", { name: "Next question" }).click();
  await quiz.getByRole("group").getByRole("button", { name: "print" }).click();
  assert.match(await quiz.getByRole("status").first().textContent(), /^Not this one\. for goes through each item\./);
  await screenshot(page, "learning-kid-quiz.png");
  await open("Learning", "Achievements");
  const counters = main().getByRole("definition");
  await page.waitForFunction((el) => el.textContent === "1", await counters.nth(0).elementHandle());
  assert.equal(await counters.nth(1).textContent(), "1");
  await assertAccessible(page);
  await screenshot(page, "learning-kid-achievements.png");
  for (const title of ["Explanations", "Learning path"]) {
    await open("Learning", title);
    await main().locator("h2").waitFor();
    await assertAccessible(page);
    await screenshot(page, `learning-kid-${title.toLowerCase().replace(/ /g, "-")}.png`);
  }
});
