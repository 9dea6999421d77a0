// The least front end that lets a person use and test the desktop's
// commands: Connection, Settings, Event log and a Command console. Outside
// texts always go in as text, never as HTML.
import "./style.css";
import { invoke, listen } from "./bridge.js";
import { speechScreen, toolsScreen } from "./tools.js";

const log = [];

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k.startsWith("on")) node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v);
  }
  for (const c of children) node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return node;
}

function record(name, payload) {
  log.push(`${new Date().toISOString()} ${name} ${JSON.stringify(payload)}`);
  if (current === "events") show("events");
}

const state = { info: null, socket: null, status: "not connected" };

async function connect(out) {
  try {
    state.info = await invoke("start_local_daemon");
    out.textContent = `daemon at ${state.info.address}; signing in...`;
    const ws = new WebSocket(state.info.address);
    state.socket = ws;
    ws.onopen = () => ws.send(JSON.stringify(
      { id: "auth", payload: { type: "Request", kind: "Authenticate", data: { token: state.info.token } } }));
    ws.onmessage = (m) => {
      record("ws", m.data);
      let kind = "";
      try { kind = JSON.parse(m.data).payload.kind; } catch { return; }
      if (kind === "Authenticated") {
        state.status = `signed in at ${state.info.address}`;
        out.textContent = state.status;
      }
      const answer = document.getElementById("connection-answer");
      if (kind === "Pong" && answer) answer.textContent = "Pong";
    };
    ws.onerror = () => { out.textContent = "WebSocket error"; };
  } catch (e) {
    out.textContent = String(e);
  }
}

const screens = {
  connection() {
    const out = el("p", { class: "status", id: "connection-status" }, state.status);
    const answer = el("pre", { id: "connection-answer" });
    const ping = () => {
      if (!state.socket) { answer.textContent = "not connected"; return; }
      state.socket.send(JSON.stringify({ id: `ping-${Date.now()}`, payload: { type: "Request", kind: "Ping" } }));
    };
    const status = async () => {
      try { answer.textContent = JSON.stringify(await invoke("get_daemon_status")); }
      catch (e) { answer.textContent = String(e); }
    };
    const stop = async () => { await invoke("stop_local_daemon").catch(() => {}); state.socket = null; status(); };
    return el("section", {}, el("h2", {}, "Connection"), out,
      el("button", { onclick: () => connect(out) }, "Start / reuse daemon"),
      el("button", { onclick: status }, "Status"),
      el("button", { id: "ping", onclick: ping }, "Ping"),
      el("button", { onclick: stop }, "Stop"), answer);
  },
  settings() {
    return el("section", {}, el("h2", {}, "Settings"), el("p", { class: "status" }, "Nothing to set yet."));
  },
  events() {
    return el("section", {}, el("h2", {}, "Event log"), el("pre", { id: "event-log" }, log.join("\n")));
  },
  speech: () => speechScreen(el),
  tools: () => toolsScreen(el),
  console() {
    const name = el("input", { id: "console-command", placeholder: "command" });
    const args = el("textarea", { id: "console-args", rows: "4", cols: "60" }, "{}");
    const out = el("pre", { id: "console-answer" });
    const run = async () => {
      let parsed;
      try { parsed = JSON.parse(args.value); } catch (e) { out.textContent = `arguments: ${e}`; return; }
      try { out.textContent = JSON.stringify(await invoke(name.value, parsed)); }
      catch (e) { out.textContent = String(e); }
    };
    return el("section", {}, el("h2", {}, "Command console"), name, el("br"), args, el("br"),
      el("button", { onclick: run }, "Invoke"), out);
  },
};

let current = "connection";
function show(name) {
  current = name;
  const root = document.getElementById("root");
  const nav = el("nav", {}, ...Object.keys(screens).map((s) =>
    el("button", s === name ? { "aria-current": "page", onclick: () => show(s) } : { onclick: () => show(s) }, s)));
  root.replaceChildren(el("header", {}, el("h1", {}, "Corvanta"), nav), el("main", {}, screens[name]()));
}

listen("navigate", (target) => { if (screens[target]) show(target); });
listen("deep-link", (urls) => record("deep-link", urls));
show("connection");
connect(document.getElementById("connection-status"));
