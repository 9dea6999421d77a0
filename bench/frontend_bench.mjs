// The front end's figures in headless Chromium against the real daemon and
// the bridge host (the end-to-end tests' harness), each beside its goal:
//   first screen   the gzipped bytes of everything the first screen loads
//                  (the document, its scripts, styles and the fonts it
//                  asks for), with what Chromium counted on the wire
//   streaming      one answer of 20,000 streamed pieces rendered with no
//                  long task (PerformanceObserver 'longtask') over 50 ms;
//                  the model is a stand-in `claude` printing its stream-json
//                  with one piece per line, which the daemon passes on as one
//                  ChatChunk each (its API turns ask for whole answers)
//   long session   a session of 5,000 messages opened to its last rows,
//                  click to the last message on the screen, and the page's
//                  JavaScript heap then
// Needs CORVANTA_BUILD_DIR (the run-frontend-benchmarks target sets it).
// Prints one line per figure; "MISSED" marks a figure past its goal.
import { execFileSync } from "node:child_process";
import { once } from "node:events";
import { chmodSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { delimiter, dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { gzipSync } from "node:zlib";
import { signedIn, startWindow } from "../desktop/frontend/e2e/harness.mjs";

// the front end's own packages (ws), from its node_modules
const frontend = join(dirname(fileURLToPath(import.meta.url)), "..", "desktop", "frontend");
const WebSocket = createRequire(join(frontend, "package.json"))("ws");

// The benchmark's own client of the daemon (the page's is the app's): signs
// in with the token the daemon wrote and sends requests by id.
async function daemonClient(win) {
  const ws = new WebSocket(`ws://127.0.0.1:${win.daemonPort}`);
  await once(ws, "open");
  const waiting = new Map();
  let next = 1;
  ws.on("message", (raw) => {
    const msg = JSON.parse(String(raw));
    const done = msg.id && waiting.get(msg.id);
    if (!done || msg.payload?.type !== "Response") return;
    waiting.delete(msg.id);
    done(msg.payload);
  });
  const request = (kind, data) =>
    new Promise((resolve, reject) => {
      const id = `b${next++}`;
      const timer = setTimeout(() => reject(new Error(`${kind}: no answer`)), 60000);
      waiting.set(id, (payload) => {
        clearTimeout(timer);
        if (payload.kind === "Error") reject(new Error(`${kind}: ${payload.data.message}`));
        else resolve(payload);
      });
      const payload = { type: "Request", kind };
      if (data !== undefined) payload.data = data;
      ws.send(JSON.stringify({ id, payload }));
    });
  await request("Authenticate", { token: win.token() });
  return { request, close: () => ws.close() };
}

const projectButton = (page) =>
  page.getByRole("complementary").getByRole("list", { name: "Projects", exact: true }).getByRole("button", { name: "bench" });

const STREAM_PIECES = 20000;
const SESSION_MESSAGES = 5000;
const goals = { firstScreenKiB: 250, longTaskMs: 50, openMs: 300, heapMiB: 150 };

const results = [];
function report(name, figure, unit, goal, detail = "") {
  const ok = figure <= goal;
  results.push({ name, figure, unit, goal, ok, detail });
  console.log(`${name}: ${figure.toFixed(1)} ${unit} (goal <= ${goal} ${unit})${ok ? "" : " MISSED"}${detail ? ` — ${detail}` : ""}`);
}

// The stand-in `claude`: its version, else one long answer in stream-json,
// one word per line.
const CLAUDE = `#!/usr/bin/env node
if (process.argv[2] === "--version") { console.log("2.1.349"); process.exit(0); }
const out = [JSON.stringify({ type: "system", subtype: "init", session_id: "bench" })];
for (let i = 0; i < ${STREAM_PIECES}; i++) {
  const text = i % 12 === 11 ? \`w\${i}.\\n\\n\` : \`w\${i} \`;
  out.push(JSON.stringify({ type: "assistant", message: { content: [{ type: "text", text }] } }));
}
out.push(JSON.stringify({ type: "assistant", message: { content: [{ type: "text", text: "end-of-answer" }] } }));
out.push(JSON.stringify({ type: "result", subtype: "success", is_error: false, session_id: "bench" }));
process.stdout.write(out.join("\\n") + "\\n");
`;

// A message of a long session: prose with some markdown, every fifth one
// with a code block, as chats are.
function sessionMessage(i) {
  const sender = i % 2 === 0 ? "user" : "assistant";
  let content = `Message ${i}: the parser reads **line ${i}** of the notes and keeps \`key=value\` pairs; ` +
    "the rest goes to the log so that nothing is lost.";
  if (i % 5 === 4) content += "\n\n```python\ndef parse(text):\n    return [l.split('=') for l in text.splitlines()]\n```";
  if (i === SESSION_MESSAGES - 1) content += "\n\nlast-of-session";
  return { sender, content };
}

// The session list shows the sessions of the project's orchestration
// (CreateSession) and ImportChat writes a chat of its own beside them, which
// the list does not show: the imported messages (written by the daemon's
// own import) are moved to a listed session in the state database.
const MOVE_MESSAGES = `
import sqlite3, sys
db, source, target = sys.argv[1:4]
c = sqlite3.connect(db, timeout=30)
c.execute("PRAGMA foreign_keys=ON")
cols = [r[1] for r in c.execute("PRAGMA table_info(chat_sessions)")]
if not c.execute("SELECT 1 FROM chat_sessions WHERE id=?", (target,)).fetchone():
    picked = ",".join("?" if x == "id" else x for x in cols)
    c.execute(f"INSERT INTO chat_sessions({','.join(cols)}) SELECT {picked} FROM chat_sessions WHERE id=?", (target, source))
moved = c.execute("UPDATE chat_messages SET session_id=? WHERE session_id=?", (target, source)).rowcount
c.commit()
print(moved)
`;
function stateDb(home) {
  const found = readdirSync(home, { recursive: true }).find((p) => p.endsWith("state.db"));
  if (!found) throw new Error(`no state.db below ${home}`);
  return join(home, found);
}

const bin = mkdtempSync(join(tmpdir(), "corvanta-bench-bin-"));
writeFileSync(join(bin, "claude"), CLAUDE);
chmodSync(join(bin, "claude"), 0o755);
const win = await startWindow({ env: { PATH: `${bin}${delimiter}${process.env.PATH}` } });

try {
  // first screen: every response of the first load until the network is idle
  {
    const page = await win.browser.newPage({ viewport: { width: 1280, height: 860 } });
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Network.enable");
    await cdp.send("Network.setCacheDisabled", { cacheDisabled: true });
    const loads = new Map();
    cdp.on("Network.responseReceived", (e) => loads.set(e.requestId, { url: e.response.url, type: e.type, wire: 0 }));
    cdp.on("Network.loadingFinished", (e) => {
      const l = loads.get(e.requestId);
      if (l) l.wire = e.encodedDataLength;
    });
    await page.goto(`${win.url}/`, { waitUntil: "networkidle" });
    await signedIn(page, { timeout: 60000 });
    // the page's own files, not the bridge's calls
    const files = [...loads.values()].filter((l) => ["Document", "Script", "Stylesheet", "Font", "Image"].includes(l.type));
    let gzipped = 0;
    let wire = 0;
    const parts = [];
    for (const f of files) {
      const body = Buffer.from(await (await fetch(f.url)).arrayBuffer());
      const size = gzipSync(body, { level: 9 }).length;
      gzipped += size;
      wire += f.wire;
      parts.push(`${new URL(f.url).pathname} ${(size / 1024).toFixed(1)}`);
    }
    report("first screen, gzipped", gzipped / 1024, "KiB", goals.firstScreenKiB,
      `${files.length} files, ${(wire / 1024).toFixed(1)} KiB on the wire: ${parts.join(", ")}`);
    await page.close();
  }

  const page = await win.browser.newPage({ viewport: { width: 1280, height: 860 } });
  // the chunks as the page's socket gets them (how many, over what time),
  // and when the last history answer came
  await page.addInitScript(() => {
    window.chunkTimes = [];
    const Socket = window.WebSocket;
    window.WebSocket = class extends Socket {
      constructor(...args) {
        super(...args);
        this.addEventListener("message", (e) => {
          if (typeof e.data !== "string") return;
          if (e.data.includes('"kind":"ChatChunk"')) window.chunkTimes.push(performance.now());
          // the first history answer after the session was opened
          if (e.data.includes('"kind":"ChatHistory"')) window.historyAt ??= performance.now();
        });
      }
    };
  });
  await page.goto(`${win.url}/`);
  await signedIn(page, { timeout: 60000 });
  const client = await daemonClient(win);
  const projectDir = join(win.home, "work", "bench");
  mkdirSync(projectDir, { recursive: true });
  const project = (await client.request("CreateProject", { name: "bench", path: projectDir })).data.id;
  const imported = await client.request("ImportChat", {
    project_id: project,
    format: "json",
    data: JSON.stringify(Array.from({ length: SESSION_MESSAGES }, (_, i) => sessionMessage(i))),
  });
  const config = { model: null, temperature: null, max_tokens: null, system_prompt: null, reasoning_effort: null, ephemeral: null };
  const listed = (await client.request("CreateSession", { project_id: project, config })).data.session_id;
  const moved = Number(execFileSync("python3", ["-c", MOVE_MESSAGES, stateDb(win.home), imported.data.session_id, listed]).toString());
  if (moved !== SESSION_MESSAGES) throw new Error(`moved ${moved} messages`);
  // the project's sessions are listed in the sidebar when the project is picked
  await page.reload();
  await signedIn(page, { timeout: 60000 });
  await projectButton(page).click();

  // long session: from the click on it to its last message shown, timed in the page
  {
    const session = page.getByRole("complementary").locator(".session-row").first();
    await session.waitFor({ timeout: 30000 });
    await session.evaluate((button) => {
      window.openStarted = performance.now();
      window.historyAt = undefined;
      button.click();
      return new Promise((resolve) => {
        const check = () => {
          const last = [...document.querySelectorAll(".chat-conversation .chat-row")].find((r) => r.textContent.includes("last-of-session"));
          const view = document.querySelector(".chat-conversation")?.getBoundingClientRect();
          const box = last?.getBoundingClientRect();
          if (box && view && box.bottom <= view.bottom + 1 && box.top >= view.top - 1) {
            window.openTook = performance.now() - window.openStarted;
            resolve();
          } else requestAnimationFrame(check);
        };
        requestAnimationFrame(check);
      });
    });
    const took = await page.evaluate(() => window.openTook);
    const answered = await page.evaluate(() => window.historyAt - window.openStarted);
    const rows = await page.locator(".chat-conversation .chat-row").count();
    report("long session opened to its last rows", took, "ms", goals.openMs,
      `${imported.data.message_count} messages, the daemon's history answer in after ${answered.toFixed(0)} ms, ` +
        `${rows} rows in the page`);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Performance.enable");
    const metric = async (name) => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === name)?.value ?? 0;
    const heap = (await metric("JSHeapUsedSize")) / 2 ** 20;
    await cdp.send("HeapProfiler.collectGarbage");
    const kept = (await metric("JSHeapUsedSize")) / 2 ** 20;
    report("long session, JavaScript heap", heap, "MiB", goals.heapMiB, `${kept.toFixed(1)} MiB after a collection`);
  }

  // streaming: a new session, one long answer, the long tasks meanwhile
  {
    await page.reload();
    await signedIn(page, { timeout: 60000 });
    await projectButton(page).click();
    await page.getByRole("complementary").getByRole("button", { name: "New session", exact: true }).click();
    // the window reopens on the long session: its composer is there before
    // the new session's, which comes with an empty conversation
    await page.locator(".chat-empty").waitFor();
    const composer = page.getByRole("textbox", { name: "Message" });
    await composer.waitFor();
    await page.evaluate(() => {
      window.longTasks = [];
      new PerformanceObserver((list) =>
        window.longTasks.push(...list.getEntries().map((e) => ({ duration: e.duration, start: e.startTime }))),
      ).observe({ type: "longtask" });
    });
    // CORVANTA_BENCH_PROFILE=1: a CPU profile of the stream, its functions
    // of most own time inside the long tasks printed after the figures
    const profiling = process.env.CORVANTA_BENCH_PROFILE === "1";
    const profiler = profiling ? await page.context().newCDPSession(page) : null;
    if (profiler) {
      await profiler.send("Profiler.enable");
      await profiler.send("Profiler.setSamplingInterval", { interval: 200 });
      await profiler.send("Profiler.start");
    }
    // the page's clock when the profile began, near enough to place its samples
    const profileStart = profiler ? await page.evaluate(() => performance.now()) : 0;
    const started = Date.now();
    await composer.fill("Please write a long answer");
    await composer.press("Enter");
    // waited for by a look at the end of the answer four times a second: a
    // locator's search of the whole page text at every frame would be the
    // long task measured
    await page.waitForFunction(() => {
      const answer = [...document.querySelectorAll(".chat-answer")].pop();
      return answer?.lastElementChild?.textContent?.includes("end-of-answer") &&
        document.querySelector('button[aria-label="Send the message"]') !== null;
    }, null, { polling: 250, timeout: 180000 });
    const elapsed = Date.now() - started;
    const tasks = await page.evaluate(() => window.longTasks);
    const chunks = await page.evaluate(() => window.chunkTimes);
    const spread = chunks.length ? chunks[chunks.length - 1] - chunks[0] : 0;
    const longest = tasks.length ? Math.max(...tasks.map((t) => t.duration)) : 0;
    const over = tasks.filter((t) => t.duration > goals.longTaskMs);
    // where the long ones fell, from the first piece on
    const when = over.map((t) => `${t.duration.toFixed(0)} ms at ${(t.start - (chunks[0] ?? 0)).toFixed(0)}`).join(", ");
    if (profiler) {
      const { profile } = await profiler.send("Profiler.stop");
      const nodes = new Map(profile.nodes.map((n) => [n.id, n]));
      const self = new Map();
      let t = profile.startTime;
      profile.samples.forEach((id, i) => {
        t += profile.timeDeltas[i];
        const at = profileStart + (t - profile.startTime) / 1000;
        const inside = over.some((task) => at >= task.start && at <= task.start + task.duration);
        if (!inside) return;
        const f = nodes.get(id).callFrame;
        const name = `${f.functionName || "(anonymous)"} ${f.url.split("/").pop()}:${f.lineNumber}`;
        self.set(name, (self.get(name) ?? 0) + profile.timeDeltas[i] / 1000);
      });
      const top = [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, 15);
      for (const [name, ms] of top) console.log(`  profile: ${ms.toFixed(1)} ms ${name}`);
    }
    report(`streaming, ${STREAM_PIECES} pieces: longest task`, longest, "ms", goals.longTaskMs,
      `${tasks.length} long tasks, ${over.length} over ${goals.longTaskMs} ms${when ? ` (${when})` : ""}; ` +
        `${chunks.length} ChatChunk events over ${spread.toFixed(0)} ms; answer complete after ${elapsed} ms`);
  }
  client.close();
} finally {
  await win.close();
  rmSync(bin, { recursive: true, force: true });
}

const out = join(process.env.CORVANTA_BUILD_DIR, "bench");
mkdirSync(out, { recursive: true });
writeFileSync(join(out, "frontend_bench.json"), JSON.stringify(results, null, 2) + "\n");
