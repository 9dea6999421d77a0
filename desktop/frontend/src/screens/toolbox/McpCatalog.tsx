// The MCP catalogue: listings searched by words and category, each with its
// settings form; "Check" starts the server once and shows the launch
// checks' answer, "Install" adds it (for the selected project, or for all)
// and shows the daemon's refusal when a check fails. The servers the user
// installed are listed apart from those the daemon set up by itself, each
// with its state and tools.
import { useId, useMemo, useState } from "react";
import { daemon } from "../../daemon";
import { DoneText, ErrorText, useAction } from "../../app/errors";
import { useApp } from "../../app/store";
import { useProjects } from "../../projects/store";
import type { McpCatalogListing, McpConfigValidationData, McpServerInstance } from "../../generated/protocol";
import { useDaemonData } from "../common/useDaemonData";
import "./toolbox.css";
import { count } from "../../app/words";

export default function McpCatalogScreen() {
  const projectId = useApp((s) => s.projectId);
  const [query, setQuery] = useState("");
  const [category, setCategory] = useState("");
  const [note, setNote] = useState("");
  // the listings shown stay until those of the next search are read
  const catalogue = useDaemonData(
    query.trim() || category
      ? { kind: "McpSearchCatalog", data: { query: query.trim(), category: category || null }, answer: "McpCatalog" }
      : { kind: "McpGetCatalog", data: undefined, answer: "McpCatalog" },
    { keepPrevious: true },
  );
  const listings = catalogue.data?.listings ?? null;
  const error = catalogue.error;
  // a server that connects or ends changes the list
  const servers = useDaemonData(
    { kind: "McpGetInstalled", data: { project_id: projectId }, answer: "McpInstalledServers" },
    { reloadOn: ["McpServerConnected", "McpServerDisconnected"], channels: [{ channel: "System" }] },
  );
  const installed = servers.data?.instances;
  const installedError = servers.error;
  const loadInstalled = servers.reload;

  const projectName = useProjects((s) => s.projects.find((p) => p.id === projectId)?.name);
  const yours = installed?.filter((s) => !s.built_in);
  const builtIn = installed?.filter((s) => s.built_in);
  const categories = useMemo(() => [...new Set((listings ?? []).map((l) => l.category))].sort(), [listings]);
  return (
    <section className="page toolbox-page">
      <h2>MCP catalogue</h2>
      <div className="row">
        <input
          type="search"
          className="grow"
          aria-label="Search the catalogue"
          placeholder="Search servers"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
        />
        <select aria-label="Category" value={category} onChange={(e) => setCategory(e.target.value)}>
          <option value="">every category</option>
          {categories.map((c) => (
            <option key={c} value={c}>
              {c}
            </option>
          ))}
        </select>
      </div>
      <ErrorText error={error && `The catalogue could not be read: ${error}`} />
      <DoneText note={note} />
      {listings?.length === 0 && <p className="hint">No listing matches.</p>}
      <ul className="tool-catalog" aria-label="Listings">
        {listings?.map((l) => (
          <Listing key={l.id} listing={l} projectId={projectId} onInstalled={(said) => (setNote(said), void loadInstalled())} />
        ))}
      </ul>
      <ErrorText error={installedError && `The installed servers could not be listed: ${installedError}`} />
      <h3 id="mcp-yours">Installed by you</h3>
      {yours?.length === 0 && <p className="hint">You have installed no MCP server{projectId ? " for this project or for all" : ""}.</p>}
      <ServerList servers={yours} label="mcp-yours" projectName={projectName} changed={(said) => (setNote(said), void loadInstalled())} />
      {builtIn && builtIn.length > 0 && (
        <>
          <h3 id="mcp-built-in">Added by Corvanta</h3>
          <p className="hint">
            Corvanta sets these up at its first start and hands them to the agents' model tool; each starts when an agent's turn uses it.
            Remove one you do not want.
          </p>
          <ServerList
            servers={builtIn}
            label="mcp-built-in"
            projectName={projectName}
            changed={(said) => (setNote(said), void loadInstalled())}
          />
        </>
      )}
    </section>
  );
}

// A server's state in words: the daemon says "disconnected" for one that
// has not run since it started.
function stateWords(s: McpServerInstance): string {
  if (s.status === "connected") return "connected";
  if (s.status === "error") return "failed to start";
  if (s.status === "disconnected") return s.last_connected ? "not running now" : "not started yet";
  return s.status;
}

function ServerList({
  servers,
  label,
  projectName,
  changed,
}: {
  servers: McpServerInstance[] | undefined;
  label: string;
  projectName: string | undefined;
  changed: (note: string) => void;
}) {
  if (!servers?.length) return null;
  return (
    <ul className="card-list" aria-labelledby={label}>
      {servers.map((s) => {
        // the values stay in the daemon; an empty one is one still to set
        const settings = Object.entries(s.config).map(([k, v]) => (v === "" ? `${k} (not set)` : k));
        return (
          <li key={s.id} className="card" data-server={s.id}>
            <div className="card-head">
              <div>
                <h4>{s.name}</h4>
                <p className="hint">
                  {s.built_in ? "built in" : "installed"} · {stateWords(s)}
                  {s.project_id ? ` · only for ${projectName ?? "one project"}` : " · every project"}
                  {settings.length > 0 && ` · settings ${settings.join(", ")}`}
                </p>
              </div>
              <RemoveServer server={s} onDone={changed} />
            </div>
            {s.tools.length > 0 && <p className="hint">Tools: {s.tools.map((t) => t.name).join(", ")}</p>}
            {s.error_log.map((e) => (
              <p key={e} className="error" role="alert">
                {e}
              </p>
            ))}
          </li>
        );
      })}
    </ul>
  );
}

