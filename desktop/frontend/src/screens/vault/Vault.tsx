// The vault: the secrets of a scope (the global one or a project's) by
// name and metadata, set, rotate, remove and import from a KEY=VALUE file,
// a project's required secrets that are missing; and the security scan of
// a plugin's repository. A value goes to the daemon once and is never read
// back: the field is cleared when the daemon has it, and nothing of it is
// kept in any store.
import { useCallback, useEffect, useMemo, useState } from "react";
import { DoneText, ErrorText, useAction } from "../../app/errors";
import { daemon } from "../../daemon";
import { useProjects } from "../../projects/store";
import { useSetup } from "../../settings/setup";
import {
  GLOBAL_SCOPE,
  SECRET_TYPES,
  parseImportSummary,
  parseSecretEntries,
  projectScope,
  type ImportSummary,
  type SecretEntry,
  type VaultScope,
} from "../../settings/vault";
import { SecurityScan } from "./SecurityScan";
import { PathChooser, typedPath } from "../common/PathChooser";
import { useDaemonData } from "../common/useDaemonData";
import { Tabs } from "../../app/Tabs";
import "./vault.css";
import { TableHead } from "../../app/TableHead";
import { enumWords } from "../../app/words";
import { clearSent } from "../../app/fields";

function when(at: string | null): string {
  if (!at) return "—";
  const d = new Date(at);
  return Number.isNaN(d.getTime()) ? at : d.toLocaleString();
}

const NO_ENTRIES: SecretEntry[] = [];

// The entries of one scope as the daemon lists them.
function useSecrets(scope: VaultScope) {
  const list = useDaemonData({ kind: "VaultList", data: { scope }, answer: "VaultSecretList" });
  const entries = useMemo(() => (list.data ? parseSecretEntries(list.data.secrets) : NO_ENTRIES), [list.data]);
  const error = list.error ? `The secrets could not be listed: ${list.error}` : null;
  // the first answer (or refusal) is in
  const loaded = list.data !== null || list.error !== "";
  const reload = list.reload;
  // the global scope holds the providers' keys: Settings shows whether each is set
  const global = scope.type === "global";
  useEffect(() => {
    if (global && list.data) void useSetup.getState().load();
  }, [global, list.data]);
  return { entries, error, loaded, reload };
}

function SecretRow({ scope, entry, reload }: { scope: VaultScope; entry: SecretEntry; reload: () => Promise<void> }) {
  const [rotating, setRotating] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [value, setValue] = useState("");
  const action = useAction();
  const id = `secret-${entry.name.replace(/[^\w-]/g, "_")}`;
  const rotate = () =>
    action.run(async () => {
      if (!value) throw new Error("Type the new value first.");
      await daemon.requestAs(
        "VaultSet",
        { scope, name: entry.name, value, metadata: { secret_type: entry.secretType, provider: entry.provider } },
        "Ok",
      );
      setValue("");
      setRotating(false);
      await reload();
    });
  const remove = () =>
    action.run(async () => {
      await daemon.requestAs("VaultDelete", { scope, name: entry.name }, "Ok");
      setConfirming(false);
      await reload();
    });
  return (
    <tr data-secret={entry.name}>
      <th scope="row" className="secret-name">
        {entry.name}
      </th>
      <td>{entry.secretType}</td>
      <td>{entry.provider ?? <span className="muted">none</span>}</td>
      <td>{when(entry.createdAt)}</td>
      <td>{when(entry.rotatedAt)}</td>
      <td className="secret-actions">
        {rotating ? (
          <form
            className="row"
            onSubmit={(e) => {
              e.preventDefault();
              void rotate();
            }}
          >
            <label className="visually-hidden" htmlFor={`${id}-value`}>
              New value of {entry.name}
            </label>
            <input
              id={`${id}-value`}
              type="password"
              autoComplete="off"
              spellCheck={false}
              value={value}
              onChange={(e) => setValue(e.target.value)}
              placeholder="New value"
            />
            <button type="submit" className="primary" disabled={action.busy}>
              Save
            </button>
            <button type="button" onClick={() => (setRotating(false), setValue(""))}>
              Cancel
            </button>
          </form>
        ) : confirming ? (
          <span className="row">
            <span>Remove {entry.name}?</span>
            <button type="button" className="danger" onClick={() => void remove()} disabled={action.busy}>
              Remove
            </button>
            <button type="button" onClick={() => setConfirming(false)}>
              Keep
            </button>
          </span>
        ) : (
          <span className="row">
            <button type="button" onClick={() => setRotating(true)} aria-label={`Rotate ${entry.name}`}>
              Rotate
            </button>
            <button type="button" onClick={() => setConfirming(true)} aria-label={`Remove ${entry.name}`}>
              Remove
            </button>
          </span>
        )}
        <ErrorText error={action.error} />
      </td>
    </tr>
  );
}

