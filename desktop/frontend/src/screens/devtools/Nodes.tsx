// The node list: further daemons the window may reach, kept by the desktop
// in its nodes file. A change reads the file again first, so a node saved
// meanwhile elsewhere is kept; a token is kept but never shown.
import { useEffect, useState } from "react";
import { invoke } from "../../bridge";
import { DoneText, ErrorText, errorText, useAction } from "../../app/errors";
import { TableHead } from "../../app/TableHead";
import { withNode, withoutNode, type NodeEntry } from "./devtools";

const EMPTY = { id: "", name: "", address: "", token: "" };

export function NodesPanel() {
  const [nodes, setNodes] = useState<NodeEntry[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [draft, setDraft] = useState(EMPTY);
  const [note, setNote] = useState<string | null>(null);
  const change = useAction();

  const load = async () => {
    try {
      setNodes(await invoke<NodeEntry[]>("load_nodes"));
      setLoadError(null);
    } catch (e) {
      setLoadError(`The node list could not be read: ${errorText(e)}`);
    }
  };
  useEffect(() => {
    void load();
  }, []);

  const save = (edit: (list: NodeEntry[]) => NodeEntry[], done: string) =>
    change.run(async () => {
      setNote(null);
      const next = edit(await invoke<NodeEntry[]>("load_nodes"));
      await invoke("save_nodes", { nodes: next });
      setNodes(await invoke<NodeEntry[]>("load_nodes"));
      setNote(done);
      return true;
    });
  const add = async (e: React.FormEvent) => {
    e.preventDefault();
    const ok = await save((list) => withNode(list, { ...draft, token: draft.token || null }), `${draft.id.trim()} is added`);
    if (ok) setDraft(EMPTY);
  };

  const field = (key: keyof typeof EMPTY, label: string, type = "text") => (
    <label className="dev-field">
      <span className="muted">{label}</span>
      <input
        id={`node-${key}`}
        type={type}
        autoComplete="off"
        value={draft[key]}
        onChange={(e) => setDraft((d) => ({ ...d, [key]: e.target.value }))}
      />
    </label>
  );
  return (
    <section className="dev-card" aria-labelledby="nodes-head">
      <div className="section-head">
        <h3 id="nodes-head">Remote nodes</h3>
        <button type="button" id="nodes-load" onClick={() => void load()}>
          Reload
        </button>
      </div>
      <p className="hint">Further daemons, each with an address and an optional token.</p>
      <ErrorText error={loadError} />
      {nodes &&
        (nodes.length ? (
          <table className="data-table" id="nodes-table">
            <TableHead columns={["Id", "Name", "Address", "Token"]} hidden="Actions" />
            <tbody>
              {nodes.map((n) => (
                <tr key={n.id} data-node={n.id}>
                  <td className="mono">{n.id}</td>
                  <td>{n.name}</td>
                  <td className="mono">{n.address}</td>
                  <td>{n.token ? "set" : "none"}</td>
                  <td className="dev-actions">
                    <button
                      type="button"
                      aria-label={`Remove ${n.id}`}
                      disabled={change.busy}
                      onClick={() => void save((list) => withoutNode(list, n.id), `${n.id} is removed`)}
                    >
                      Remove
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        ) : (
          <p className="hint" id="nodes-empty">
            No nodes yet.
          </p>
        ))}
      <form className="row dev-controls dev-form" onSubmit={(e) => void add(e)} aria-label="Add a node">
        {field("id", "Id")}
        {field("name", "Name")}
        {field("address", "Address")}
        {field("token", "Token", "password")}
        <button type="submit" id="node-add" disabled={change.busy}>
          Add node
        </button>
        <DoneText note={note} />
      </form>
      <ErrorText error={change.error} id="nodes-error" />
    </section>
  );
}
