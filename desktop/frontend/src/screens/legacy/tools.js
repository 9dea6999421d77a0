// The Speech and Tools screens: speech models, the microphone and
// transcription; remote nodes, installed tools, the project database
// console, cloud sandboxes and pop-out windows. Outside texts go in as text.
import { invoke, listen } from "../../bridge";
import { samplesOf } from "../speech/audio";

// The command-line tools the desktop can look up.
const TOOLS = ["claude", "codex", "gemini", "aider", "goose", "opencode", "amp", "cody", "q", "qwen-code", "mentat",
  "cline", "git", "gh", "node", "npm", "pnpm", "bun", "yarn", "npx", "cargo", "rustc", "rustup", "python", "python3",
  "pip", "pip3", "docker", "kubectl", "code", "cursor", "which", "brew"];

async function answer(out, cmd, args) {
  try {
    const value = await invoke(cmd, args);
    out.textContent = JSON.stringify(value);
    return value;
  } catch (e) {
    out.textContent = String(e);
    return undefined;
  }
}

export function speechScreen(el) {
  const status = el("pre", { id: "stt-status" });
  const out = el("pre", { id: "stt-answer" });
  const bar = el("progress", { id: "stt-progress", max: "1", value: "0" });
  const progress = el("span", { id: "stt-progress-text" });
  const size = el("select", { id: "stt-size", "aria-label": "Model size" }, ...["tiny", "base", "small"].map((s) => el("option", { value: s }, s)));
  const refresh = () => answer(status, "get_stt_status");
  const stop = listen("stt_model_progress", (p) => {
    if (!bar.isConnected) { stop(); return; }
    bar.max = Math.max(1, p.total_bytes);
    bar.value = p.total_bytes ? p.downloaded_bytes : 0;
    progress.textContent = p.connecting ? "connecting" : p.done ? `done ${p.downloaded_bytes}` : `${p.downloaded_bytes} bytes`;
  });
  const download = async () => { await answer(out, "download_stt_model", { size: size.value }); refresh(); };
  const load = async () => { await answer(out, "load_stt_model", { size: size.value }); refresh(); };
  const file = el("input", { id: "stt-file", type: "file", accept: "audio/*", "aria-label": "Audio file" });
  const transcribe = async () => {
    if (!file.files.length) { out.textContent = "choose a recording first"; return; }
    try {
      const samples = await samplesOf(file.files[0]);
      await answer(out, "transcribe_audio", { samples });
    } catch (e) { out.textContent = `audio: ${e}`; }
  };
  let recording = null;
  const record = async (button) => {
    if (recording) { recording.stop(); return; }
    if (!(await invoke("request_microphone_permission").catch(() => false))) { out.textContent = "microphone not allowed"; return; }
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    const chunks = [];
    recording = new MediaRecorder(stream);
    recording.ondataavailable = (e) => chunks.push(e.data);
    recording.onstop = async () => {
      stream.getTracks().forEach((t) => t.stop());
      recording = null;
      button.textContent = "Record";
      await answer(out, "transcribe_audio", { samples: await samplesOf(new Blob(chunks)) });
    };
    recording.start();
    button.textContent = "Stop and transcribe";
  };
  const recordButton = el("button", { id: "stt-record", onclick: () => record(recordButton) }, "Record");
  refresh();
  return el("section", {}, el("h2", {}, "Speech"), status, size,
    el("button", { id: "stt-download", onclick: download }, "Download"),
    el("button", { id: "stt-load", onclick: load }, "Load"), el("br"), bar, progress, el("br"),
    el("button", { id: "stt-permission", onclick: () => answer(out, "request_microphone_permission") }, "Microphone permission"),
    recordButton, el("br"), file, el("button", { id: "stt-transcribe", onclick: transcribe }, "Transcribe file"), out);
}

export function toolsScreen(el) {
  // nodes
  const nodesOut = el("pre", { id: "nodes-answer" });
  const nodeFields = ["id", "name", "address", "token"].map((k) => el("input", { id: `node-${k}`, placeholder: k }));
  const addNode = async () => {
    const list = (await answer(nodesOut, "load_nodes")) || [];
    const [id, name, address, token] = nodeFields.map((f) => f.value);
    list.push({ id, name, address, token: token || null });
    await answer(nodesOut, "save_nodes", { nodes: list });
    answer(nodesOut, "load_nodes");
  };
  // tools
  const toolsList = el("ul", { id: "tools-list" });
  const checkTools = async () => {
    toolsList.replaceChildren();
    for (const t of TOOLS) {
      const found = await invoke("check_cli_installed", { command: t }).catch(() => false);
      toolsList.append(el("li", { "data-tool": t, "data-installed": String(found) }, `${t}: ${found ? "installed" : "not found"}`));
    }
  };
  // SQL console
  const project = el("input", { id: "sql-project", placeholder: "/path/to/project", size: "40" });
  const query = el("textarea", { id: "sql-query", rows: "3", cols: "60", "aria-label": "SQL query" }, "SELECT name FROM sqlite_master");
  const sqlOut = el("pre", { id: "sql-answer" });
  const table = el("table", { id: "sql-table" });
  const runSql = async () => {
    const r = await answer(sqlOut, "run_sql_query", { projectPath: project.value, query: query.value });
    if (!r) { table.replaceChildren(); return; }
    table.replaceChildren(el("tr", {}, ...r.columns.map((c) => el("th", {}, c))),
      ...r.rows.map((row) => el("tr", {}, ...row.map((v) => el("td", {}, v === null ? "NULL" : String(v))))));
    sqlOut.textContent = `${r.row_count} rows`;
  };
  // cloud
  const sandbox = el("input", { id: "cloud-sandbox", placeholder: "sandbox id" });
  const cloudOut = el("pre", { id: "cloud-answer" });
  const action = (cmd) => el("button", { onclick: () => answer(cloudOut, cmd, { sandboxId: sandbox.value }) }, cmd.replace("cloud_", ""));
  // pop-outs
  const label = el("input", { id: "popout-label", placeholder: "label" });
  const url = el("input", { id: "popout-url", placeholder: "https://...", size: "40" });
  const popOut = el("pre", { id: "popout-answer" });
  const open = () => answer(popOut, "open_popout_window", { label: label.value, title: label.value, url: url.value, width: 1000, height: 700 });
  return el("section", {}, el("h2", {}, "Tools"),
    el("h3", {}, "Nodes"), ...nodeFields, el("button", { onclick: addNode }, "Add node"),
    el("button", { id: "nodes-load", onclick: () => answer(nodesOut, "load_nodes") }, "Load"), nodesOut,
    el("h3", {}, "Installed tools"), el("button", { id: "tools-check", onclick: checkTools }, "Check tools"), toolsList,
    el("h3", {}, "Project database"), project, el("br"), query, el("br"),
    el("button", { id: "sql-run", onclick: runSql }, "Run read-only query"), sqlOut, table,
    el("h3", {}, "Cloud sandboxes"), sandbox, action("cloud_pause_instance"), action("cloud_resume_instance"),
    action("cloud_terminate_instance"),
    el("button", { onclick: () => answer(cloudOut, "cloud_instance_list") }, "list"),
    el("button", { onclick: () => answer(cloudOut, "cloud_burn_rate") }, "burn rate"), cloudOut,
    el("h3", {}, "Pop-out windows"), label, url, el("button", { id: "popout-open", onclick: open }, "Open"),
    el("button", { onclick: () => answer(popOut, "close_popout_window", { label: label.value }) }, "Close"), popOut);
}