function AddSecret({ scope, reload }: { scope: VaultScope; reload: () => Promise<void> }) {
  const [name, setName] = useState("");
  const [type, setType] = useState<string>("api_key");
  const [provider, setProvider] = useState("");
  const [value, setValue] = useState("");
  const [note, setNote] = useState<string | null>(null);
  const action = useAction();
  const save = () =>
    action.run(async () => {
      setNote(null);
      if (!name.trim()) throw new Error("Give the secret a name.");
      if (!value) throw new Error("Type the secret's value.");
      const r = await daemon.requestAs(
        "VaultSet",
        { scope, name: name.trim(), value, metadata: { secret_type: type, provider: provider.trim() || null } },
        "Ok",
      );
      clearSent(setValue, value);
      clearSent(setName, name);
      clearSent(setProvider, provider);
      setNote(r.message);
      await reload();
    });
  return (
    <form
      className="card"
      aria-labelledby="add-secret"
      onSubmit={(e) => {
        e.preventDefault();
        void save();
      }}
    >
      <h3 id="add-secret">Set a secret</h3>
      <p className="hint">The value goes to the system's credential store; this window never shows it again.</p>
      <div className="field-grid">
        <label htmlFor="secret-name">Name</label>
        <input id="secret-name" value={name} onChange={(e) => setName(e.target.value)} placeholder="GITHUB_TOKEN" spellCheck={false} />
        <label htmlFor="secret-type">Kind</label>
        <select id="secret-type" value={type} onChange={(e) => setType(e.target.value)}>
          {SECRET_TYPES.map((t) => (
            <option key={t} value={t}>
              {enumWords(t)}
            </option>
          ))}
        </select>
        <label htmlFor="secret-provider">Provider</label>
        <input
          id="secret-provider"
          value={provider}
          onChange={(e) => setProvider(e.target.value)}
          placeholder="detected from the value when left empty"
        />
        <label htmlFor="secret-value">Value</label>
        <input
          id="secret-value"
          type="password"
          autoComplete="off"
          spellCheck={false}
          value={value}
          onChange={(e) => setValue(e.target.value)}
        />
      </div>
      <div className="row card-foot">
        <button type="submit" className="primary" disabled={action.busy}>
          Set secret
        </button>
        <DoneText note={note} />
      </div>
      <ErrorText error={action.error} />
    </form>
  );
}

