// The usual web terminal stack the Terminals screen is measured against, in
// Chromium (bench/frontend_terminal_bench.mjs) and in WebKitGTK
// (bench/desktop_terminal_bench.cpp, which runs this file as a program):
// bash on node-pty, its output sent over ws as binary frames to a bare page
// of xterm.js with the screen's options and size, served under the window's
// content security policy.
//
// On /batched the server gathers a terminal's output as xterm.js's own demo
// server does: what node-pty reads is sent as one frame 3 ms after the first
// of it, or at once when more than 256 KiB have gathered, and the first read
// after a keystroke is sent at once (with what had gathered before it). On
// / each node-pty read is a frame of its own.
//
// The page loads the benchmarks' checks (checks.js beside this file) and
// hands window.benchCheck every frame its terminal is handed, so that its
// output is checked whole as the window's is.
//
//   node usual_stack.mjs CWD COLS ROWS POLICY
// serves the stack for a terminal of COLS x ROWS in CWD, POLICY being the
// window's policy with NONCE where its style nonce goes, and prints
// "usual stack at http://127.0.0.1:PORT" once it listens.
import { once } from "node:events";
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const frontendRequire = createRequire(new URL("../../desktop/frontend/package.json", import.meta.url));
const { WebSocketServer } = frontendRequire("ws");

// xterm.js's demo server's bounds
export const DEMO_BATCH_MS = 3;
export const DEMO_BATCH_BYTES = 256 * 1024;

// A terminal's output for `send` as xterm.js's demo server sends it: gathered
// and sent `ms` after the first of it, at once when more than `max` bytes
// have gathered, and at once for the first read after the user typed
// (`typed()` says so).
export function batchedSender(send, ms = DEMO_BATCH_MS, max = DEMO_BATCH_BYTES) {
  let parts = [];
  let size = 0;
  let timer = null;
  let afterInput = false;
  const flush = () => {
    if (timer) clearTimeout(timer);
    timer = null;
    if (!size) return;
    const frame = parts.length === 1 ? parts[0] : Buffer.concat(parts, size);
    parts = [];
    size = 0;
    send(frame);
  };
  return {
    data(chunk) {
      parts.push(chunk);
      size += chunk.length;
      if (size > max || afterInput) {
        afterInput = false;
        flush();
      } else if (!timer) timer = setTimeout(flush, ms);
    },
    typed() {
      afterInput = true;
    },
  };
}

// The bare page's script: xterm.js with the Terminals screen's options,
// every style element it makes given the page's nonce, a WebSocket to the
// server (on the page's own path) writing each frame into the terminal.
// window.benchCheck, when set, is handed each frame first.
function usualPage(cols, rows) {
  const nonce = document.querySelector("style[nonce]").nonce;
  const create = Document.prototype.createElement;
  document.createElement = function (...args) {
    const element = create.apply(this, args);
    if (element instanceof HTMLStyleElement) element.nonce = nonce;
    return element;
  };
  const term = new Terminal({
    fontFamily: 'ui-monospace, "DejaVu Sans Mono", "Liberation Mono", monospace',
    fontSize: 13,
    scrollback: 5000,
    cursorBlink: true,
    cols,
    rows,
  });
  term.open(document.getElementById("surface"));
  // focused, as the screen's terminal is while typed into: its cursor
  // blinks, which draws frames in both pages while they wait their turn
  term.focus();
  const ws = new WebSocket(`ws://${location.host}${location.pathname}`);
  ws.binaryType = "arraybuffer";
  ws.onmessage = (e) => {
    const bytes = new Uint8Array(e.data);
    window.benchCheck?.take(bytes);
    term.write(bytes);
  };
  term.onData((d) => ws.send(d));
  window.benchReady = new Promise((resolve) => (ws.onopen = resolve));
  window.benchType = (text) => ws.send(text);
}

// The stack's server for terminals of cols x rows in cwd: each WebSocket
// connection a bash on node-pty (`pty`, the node-pty module), its output
// sent batched on /batched and read by read elsewhere, the frames it is
// sent written to the shell. Also serves the bare page under policyOf(nonce).
export async function usualStack({ pty, cwd, cols, rows, policyOf }) {
  const xterm = (path) => fileURLToPath(new URL(`../../desktop/frontend/node_modules/@xterm/${path}`, import.meta.url));
  const files = {
    "/xterm.css": ["text/css", readFileSync(xterm("xterm/css/xterm.css"))],
    "/xterm.js": ["text/javascript", readFileSync(xterm("xterm/lib/xterm.js"))],
    "/addon-fit.js": ["text/javascript", readFileSync(xterm("addon-fit/lib/addon-fit.js"))],
    "/checks.js": ["text/javascript", readFileSync(new URL("./checks.js", import.meta.url))],
    "/usual.js": ["text/javascript", Buffer.from(`(${usualPage})(${cols}, ${rows});`)],
  };
  const http = createServer((req, res) => {
    const path = req.url.split("?")[0];
    if (path === "/" || path === "/batched") {
      const nonce = Buffer.from(crypto.getRandomValues(new Uint8Array(16))).toString("base64");
      res.writeHead(200, { "Content-Type": "text/html", "Content-Security-Policy": policyOf(nonce) });
      return res.end(
        `<!doctype html><html><head><style nonce="${nonce}">body{margin:0;background:#101010}#surface{position:absolute;inset:0}</style>` +
          `<link rel="stylesheet" href="/xterm.css"><script src="/xterm.js"></script><script src="/addon-fit.js"></script><script src="/checks.js"></script></head>` +
          `<body><div id="surface"></div><script src="/usual.js"></script></body></html>`,
      );
    }
    const file = files[path];
    if (!file) return res.writeHead(404).end();
    res.writeHead(200, { "Content-Type": file[0] }).end(file[1]);
  });
  http.listen(0, "127.0.0.1");
  await once(http, "listening");
  const wss = new WebSocketServer({ server: http });
  wss.on("connection", (ws, req) => {
    const shell = pty.spawn("bash", [], { name: "xterm-256color", cols, rows, cwd, env: process.env, encoding: null });
    const send = (data) => ws.send(data);
    if (req.url.startsWith("/batched")) {
      const sender = batchedSender(send);
      shell.onData(sender.data);
      ws.on("message", (data) => {
        shell.write(String(data));
        sender.typed();
      });
    } else {
      shell.onData(send);
      ws.on("message", (data) => shell.write(String(data)));
    }
    ws.on("close", () => shell.kill());
  });
  return {
    url: `http://127.0.0.1:${http.address().port}`,
    close: () => {
      for (const ws of wss.clients) ws.terminate();
      http.close();
    },
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [cwd, cols, rows, policy] = process.argv.slice(2);
  const pty = createRequire(new URL("./package.json", import.meta.url))("node-pty");
  const stack = await usualStack({
    pty,
    cwd,
    cols: Number(cols),
    rows: Number(rows),
    policyOf: (nonce) => policy.replace("NONCE", nonce),
  });
  console.log(`usual stack at ${stack.url}`);
  const end = () => {
    stack.close();
    process.exit(0);
  };
  process.on("SIGTERM", end);
  process.on("SIGINT", end);
}
