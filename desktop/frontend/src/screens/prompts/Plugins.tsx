// Plugins: the installed ones, switched on and off or removed, and an
// install that scans the plugin's repository first. The scan's findings are
// shown before anything is installed: a blocked plugin is not installed at
// all, and one with findings only once the user says so after reading them.
import { useEffect, useId, useState } from "react";
import { daemon } from "../../daemon";
import { DoneText, ErrorText, useAction } from "../../app/errors";
import { useDaemonData } from "../common/useDaemonData";
import type { PluginInfo, SecurityScanResult } from "../../generated/protocol";
import "./prompts.css";
import { TableHead } from "../../app/TableHead";
import { count } from "../../app/words";
import { clearSent } from "../../app/fields";

const SOURCE_TYPES = ["git", "npm", "local"] as const;

// Whether a scan lets the install go on, and what the user must do first.
export function installGate(scan: SecurityScanResult): "refused" | "consent" | "free" {
  if (scan.overall === "blocked") return "refused";
  return scan.findings.length > 0 || scan.overall !== "safe" ? "consent" : "free";
}

export default function PluginsScreen() {
  const { data, error: loadError, reload: load } = useDaemonData({ kind: "ListPlugins", data: undefined, answer: "PluginList" });
  const plugins = data?.plugins;
  const [note, setNote] = useState("");
  return (
    <section className="page">
      <h2>Plugins</h2>
      <Install onInstalled={(said) => (setNote(said), void load())} />
      <DoneText note={note} />
      <h3>Installed</h3>
      <ErrorText error={loadError && `The plugins could not be listed: ${loadError}`} />
      {plugins?.length === 0 && <p className="hint">No plugin is installed.</p>}
      <ul className="card-list" aria-label="Installed plugins">
        {plugins?.map((p) => (
          <PluginRow key={p.id} plugin={p} reload={load} />
        ))}
      </ul>
    </section>
  );
}

function PluginRow({ plugin, reload }: { plugin: PluginInfo; reload: () => Promise<void> }) {
  const action = useAction();
  const [note, setNote] = useState("");
  const act = (fn: () => Promise<{ message: string }>) =>
    action.run(async () => {
      setNote((await fn()).message);
      await reload();
    });
  return (
    <li className="card" aria-label={plugin.name}>
      <div className="card-head">
        <div>
          <h4 className="plugin-name">
            {plugin.name} <span className="hint">{plugin.version}</span>{" "}
            <span className={`badge ${plugin.enabled ? "badge-ok" : ""}`}>{plugin.enabled ? "on" : "off"}</span>
          </h4>
          <p className="hint">
            {plugin.description} · by {plugin.author} · {plugin.capabilities.join(", ")}
          </p>
          {plugin.error && (
            <p className="error" role="alert">
              {plugin.error}
            </p>
          )}
        </div>
        <div className="row">
          <label className="switch">
            <input
              type="checkbox"
              checked={plugin.enabled}
              disabled={action.busy}
              onChange={(e) => void act(() => daemon.requestAs("TogglePlugin", { plugin_id: plugin.id, enabled: e.target.checked }, "Ok"))}
            />
            Enabled
          </label>
          {!plugin.builtin && (
            <button
              type="button"
              className="danger"
              disabled={action.busy}
              aria-label={`Uninstall ${plugin.name}`}
              onClick={() => void act(() => daemon.requestAs("UninstallPlugin", { plugin_id: plugin.id }, "Ok"))}
            >
              Uninstall
            </button>
          )}
        </div>
      </div>
      <ErrorText error={action.error} />
      <DoneText note={note} />
    </li>
  );
}