function ImportSecrets({ scope, reload }: { scope: VaultScope; reload: () => Promise<void> }) {
  const [path, setPath] = useState("");
  const [summary, setSummary] = useState<ImportSummary | null>(null);
  const action = useAction();
  const run = (file: string) =>
    action.run(async () => {
      setSummary(null);
      const r = await daemon.requestAs("VaultImport", { scope, file_path: typedPath(file, "file") }, "VaultImportResult");
      setSummary(parseImportSummary(r.result));
      await reload();
    });
  return (
    <section className="card" aria-labelledby="import-secrets">
      <h3 id="import-secrets">Import from a KEY=VALUE file</h3>
      <p className="hint">Every line KEY=VALUE becomes a secret of this scope; its kind is guessed from the value.</p>
      <PathChooser
        kind="file"
        title="Choose a KEY=VALUE file"
        path={path}
        onPathChange={setPath}
        onPath={run}
        field={{ label: "Path of the file to import", placeholder: "/home/you/code/my-app/.env" }}
        submit={{ label: "Import", busy: action.busy }}
      />
      <ErrorText error={action.error} />
      {summary && (
        <div role="status" className="import-summary">
          <span>
            {summary.imported} imported, {summary.skipped} skipped
            {summary.errors.length ? `, ${summary.errors.length} failed:` : "."}
          </span>
          {summary.errors.length > 0 && (
            <ul>
              {summary.errors.map((e, i) => (
                <li key={i} className="error">
                  {e}
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
    </section>
  );
}

// The project's declared secrets (.corvanta/secrets.json) the store lacks.
function MissingSecrets({ projectId, refresh }: { projectId: string; refresh: number }) {
  const check = useDaemonData({ kind: "VaultCheck", data: { project_id: projectId }, answer: "VaultCheckResult" }, { refresh });
  const missing = check.data?.missing;
  const error = check.error && `The project's required secrets could not be checked: ${check.error}`;
  if (error) return <ErrorText error={error} />;
  if (!missing) return null;
  return missing.length ? (
    <div className="notice" role="note" id="missing-secrets">
      <strong>The project needs secrets the vault does not hold:</strong> {[...new Set(missing)].join(", ")}
    </div>
  ) : (
    <p className="hint" id="missing-secrets">
      Every secret the project declares in .corvanta/secrets.json is in the vault.
    </p>
  );
}

function Secrets() {
  const projects = useProjects((s) => s.projects);
  const [scopeId, setScopeId] = useState("global");
  const scope: VaultScope = scopeId === "global" ? GLOBAL_SCOPE : projectScope(scopeId);
  const { entries, error, loaded, reload } = useSecrets(scope);
  const [changes, setChanges] = useState(0);
  const changed = useCallback(async () => {
    await reload();
    setChanges((n) => n + 1);
  }, [reload]);
  useEffect(() => {
    void useProjects.getState().loadProjects();
  }, []);
  return (
    <div>
      <div className="row scope-bar">
        <label htmlFor="vault-scope">Scope</label>
        <select id="vault-scope" value={scopeId} onChange={(e) => setScopeId(e.target.value)}>
          <option value="global">Global (every project)</option>
          {projects.map((p) => (
            <option key={p.id} value={p.id}>
              Project: {p.name}
            </option>
          ))}
        </select>
      </div>
      {scope.type === "project" && <MissingSecrets projectId={scope.project_id} refresh={changes} />}
      <ErrorText error={error} />
      <section className="card" aria-labelledby="secret-list">
        <h3 id="secret-list">Secrets</h3>
        {!loaded ? (
          <p className="hint">Reading the vault…</p>
        ) : entries.length === 0 ? (
          !error && <p className="hint">No secret in this scope yet.</p>
        ) : (
          <table className="data-table secrets">
            <TableHead columns={["Name", "Kind", "Provider", "Set", "Rotated"]} hidden="Actions" />
            <tbody>
              {entries.map((e) => (
                <SecretRow key={e.name} scope={scope} entry={e} reload={changed} />
              ))}
            </tbody>
          </table>
        )}
        <p className="hint">The vault keeps names, kinds and times only; it keeps no log of reads.</p>
      </section>
      <AddSecret scope={scope} reload={changed} />
      <ImportSecrets scope={scope} reload={changed} />
    </div>
  );
}

const TABS = [
  { id: "secrets", label: "Secrets", panel: Secrets },
  { id: "scan", label: "Security scan", panel: SecurityScan },
] as const;

export default function VaultScreen() {
  return (
    <section className="page vault">
      <h2>Vault & security</h2>
      <Tabs label="Vault" tabs={TABS} />
    </section>
  );
}