function RemoveServer({ server, onDone }: { server: McpServerInstance; onDone: (note: string) => void }) {
  const action = useAction();
  return (
    <div>
      <button
        type="button"
        className="danger"
        aria-label={`Remove ${server.name}`}
        disabled={action.busy}
        onClick={() =>
          void action.run(async () => onDone((await daemon.requestAs("McpUninstallServer", { instance_id: server.id }, "Ok")).message))
        }
      >
        Remove
      </button>
      <ErrorText error={action.error} />
    </div>
  );
}

function Listing({
  listing,
  projectId,
  onInstalled,
}: {
  listing: McpCatalogListing;
  projectId: string | null;
  onInstalled: (note: string) => void;
}) {
  const [values, setValues] = useState<Record<string, string>>({});
  const [open, setOpen] = useState(false);
  const [forProject, setForProject] = useState(false);
  const [check, setCheck] = useState<McpConfigValidationData | null>(null);
  const action = useAction();
  const id = useId();
  // empty fields are left out: the daemon's environment keeps its own value
  const config = () => Object.fromEntries(Object.entries(values).filter(([, v]) => v !== ""));
  const missing = listing.config_fields.filter((f) => f.required && !(values[f.name] ?? "").trim()).map((f) => f.label || f.name);
  return (
    <li className="card" aria-label={listing.name}>
      <h3>
        {listing.name} {listing.featured && <span className="badge badge-ok">featured</span>}
      </h3>
      <p className="hint">
        {listing.category} · {listing.transport}
        {listing.author ? ` · by ${listing.author}` : ""} · {count(listing.install_count, "install")}
      </p>
      <p>{listing.description}</p>
      {!open ? (
        <button type="button" onClick={() => setOpen(true)} aria-label={`Set up ${listing.name}`}>
          Set up…
        </button>
      ) : (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void action.run(async () => {
              if (missing.length) throw new Error(`Fill in ${missing.join(", ")} first.`);
              const r = await daemon.requestAs(
                "McpInstallServer",
                { listing_id: listing.id, config: config(), project_id: forProject ? projectId : null },
                "McpServerInstalled",
              );
              setOpen(false);
              onInstalled(`Installed ${r.instance.name}`);
            });
          }}
        >
          {listing.config_fields.length > 0 && (
            <div className="field-grid">
              {listing.config_fields.map((f) => (
                <FieldInput
                  key={f.name}
                  id={`${id}-${f.name}`}
                  label={`${f.label || f.name}${f.required ? " *" : ""}`}
                  secret={/KEY|TOKEN|SECRET|PASSWORD/i.test(f.name) || f.field_type === "password"}
                  placeholder={f.placeholder ?? ""}
                  value={values[f.name] ?? ""}
                  onChange={(v) => setValues((old) => ({ ...old, [f.name]: v }))}
                />
              ))}
            </div>
          )}
          {projectId && (
            <label className="switch">
              <input type="checkbox" checked={forProject} onChange={(e) => setForProject(e.target.checked)} /> Only for the selected project
            </label>
          )}
          <div className="row">
            <button
              type="button"
              disabled={action.busy}
              onClick={() =>
                void action.run(async () => {
                  setCheck(null);
                  setCheck(
                    await daemon.requestAs("McpValidateConfig", { listing_id: listing.id, config: config() }, "McpConfigValidation", {
                      timeoutMs: 60_000,
                    }),
                  );
                })
              }
            >
              Check
            </button>
            <button type="submit" className="primary" disabled={action.busy}>
              Install
            </button>
            <button type="button" onClick={() => setOpen(false)}>
              Cancel
            </button>
          </div>
          {action.busy && (
            <p className="hint" role="status">
              Asking the daemon…
            </p>
          )}
          {check && (
            <div className="tool-check-answer" role="status" aria-label={`Launch check of ${listing.name}`}>
              {check.valid ? (
                <span className="ok-text">The server starts with these settings.</span>
              ) : (
                <ul className="error">
                  {check.errors.map((e) => (
                    <li key={e}>{e}</li>
                  ))}
                </ul>
              )}
            </div>
          )}
        </form>
      )}
      <ErrorText error={action.error} />
    </li>
  );
}

function FieldInput({
  id,
  label,
  secret,
  placeholder,
  value,
  onChange,
}: {
  id: string;
  label: string;
  secret: boolean;
  placeholder: string;
  value: string;
  onChange: (v: string) => void;
}) {
  return (
    <>
      <label htmlFor={id}>{label}</label>
      <input
        id={id}
        type={secret ? "password" : "text"}
        autoComplete="off"
        placeholder={placeholder}
        value={value}
        onChange={(e) => onChange(e.target.value)}
      />
    </>
  );
}
