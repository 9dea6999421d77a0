// The Designer screen: designs kept in a project folder, generated from a
// prompt or a template, refined, their tokens edited, exported and saved.
// Every text of a design goes in as text.
import { invoke } from "../../bridge";
import { el } from "./el.js";

// kept across screen switches
const designerState = { project: "", current: null };

// the page designer: designs kept in a project folder
export function designerScreen() {
  const project = el("input", { id: "designer-project", placeholder: "/absolute/project/folder", size: "50" });
  project.value = designerState.project;
  project.addEventListener("change", () => { designerState.project = project.value; });
  const out = el("pre", { id: "designer-answer" });
  const list = el("ul", { id: "designer-list" });
  const tree = el("div", { id: "designer-tree", class: "design-tree" });
  const tokens = el("textarea", { id: "designer-tokens", "aria-label": "Design tokens", rows: "8", cols: "60" });
  const prompt = el("input", { id: "designer-prompt", placeholder: "describe the page", size: "50" });
  const template = el("select", { id: "designer-template", "aria-label": "Template" }, el("option", { value: "" }, "(no template)"));
  const token = el("input", { id: "designer-token", placeholder: "gateway token (optional)", size: "30" });
  const feedback = el("input", { id: "designer-feedback", placeholder: "what to change", size: "50" });
  const format = el("select", { id: "designer-format", "aria-label": "Output format" }, ...["react", "html", "json", "tokens"].map((f) => el("option", { value: f }, f)));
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
}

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