function Install({ onInstalled }: { onInstalled: (note: string) => void }) {
  const [source, setSource] = useState("");
  const [sourceType, setSourceType] = useState<string>("git");
  const [scan, setScan] = useState<SecurityScanResult | null>(null);
  const [scanned, setScanned] = useState("");
  const [phase, setPhase] = useState("");
  const [agreed, setAgreed] = useState(false);
  const action = useAction();
  const id = useId();
  const scanId = `scan-${id.replace(/[^a-zA-Z0-9]/g, "")}`;

  useEffect(() => {
    const leave = daemon.subscribe([{ channel: "System" }]);
    const off = daemon.on("SecurityScanProgress", (d) => {
      if (d.plugin_id === scanId) setPhase(`${d.phase.replace(/_/g, " ")} (${Math.round(d.progress)}%)`);
    });
    return () => {
      off();
      leave();
    };
  }, [scanId]);

  const runScan = () =>
    action.run(async () => {
      setScan(null);
      setAgreed(false);
      setPhase("");
      if (!source.trim()) throw new Error("Give the plugin's repository address.");
      const r = await daemon.requestAs("ScanPluginSecurity", { repo_url: source.trim(), plugin_id: scanId }, "SecurityScanResultResp", {
        timeoutMs: 180_000,
      });
      setScan(r.score);
      setScanned(source.trim());
    });
  const install = () =>
    action.run(async () => {
      const r = await daemon.requestAs("InstallPlugin", { source: scanned, source_type: sourceType }, "PluginInstalled");
      setScan(null);
      clearSent(setSource, source);
      onInstalled(`Installed ${r.plugin_id}`);
    });

  const gate = scan ? installGate(scan) : null;
  const stale = scan !== null && scanned !== source.trim();
  return (
    <div className="card">
      <h3>Install a plugin</h3>
      <form
        className="row"
        aria-label="Scan a plugin"
        onSubmit={(e) => {
          e.preventDefault();
          void runScan();
        }}
      >
        <input
          className="grow"
          aria-label="Plugin repository"
          placeholder="https://github.com/someone/plugin.git"
          value={source}
          onChange={(e) => setSource(e.target.value)}
        />
        <select aria-label="Source type" value={sourceType} onChange={(e) => setSourceType(e.target.value)}>
          {SOURCE_TYPES.map((t) => (
            <option key={t} value={t}>
              {t}
            </option>
          ))}
        </select>
        <button type="submit" disabled={action.busy}>
          Scan it
        </button>
      </form>
      <p className="hint">The repository is scanned for risky code before it can be installed.</p>
      {action.busy && phase && (
        <p className="hint" role="status">
          Scanning: {phase}
        </p>
      )}
      <ErrorText error={action.error} />
      {scan && (
        <section className={`plugin-scan verdict-${scan.overall}`} aria-label="Security scan">
          <p className="plugin-scan-head">
            <strong>Verdict: {scan.overall}</strong> · score {scan.score} of 100 · {count(scan.findings.length, "finding")}
          </p>
          {scan.findings.length > 0 && (
            <table className="plugin-findings" aria-label="Findings">
              <TableHead columns={["Severity", "What", "Where"]} />
              <tbody>
                {scan.findings.map((f, i) => (
                  <tr key={`${f.file}:${f.line}:${f.category}:${i}`} className={`plugin-sev-${f.severity}`}>
                    <td>{f.severity}</td>
                    <td>
                      {f.description}
                      <br />
                      <span className="hint">{f.recommendation}</span>
                    </td>
                    <td>
                      <code>
                        {f.file}
                        {f.line !== null ? `:${f.line}` : ""}
                      </code>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
          {stale && <p className="hint">The address changed since the scan: scan it again before installing.</p>}
          {gate === "refused" && (
            <p className="error" role="alert">
              The scan blocks this plugin: it is not installed.
            </p>
          )}
          {gate === "consent" && !stale && (
            <label className="switch">
              <input type="checkbox" checked={agreed} onChange={(e) => setAgreed(e.target.checked)} /> I have read the findings and install
              it anyway
            </label>
          )}
          {gate !== "refused" && (
            <div className="row">
              <button
                type="button"
                className="primary"
                disabled={stale || action.busy || (gate === "consent" && !agreed)}
                onClick={() => void install()}
              >
                Install
              </button>
              <button type="button" onClick={() => setScan(null)}>
                Cancel
              </button>
            </div>
          )}
        </section>
      )}
    </div>
  );
}
