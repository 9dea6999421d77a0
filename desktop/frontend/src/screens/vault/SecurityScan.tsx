// The security scan of a plugin's repository: the daemon clones it, reads
// its code against its rules and answers a verdict, a score and the
// findings. Progress comes as SecurityScanProgress events of the scan's id.
import { useEffect, useState } from "react";
import { ErrorText, useAction } from "../../app/errors";
import { daemon, showFileName } from "../../daemon";
import type { SecurityScanResult } from "../../generated/protocol";
import { orderFindings, verdictTone } from "./scan";
import { TableHead } from "../../app/TableHead";
import { enumWords } from "../../app/words";

export function SecurityScan() {
  const [url, setUrl] = useState("");
  const [scanId, setScanId] = useState<string | null>(null);
  const [phase, setPhase] = useState<{ phase: string; progress: number } | null>(null);
  const [result, setResult] = useState<SecurityScanResult | null>(null);
  const action = useAction();

  // held while the panel is shown, so that a scan's first phase is not missed
  useEffect(() => daemon.subscribe([{ channel: "System" }]), []);
  useEffect(() => {
    if (!scanId) return;
    return daemon.on("SecurityScanProgress", (d) => {
      if (d.plugin_id === scanId) setPhase({ phase: d.phase, progress: d.progress });
    });
  }, [scanId]);

  const scan = () =>
    action.run(async () => {
      setResult(null);
      setPhase(null);
      if (!url.trim()) throw new Error("Type the repository's address first.");
      const id = `scan-${Date.now().toString(36)}`;
      setScanId(id);
      try {
        const r = await daemon.requestAs("ScanPluginSecurity", { repo_url: url.trim(), plugin_id: id }, "SecurityScanResultResp", {
          timeoutMs: 300_000,
        });
        setResult(r.score);
      } finally {
        setPhase(null);
      }
    });

  return (
    <div>
      <form
        className="card"
        aria-labelledby="scan-head"
        onSubmit={(e) => {
          e.preventDefault();
          void scan();
        }}
      >
        <h3 id="scan-head">Scan a plugin's repository</h3>
        <p className="hint">The daemon clones the repository's latest commit and reads its code for risky calls and known bad packages.</p>
        <div className="row">
          <input
            className="grow"
            aria-label="Repository address"
            placeholder="https://github.com/someone/plugin.git"
            value={url}
            onChange={(e) => setUrl(e.target.value)}
            spellCheck={false}
          />
          <button type="submit" className="primary" disabled={action.busy}>
            {action.busy ? "Scanning…" : "Scan"}
          </button>
        </div>
        {action.busy && phase && (
          <div className="row scan-progress" role="status">
            <progress max={100} value={phase.progress} aria-label="Scan progress" />
            <span>{enumWords(phase.phase)}</span>
          </div>
        )}
        <ErrorText error={action.error} />
      </form>
      {result && <ScanReport result={result} />}
    </div>
  );
}

export function ScanReport({ result }: { result: SecurityScanResult }) {
  const findings = orderFindings(result.findings);
  return (
    <section className="card" aria-labelledby="scan-report" id="scan-report-card">
      <div className="section-head">
        <h3 id="scan-report">Verdict</h3>
        <span className={`badge badge-${verdictTone(result.overall)}`} id="scan-verdict">
          {result.overall} · {result.score}/100
        </span>
      </div>
      <p className="hint">
        Scanned {new Date(result.scanned_at).toLocaleString()} · rules {result.scan_version}
      </p>
      {findings.length === 0 ? (
        <p>No finding.</p>
      ) : (
        <table className="data-table findings">
          <TableHead columns={["Severity", "Category", "Where", "What"]} />
          <tbody>
            {findings.map((f, i) => (
              <tr key={i} data-severity={f.severity}>
                <td>
                  <span className={`badge sev-${f.severity}`}>{f.severity}</span>
                </td>
                <td>{enumWords(f.category)}</td>
                <td className="mono">
                  {showFileName(f.file)}
                  {f.line !== null ? `:${f.line}` : ""}
                </td>
                <td>
                  {f.description}
                  <div className="hint">{f.recommendation}</div>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}
