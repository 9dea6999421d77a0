// The least front end that lets a person use and test the desktop's
// commands: Connection, Settings, Event log and a Command console. Outside
// texts always go in as text, never as HTML.
import "./style.css";
import { invoke, listen } from "./bridge.js";
import { speechScreen, toolsScreen } from "./tools.js";
import { billingScreen, organisationScreen } from "./organisation.js";
import { reviewerScreen } from "./reviewer.js";
import { jobsScreen } from "./reviewer_jobs.js";
import { customRulesScreen } from "./reviewer_rules.js";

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
  organisation: () => organisationScreen(el),
  billing: () => billingScreen(el),
  reviewer: () => reviewerScreen(el),
  jobs: () => jobsScreen(el),
  rules: () => customRulesScreen(el),
  // the page designer: designs kept in a project folder
  designer() {
    const project = el("input", { id: "designer-project", placeholder: "/absolute/project/folder", size: "50" });
    project.value = designerState.project;
    project.addEventListener("change", () => { designerState.project = project.value; });
    const out = el("pre", { id: "designer-answer" });
    const list = el("ul", { id: "designer-list" });
    const tree = el("div", { id: "designer-tree", class: "design-tree" });
    const tokens = el("textarea", { id: "designer-tokens", rows: "8", cols: "60" });
    const prompt = el("input", { id: "designer-prompt", placeholder: "describe the page", size: "50" });
    const template = el("select", { id: "designer-template" }, el("option", { value: "" }, "(no template)"));
    const token = el("input", { id: "designer-token", placeholder: "gateway token (optional)", size: "30" });
    const feedback = el("input", { id: "designer-feedback", placeholder: "what to change", size: "50" });
    const format = el("select", { id: "designer-format" }, ...["react", "html", "json", "tokens"].map((f) => el("option", { value: f }, f)));
    const fail = (e) => { out.textContent = String(e); };
    const request = (extra) => ({ project_path: project.value, ...extra });
    const draw = (design) => {
      designerState.current = design;
      tree.replaceChildren(drawNode(design.root));
      tokens.value = JSON.stringify(design.tokens, null, 2);
      out.textContent = `${design.name || "(unnamed)"} · ${design.design_id || design.id}`;
    };
    const refresh = async () => {
      designerState.project = project.value;
      try {
        const designs = await invoke("designer_list_designs", { projectPath: project.value });
        list.replaceChildren(...designs.map((d) => el("li", {},
          el("button", { onclick: () => open(d.id) }, `${d.name || "(unnamed)"} (${d.viewport}, ${d.updated_at})`),
          el("button", { onclick: () => remove(d.id) }, "delete"))));
      } catch (e) { fail(e); }
    };
    const open = async (id) => {
      try {
        const json = await invoke("designer_export", { request: request({ design_id: id, format: "json" }) });
        const design = JSON.parse(json.code);
        draw({ ...design, design_id: design.id });
      } catch (e) { fail(e); }
    };
    const remove = async (id) => {
      try { await invoke("designer_delete", { designId: id, projectPath: project.value }); refresh(); } catch (e) { fail(e); }
    };
    const currentId = () => designerState.current && (designerState.current.design_id || designerState.current.id);
    const generate = async () => {
      try {
        draw(await invoke("designer_generate", { request: request({ prompt: prompt.value, viewport: "desktop",
          template: template.value || null, auth_token: token.value || null }) }));
        refresh();
      } catch (e) { fail(e); }
    };
    const refine = async () => {
      try { draw(await invoke("designer_refine", { request: request({ design_id: currentId(), feedback: feedback.value,
        auth_token: token.value || null }) })); } catch (e) { fail(e); }
    };
    const fromTemplate = async () => {
      try { draw(await invoke("designer_load_template", { projectPath: project.value, templateId: template.value })); }
      catch (e) { fail(e); }
    };
    const saveTokens = async () => {
      try {
        await invoke("designer_set_tokens", { request: request({ design_id: currentId(), tokens: JSON.parse(tokens.value) }) });
        out.textContent = "tokens saved";
      } catch (e) { fail(e); }
    };
    const exportCode = async () => {
      try { out.textContent = (await invoke("designer_export", { request: request({ design_id: currentId(), format: format.value }) })).code; }
      catch (e) { fail(e); }
    };
    const save = async () => {
      try {
        const code = (await invoke("designer_export", { request: request({ design_id: currentId(), format: format.value }) })).code;
        out.textContent = `saved to ${await invoke("designer_save_to_project", { request: { projectPath: project.value,
          designId: currentId(), format: format.value, code } })}`;
      } catch (e) { fail(e); }
    };
    const usage = async () => {
      try { out.textContent = JSON.stringify(await invoke("designer_get_usage", { projectPath: project.value, designId: currentId() || null }), null, 2); }
      catch (e) { fail(e); }
    };
    invoke("designer_list_templates").then((ts) => template.append(...ts.map((t) =>
      el("option", { value: t.name, title: t.description }, t.name)))).catch(fail);
    if (designerState.current) draw(designerState.current);
    return el("section", {}, el("h2", {}, "Designer"),
      el("p", {}, project, el("button", { onclick: refresh }, "List designs")), list,
      el("p", {}, prompt, template, token, el("button", { id: "designer-generate", onclick: generate }, "Generate"),
        el("button", { onclick: fromTemplate }, "Start from template")),
      el("p", {}, feedback, el("button", { onclick: refine }, "Refine")),
      tree, el("h3", {}, "Tokens"), tokens, el("br"), el("button", { onclick: saveTokens }, "Save tokens"),
      el("p", {}, format, el("button", { onclick: exportCode }, "Export"), el("button", { onclick: save }, "Save to project"),
        el("button", { onclick: usage }, "Usage")), out);
  },
  // a page shown in a frame through the daemon, with its console output
  preview() {
    // the daemon's health port, the WebSocket port + 1; frames load from
    // localhost, which the page's frame sources allow
    const port = () => state.info ? Number(state.info.address.replace(/\/$/, "").split(":").pop()) + 1 : 0;
    const health = () => `http://127.0.0.1:${port()}`;
    const url = el("input", { id: "preview-url", placeholder: "http://localhost:3000", size: "50" });
    url.value = previewState.url;
    const result = el("pre", { id: "preview-check" });
    const frame = el("iframe", { id: "preview-frame", width: "100%", height: "300" });
    const lines = el("pre", { id: "preview-console" }, previewState.console.join("\n"));
    const slot = el("pre", { id: "preview-sign-in" });
    const bearer = () => ({ headers: { Authorization: `Bearer ${state.info ? state.info.token : ""}` } });
    const check = async () => {
      try { result.textContent = JSON.stringify(await (await fetch(`${health()}/preview/check?url=${encodeURIComponent(url.value)}`)).json()); }
      catch (e) { result.textContent = String(e); }
    };
    const show = () => {
      previewState.url = url.value;
      previewState.console = [];
      lines.textContent = "";
      frame.setAttribute("src", `http://localhost:${port()}/preview/proxy?url=${encodeURIComponent(url.value)}`);
    };
    previewState.onLine = (line) => { lines.textContent = previewState.console.join("\n"); };
    const readSlot = async () => {
      try { slot.textContent = await (await fetch(`${health()}/oauth-status`, bearer())).text() || "(empty)"; }
      catch (e) { slot.textContent = String(e); }
    };
    const clearSlot = async () => {
      try { await fetch(`${health()}/oauth-clear`, bearer()); slot.textContent = "(cleared)"; } catch (e) { slot.textContent = String(e); }
    };
    return el("section", {}, el("h2", {}, "Preview"),
      el("p", {}, url, el("button", { id: "preview-check-button", onclick: check }, "Check"),
        el("button", { id: "preview-show", onclick: show }, "Show")), result, frame,
      el("h3", {}, "Console"), lines,
      el("h3", {}, "Sign-in result"), el("button", { onclick: readSlot }, "Read"), el("button", { onclick: clearSlot }, "Clear"), slot);
  },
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

// designer and preview state kept across screen switches
const designerState = { project: "", current: null };
const previewState = { url: "", console: [], onLine: null };
window.addEventListener("message", (m) => {
  const d = m.data;
  if (!d || d.type !== "cv_console") return;
  previewState.console.push(`[${d.level}] ${d.message}`);
  if (previewState.onLine) previewState.onLine();
});

// A design's node tree as nested labelled boxes; its texts shown as text.
function drawNode(node) {
  if (!node || typeof node !== "object") return el("div", { class: "design-node" }, String(node));
  const props = node.props || {};
  const texts = ["text", "headline", "title", "brand", "label", "price", "subtext"]
    .filter((k) => typeof props[k] === "string" && props[k]).map((k) => props[k]);
  return el("div", { class: "design-node", "data-type": String(node.node_type) },
    el("span", { class: "design-node-type" }, String(node.node_type)),
    ...texts.map((t) => el("span", { class: "design-node-text" }, t)),
    ...(Array.isArray(node.children) ? node.children.map(drawNode) : []));
}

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
