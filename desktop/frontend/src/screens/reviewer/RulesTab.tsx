// The organisation's custom review rules: listed by name, created, edited
// (name, YAML body, enabled) and deleted. Names and bodies are the user's
// texts, shown as text.
import { useCallback, useEffect, useState } from "react";
import { invoke } from "../../bridge";
import { DoneText, ErrorText, useAction } from "../../app/errors";
import { useReviewer } from "./store";

interface Rule {
  id: string;
  name: string;
  yamlBody: string;
  enabled: boolean;
  updatedAt: string;
}

export function RulesTab() {
  const org = useReviewer((s) => s.org);
  const [rules, setRules] = useState<Rule[] | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const [name, setName] = useState("");
  const [body, setBody] = useState("");
  const [enabled, setEnabled] = useState(true);
  const [note, setNote] = useState<string | null>(null);
  const list = useAction();
  const form = useAction();

  const load = useCallback(
    () => list.run(async () => setRules(await invoke<Rule[]>("reviewer_list_custom_rules", { orgId: org }))),
    [list.run, org],
  );
  useEffect(() => {
    if (org.trim()) void load();
  }, [org, load]);
  const clear = () => {
    setEditing(null);
    setName("");
    setBody("");
    setEnabled(true);
  };
  const edit = (r: Rule) => {
    setEditing(r.id);
    setName(r.name);
    setBody(r.yamlBody);
    setEnabled(r.enabled);
    setNote(null);
  };
  const save = () =>
    form.run(async () => {
      setNote(null);
      if (editing) await invoke("reviewer_update_custom_rule", { id: editing, patch: { name, yamlBody: body, enabled } });
      else await invoke("reviewer_create_custom_rule", { orgId: org, rule: { name, yamlBody: body, enabled } });
      setNote(`${name} saved.`);
      clear();
      await load();
    });
  const remove = (r: Rule) =>
    form.run(async () => {
      setNote(null);
      await invoke("reviewer_delete_custom_rule", { id: r.id });
      if (editing === r.id) clear();
      setNote(`${r.name} deleted.`);
      await load();
    });

  return (
    <div>
      <ErrorText error={list.error} />
      {rules && rules.length === 0 && <p className="hint">No custom rules in this organisation.</p>}
      {rules && rules.length > 0 && (
        <table className="reviewer-table" id="rules-list">
          <thead>
            <tr>
              <th scope="col">Name</th>
              <th scope="col">Enabled</th>
              <th scope="col">Updated</th>
              <th scope="col">
                <span className="visually-hidden">Actions</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {rules.map((r) => (
              <tr key={r.id} className="rules-row" data-rule-id={r.id}>
                <td>{r.name}</td>
                <td>{r.enabled ? "yes" : "no"}</td>
                <td>{r.updatedAt}</td>
                <td className="row">
                  <button type="button" className="rules-edit" onClick={() => edit(r)} aria-label={`Edit ${r.name}`}>
                    Edit
                  </button>
                  <button type="button" className="rules-delete" onClick={() => void remove(r)} aria-label={`Delete ${r.name}`}>
                    Delete
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <form
        className="card"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
        aria-label="Rule"
      >
        <h3 id="rules-mode">{editing ? `Editing ${rules?.find((r) => r.id === editing)?.name ?? ""}` : "New rule"}</h3>
        <div className="row">
          <label htmlFor="rules-name">Name</label>
          <input id="rules-name" className="grow" value={name} onChange={(e) => setName(e.target.value)} />
          <label className="row">
            <input type="checkbox" id="rules-enabled" checked={enabled} onChange={(e) => setEnabled(e.target.checked)} /> Enabled
          </label>
        </div>
        <label htmlFor="rules-body">YAML body</label>
        <textarea
          id="rules-body"
          className="reviewer-yaml"
          rows={8}
          value={body}
          spellCheck={false}
          onChange={(e) => setBody(e.target.value)}
        />
        <div className="row">
          <button type="submit" id="rules-save" className="primary" disabled={form.busy || !org.trim()}>
            Save
          </button>
          {editing && (
            <button type="button" onClick={clear}>
              New rule
            </button>
          )}
          <DoneText note={note} />
        </div>
        <ErrorText error={form.error} id="rules-error" />
      </form>
    </div>
  );
}
