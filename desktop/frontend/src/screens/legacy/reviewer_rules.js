// The Custom rules screen of the code reviewer: an organisation's rules
// listed by name, created, edited (name, YAML body, enabled) and deleted.
// Rule names and bodies are the user's texts: they go in as text.
import { invoke } from "../../bridge";

const rules = { org: "", editing: null };

export function customRulesScreen(el) {
  const org = el("input", { id: "rules-org", placeholder: "organisation id", size: "30" });
  org.value = rules.org;
  const list = el("table", { id: "rules-list" });
  const name = el("input", { id: "rules-name", placeholder: "rule name", size: "30" });
  const body = el("textarea", { id: "rules-body", rows: "8", cols: "60", placeholder: "YAML body" });
  const enabled = el("input", { id: "rules-enabled", type: "checkbox" });
  enabled.checked = true;
  const mode = el("span", { id: "rules-mode" });
  const out = el("pre", { id: "rules-answer" });

  const fail = (e) => { out.textContent = String(e); };
  const clearForm = () => {
    rules.editing = null;
    name.value = "";
    body.value = "";
    enabled.checked = true;
    mode.textContent = "new rule";
  };
  const edit = (rule) => {
    rules.editing = rule.id;
    name.value = rule.name;
    body.value = rule.yamlBody;
    enabled.checked = rule.enabled;
    mode.textContent = `editing ${rule.name}`;
  };
  const refresh = async () => {
    rules.org = org.value;
    try {
      const found = await invoke("reviewer_list_custom_rules", { orgId: org.value });
      list.replaceChildren(
        el("tr", {}, el("th", {}, "name"), el("th", {}, "enabled"), el("th", {}, "updated"), el("th", {}, "")),
        ...found.map((r) => el("tr", { class: "rules-row", "data-id": r.id },
          el("td", { class: "rules-row-name" }, r.name),
          el("td", {}, r.enabled ? "yes" : "no"),
          el("td", {}, r.updatedAt),
          el("td", {},
            el("button", { class: "rules-edit", onclick: () => edit(r) }, "Edit"),
            el("button", { class: "rules-delete", onclick: () => remove(r.id) }, "Delete")))));
      out.textContent = `${found.length} rule(s)`;
    } catch (e) { fail(e); }
  };
  const save = async () => {
    try {
      if (rules.editing) {
        await invoke("reviewer_update_custom_rule",
          { id: rules.editing, patch: { name: name.value, yamlBody: body.value, enabled: enabled.checked } });
      } else {
        await invoke("reviewer_create_custom_rule",
          { orgId: org.value, rule: { name: name.value, yamlBody: body.value, enabled: enabled.checked } });
      }
      clearForm();
      await refresh();
    } catch (e) { fail(e); }
  };
  const remove = async (id) => {
    try {
      await invoke("reviewer_delete_custom_rule", { id });
      if (rules.editing === id) clearForm();
      await refresh();
    } catch (e) { fail(e); }
  };

  clearForm();
  if (rules.org) refresh();
  return el("section", {}, el("h2", {}, "Custom rules"),
    el("p", {}, org, el("button", { id: "rules-refresh", onclick: refresh }, "List")),
    list,
    el("h3", {}, mode),
    el("p", {}, name, el("label", {}, enabled, " enabled")),
    body, el("br"),
    el("button", { id: "rules-save", onclick: save }, "Save"),
    el("button", { id: "rules-new", onclick: clearForm }, "New rule"),
    out);
}
