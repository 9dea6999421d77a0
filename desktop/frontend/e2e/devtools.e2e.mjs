// The developer's screens end to end: the page in Chromium on the bridge
// host with the real daemon and the desktop's commands. The command console
// runs commands and shows their answers and refusals; the Tools screen keeps
// the node list in its file (a token never on the page), shows a long query
// result as a virtualised table and a write's refusal, and shows the cloud
// and pop-out commands' own answers; the Speech screen downloads a model
// from a local stand-in with its progress, loads it and writes down a WAV
// file and a recording. Each passes the accessibility check, with a screenshot.
import { execFileSync } from "node:child_process";
import { once } from "node:events";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { assertAccessible, screenshot, signedIn, startWindow } from "./harness.mjs";
import { openScreen } from "./account_helpers.mjs";

let win, page, work, main, models, model;
const pageErrors = [];

// One second of a 440 Hz tone, 44.1 kHz 16-bit mono.
function toneWav() {
  const rate = 44100;
  const wav = Buffer.alloc(44 + rate * 2);
  wav.write("RIFF", 0);
  wav.writeUInt32LE(36 + rate * 2, 4);
  wav.write("WAVEfmt ", 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20);
  wav.writeUInt16LE(1, 22);
  wav.writeUInt32LE(rate, 24);
  wav.writeUInt32LE(rate * 2, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write("data", 36);
  wav.writeUInt32LE(rate * 2, 40);
  for (let i = 0; i < rate; i++) wav.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2);
  return wav;
}

before(async () => {
  work = mkdtempSync(join(tmpdir(), "corvanta-devtools-"));
  // the speech model's server: the fixture script's tiny random-weight model
  const script = fileURLToPath(new URL("../../tests/fixtures/make_tiny_whisper_model.py", import.meta.url));
  execFileSync("python3", [script, join(work, "model.bin")]);
  model = readFileSync(join(work, "model.bin"));
  models = createServer((req, res) => {
    if (req.url !== "/ggml-tiny.bin") return res.writeHead(404).end();
    res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": model.length }).end(model);
  }).listen(0, "127.0.0.1");
  await once(models, "listening");
  // one transcription thread: beside the suite's other tests, whisper's
  // threads would spend the time waiting on each other, spinning
  win = await startWindow({
    env: { CORVANTA_STT_MODEL_URL: `http://127.0.0.1:${models.address().port}`, CORVANTA_STT_THREADS: "1" },
  });
  page = await win.browser.newPage({ viewport: { width: 1280, height: 860 } });
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  await page.goto(`${win.url}/`);
  await signedIn(page);
  main = page.getByRole("main");
});
after(async () => {
  await win?.close();
  models?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

test("the command console shows answers, the commands' own refusals and its earlier calls", async () => {
  await openScreen(page, "Developer", "console");
  const command = main.getByLabel("Command", { exact: true });
  const args = main.getByLabel("Arguments (JSON)");
  const invoke = main.getByRole("button", { name: "Invoke" });

  // arguments that are not one JSON object never reach the desktop
  await command.fill("get_default_stt_model_path");
  await args.fill('["tiny"]');
  await invoke.click();
  assert.match(await page.locator("#console-refusal").textContent(), /^The arguments must be one JSON object/);

  await args.fill('{"size": "tiny"}');
  await invoke.click();
  const answer = page.locator("#console-answer");
  await answer.and(page.locator("[data-ok=true]")).waitFor();
  assert.equal(await answer.textContent(), JSON.stringify(join(win.home, ".corvanta", "models", "whisper", "ggml-tiny.bin")));

  // the command's own refusal, where the answer goes
  await command.fill("check_cli_installed");
  await args.fill('{"command": "bin/git"}');
  await page.keyboard.press("Control+Enter");
  await answer.and(page.locator("[data-ok=false]")).waitFor();
  assert.equal(await answer.textContent(), "Invalid command name");
  assert.equal(await page.locator("#console-refusal").count(), 0);

  // an earlier call goes back into the fields
  const earlier = page.getByRole("region", { name: "Earlier calls" }).getByRole("listitem");
  assert.equal(await earlier.count(), 1);
  assert.match(await earlier.first().textContent(), /get_default_stt_model_path \{"size": "tiny"\}/);
  await earlier.first().getByRole("button", { name: "Again: get_default_stt_model_path" }).click();
  assert.equal(await command.inputValue(), "get_default_stt_model_path");
  assert.equal(await args.inputValue(), '{"size": "tiny"}');

  await assertAccessible(page);
  await screenshot(page, "devtools-console.png");
});

test("the node list is kept in its file, a token never shown", async () => {
  await openScreen(page, "Developer", "tools");
  await main.getByRole("tab", { name: "Remote nodes" }).click();
  await page.locator("#nodes-empty").waitFor();
  const form = page.getByRole("form", { name: "Add a node" });
  const nodesFile = join(win.home, ".corvanta", "nodes.json");
  const add = async (id, address, token) => {
    await form.getByLabel("Id").fill(id);
    await form.getByLabel("Name").fill(`${id} box`);
    await form.getByLabel("Address").fill(address);
    await form.getByLabel("Token").fill(token);
    await form.getByRole("button", { name: "Add node" }).click();
  };
  await add("build-1", "ws://10.0.0.5:7777", "node-secret-4711");
  await page.locator("#nodes-table tr[data-node=build-1]").waitFor();
  await add("lab", "ws://10.0.0.6:7777", "");
  await page.locator("#nodes-table tr[data-node=lab]").waitFor();
  assert.deepEqual(JSON.parse(readFileSync(nodesFile, "utf8")), [
    { id: "build-1", name: "build-1 box", address: "ws://10.0.0.5:7777", token: "node-secret-4711" },
    { id: "lab", name: "lab box", address: "ws://10.0.0.6:7777", token: null },
  ]);
  assert.deepEqual(await page.locator("#nodes-table tbody tr").evaluateAll((rows) => rows.map((r) => r.cells[3].textContent)), [
    "set",
    "none",
  ]);
  // a second node of an id is refused, and the file keeps its two
  await add("lab", "ws://elsewhere", "");
  assert.equal(await page.locator("#nodes-error").textContent(), "A node with the id lab is listed already.");
  assert.equal(JSON.parse(readFileSync(nodesFile, "utf8")).length, 2);
  await assertAccessible(page);
  await screenshot(page, "devtools-nodes.png");

  await main.getByRole("button", { name: "Remove build-1" }).click();
  await page.locator("#nodes-table tr[data-node=build-1]").waitFor({ state: "detached" });
  assert.deepEqual(
    JSON.parse(readFileSync(nodesFile, "utf8")).map((n) => n.id),
    ["lab"],
  );
  assert.ok(!(await page.content()).includes("node-secret-4711"));
});

test("a long query result is a virtualised table, a write is refused", async () => {
  const project = join(work, "proj");
  mkdirSync(join(project, ".corvanta"), { recursive: true });
  const db = join(project, ".corvanta", "corvanta.db");
  execFileSync("sqlite3", [
    db,
    "CREATE TABLE n(i INTEGER, label TEXT); WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 5000) INSERT INTO n SELECT i, 'row ' || i FROM c;",
  ]);

  await openScreen(page, "Developer", "tools");
  await main.getByRole("tab", { name: "Project database" }).click();
  await main.getByLabel("Project folder").fill(project);
  await main.getByLabel("SQL statement").fill("SELECT i, label, NULL AS empty FROM n ORDER BY i");
  await main.getByRole("button", { name: "Run read-only query" }).click();
  await page.locator("#sql-answer, #sql-error").first().waitFor();
  assert.deepEqual(await page.locator("#sql-error").allTextContents(), []);
  await page.locator("#sql-answer").filter({ hasText: "5000 rows, 3 columns" }).waitFor();
  const table = page.locator("#sql-table");
  assert.deepEqual(await table.locator("thead th").allTextContents(), ["i", "label", "empty"]);
  const shown = () => table.locator("tbody tr:not(.sql-spacer)");
  const first = await shown().first().locator("td").allTextContents();
  assert.deepEqual(first, ["1", "row 1", "NULL"]);
  const rendered = await shown().count();
  assert.ok(rendered > 5 && rendered < 200, `${rendered} rows rendered of 5000`);
  await assertAccessible(page);
  await screenshot(page, "devtools-sql.png");
  // scrolled to its end, the last rows are drawn
  await page.getByRole("region", { name: "Query result" }).evaluate((s) => (s.scrollTop = s.scrollHeight));
  await table.locator("tbody tr", { hasText: "row 5000" }).waitFor();

  await main.getByLabel("SQL statement").fill("DELETE FROM n");
  await main.getByRole("button", { name: "Run read-only query" }).click();
  await page.locator("#sql-error").filter({ hasText: "Row error: attempt to write a readonly database" }).waitFor();
  assert.equal(await table.count(), 0);
  assert.equal(execFileSync("sqlite3", [db, "SELECT count(*) FROM n"], { encoding: "utf8" }).trim(), "5000");
});

test("the cloud and pop-out commands answer where they were asked", async () => {
  await openScreen(page, "Developer", "tools");
  await main.getByRole("tab", { name: "Cloud sandboxes" }).click();
  await main.getByRole("button", { name: "Read" }).click();
  await page.locator("#cloud-burn").waitFor();
  assert.equal(await page.locator("#cloud-burn").textContent(), "Running0Credits left0Spend per minute0");
  assert.equal(await page.locator("#cloud-instances").textContent(), "No sandboxes.");
  await main.getByLabel("Sandbox id").fill("sb-1");
  await main.getByRole("button", { name: "Logs" }).click();
  await page.locator("#cloud-error").filter({ hasText: "Log streaming is not yet available (BE-CLOUD-LOGS)" }).waitFor();
  await main.getByRole("button", { name: "Deploy" }).click();
  await page
    .locator("#cloud-deploy-error")
    .filter({ hasText: "Sidekick cloud deployment is not yet available (BE-CLOUD-DEPLOY)" })
    .waitFor();
  await main.getByLabel("Parallelism").fill("-2");
  await main.getByRole("button", { name: "Deploy" }).click();
  await page.locator("#cloud-deploy-error").filter({ hasText: "Parallelism must be a whole number from 0 to 4294967295." }).waitFor();
  await assertAccessible(page);
  await screenshot(page, "devtools-cloud.png");

  await main.getByRole("tab", { name: "Pop-out windows" }).click();
  await main.getByLabel("Label").fill("live");
  await main.getByLabel("Address").fill("http://live.example.test/");
  await main.getByRole("button", { name: "Open" }).click();
  await page.locator("#popout-error").filter({ hasText: "Only HTTPS URLs are allowed, got: http" }).waitFor();
  await main.getByLabel("Label").fill("main");
  await main.getByRole("button", { name: "Close" }).click();
  await page.locator("#popout-error").filter({ hasText: "Window label 'main' is reserved" }).waitFor();
  await assertAccessible(page);
});

test("the speech screen downloads a model with its progress, loads it and writes down a file", async () => {
  await openScreen(page, "Developer", "speech");
  const status = page.locator("#stt-status");
  await status.waitFor();
  assert.equal(await status.getAttribute("data-loaded"), "false");
  assert.match(await status.textContent(), /no model downloaded yet/);
  // a size not downloaded: its file named, its load refused with the command's words
  await main.getByLabel("Model size").selectOption("base");
  await main.getByText(join(win.home, ".corvanta", "models", "whisper", "ggml-base.bin")).waitFor();
  await main.getByRole("button", { name: "Load", exact: true }).click();
  await page.locator("#stt-model-error").filter({ hasText: "Model not downloaded yet. Expected at: " }).waitFor();
  await main.getByRole("button", { name: "Transcribe file" }).click();
  assert.equal(await page.locator("#stt-error").textContent(), "Choose a recording first.");
  await assertAccessible(page);

  await main.getByLabel("Model size").selectOption("tiny");
  await main.getByRole("button", { name: "Download" }).click();
  await page
    .locator("#stt-progress-text")
    .filter({ hasText: /^tiny: done: / })
    .waitFor();
  const bar = page.getByRole("progressbar", { name: "Download of the tiny model" });
  assert.deepEqual(await bar.evaluate((b) => [b.value, b.max]), [model.length, model.length]);
  await page.locator("#stt-status[data-loaded=true][data-size=tiny]").waitFor();
  assert.deepEqual(readFileSync(join(win.home, ".corvanta", "models", "whisper", "ggml-tiny.bin")), model);
  assert.equal(await page.locator("#stt-model-error").count(), 0);

  writeFileSync(join(work, "tone.wav"), toneWav());
  await main.getByLabel("Audio file").setInputFiles(join(work, "tone.wav"));
  await main.getByRole("button", { name: "Transcribe file" }).click();
  await page.locator("#stt-transcript[data-of='tone.wav']").waitFor();
  assert.deepEqual(await page.locator("#stt-error").allTextContents(), []);

  // the microphone: refused while nobody has allowed it, nothing kept
  await main.getByRole("button", { name: "Ask for the microphone" }).click();
  await page.locator("#stt-permission-answer").filter({ hasText: "the microphone is not allowed" }).waitFor();
  // allowed once, with a tone generator as the input device: a recording
  // stopped after half a second of it is written down
  const decision = join(win.home, "config", "corvanta", "microphone-permission");
  mkdirSync(join(decision, ".."), { recursive: true });
  writeFileSync(decision, "granted");
  await page.evaluate(() => {
    const context = new AudioContext();
    const tone = context.createOscillator();
    const out = context.createMediaStreamDestination();
    tone.connect(out);
    tone.start();
    window.__toneContext = context;
    navigator.mediaDevices.getUserMedia = async () => out.stream;
  });
  const record = main.getByRole("button", { name: "Record" });
  await record.click();
  await page.locator("#stt-record[aria-pressed=true]").waitFor();
  const started = await page.evaluate(() => window.__toneContext.currentTime);
  await page.waitForFunction((t) => window.__toneContext.currentTime > t + 0.5, started);
  await main.getByRole("button", { name: "Stop and transcribe" }).click();
  await page.locator("#stt-transcript[data-of='the recording']").waitFor();
  assert.deepEqual(await page.locator("#stt-error").allTextContents(), []);
  assert.equal(await page.locator("#stt-permission-answer").textContent(), "the microphone is allowed");
  await assertAccessible(page);
  await screenshot(page, "devtools-speech.png");
  assert.deepEqual(pageErrors, []);
});

test("the chat box's microphone let go of while it was being asked for stops the recording that comes after", async () => {
  const dir = join(work, "mic-project");
  mkdirSync(dir, { recursive: true });
  const sidebar = page.getByRole("complementary");
  await sidebar.getByRole("button", { name: "Add project" }).click();
  await page.getByLabel("Folder path").fill(dir);
  await page.getByRole("button", { name: "Add", exact: true }).click();
  await sidebar
    .getByRole("list", { name: "Projects", exact: true })
    .getByRole("button", { name: "mic-project" })
    .and(page.locator('[aria-current="true"]'))
    .waitFor();
  await sidebar.getByRole("button", { name: "New session", exact: true }).click();
  // the input device arrives only when the test says: by then the chat box is gone
  await page.evaluate(() => {
    navigator.mediaDevices.getUserMedia = () =>
      new Promise((resolve) => {
        window.__giveMicrophone = resolve;
      });
  });
  await main.getByRole("button", { name: "Dictate a message" }).click();
  await page.waitForFunction(() => typeof window.__giveMicrophone === "function");
  await sidebar.getByRole("button", { name: "Settings", exact: true }).click();
  await main.getByRole("button", { name: "Dictate a message" }).waitFor({ state: "detached" });
  await page.evaluate(() => {
    window.__toneContext ??= new AudioContext();
    const out = window.__toneContext.createMediaStreamDestination();
    window.__lateStream = out.stream;
    window.__giveMicrophone(out.stream);
  });
  await page.waitForFunction(() => window.__lateStream.getTracks().every((t) => t.readyState === "ended"));
  assert.deepEqual(pageErrors, []);
});
