// Cloud sync: whether it is on, this device and how many there are, what
// waits to be pushed, a sync now, the passphrase, and the conflicts the
// service reports, each resolved by keeping this device's or the other
// version. SyncProgress, SyncCompleted and SyncError (System) follow a run.
import { useCallback, useEffect, useState } from "react";
import { DoneText, ErrorText, errorText, useAction } from "../../app/errors";
import { daemon } from "../../daemon";
import type { SyncConflict, SyncStatusData } from "../../generated/protocol";
import "../common/page.css";
import { TableHead } from "../../app/TableHead";

function Passphrase({ label, onSubmit, busy }: { label: string; onSubmit: (p: string) => void; busy: boolean }) {
  const [value, setValue] = useState("");
  return (
    <form
      className="row"
      onSubmit={(e) => {
        e.preventDefault();
        onSubmit(value);
        setValue("");
      }}
    >
      <label htmlFor={`pass-${label}`} className="muted">
        Passphrase
      </label>
      <input id={`pass-${label}`} type="password" autoComplete="new-password" value={value} onChange={(e) => setValue(e.target.value)} />
      <button type="submit" className="primary" disabled={busy || !value}>
        {label}
      </button>
    </form>
  );
}

function Conflicts({ stamp }: { stamp: number }) {
  const [conflicts, setConflicts] = useState<SyncConflict[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const action = useAction();
  const load = useCallback(async () => {
    try {
      setConflicts((await daemon.requestAs("GetSyncConflicts", undefined, "SyncConflicts")).conflicts);
      setError(null);
    } catch (e) {
      setError(`The conflicts could not be read: ${errorText(e)}`);
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load, stamp]);
  const resolve = (id: string, resolution: "local" | "remote") =>
    action.run(async () => {
      await daemon.requestAs("ResolveSyncConflict", { conflict_id: id, resolution }, "SyncConflictResolved");
      await load();
    });
  return (
    <section className="card" aria-labelledby="conflicts-head">
      <h3 id="conflicts-head">Conflicts</h3>
      <ErrorText error={error ?? action.error} />
      {conflicts && conflicts.length === 0 && <p className="hint">No conflict.</p>}
      {conflicts && conflicts.length > 0 && (
        <table className="data-table">
          <TableHead columns={["Item", "This device", "Other device", "Since"]} hidden="Resolve" />
          <tbody>
            {conflicts.map((c) => (
              <tr key={c.id}>
                <td>
                  {c.item_type} <span className="mono">{c.item_id}</span>
                </td>
                <td className="mono">{c.local_version}</td>
                <td className="mono">{c.remote_version}</td>
                <td>{new Date(c.created_at).toLocaleString()}</td>
                <td className="row">
                  <button type="button" onClick={() => void resolve(c.id, "local")} disabled={action.busy}>
                    Keep this device's
                  </button>
                  <button type="button" onClick={() => void resolve(c.id, "remote")} disabled={action.busy}>
                    Keep the other
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}

export default function SyncScreen() {
  const [status, setStatus] = useState<SyncStatusData | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [progress, setProgress] = useState<string | null>(null);
  const [stamp, setStamp] = useState(0);
  const [note, setNote] = useState<string | null>(null);
  const action = useAction();
  const load = useCallback(async () => {
    try {
      setStatus(await daemon.requestAs("GetSyncStatus", undefined, "SyncStatus"));
      setError(null);
    } catch (e) {
      setError(`The sync state could not be read: ${errorText(e)}`);
    }
  }, []);
  useEffect(() => {
    void load();
    const leave = daemon.subscribe([{ channel: "System" }]);
    const offs = [
      daemon.on("SyncProgress", (d) => setProgress(`${d.message} (${Math.round(d.progress)}%)`)),
      daemon.on("SyncCompleted", (d) => {
        setProgress(null);
        setNote(`Synced ${d.items_synced} item${d.items_synced === 1 ? "" : "s"}, ${d.conflicts} conflict${d.conflicts === 1 ? "" : "s"}.`);
        setStamp((n) => n + 1);
        void load();
      }),
      daemon.on("SyncError", (d) => {
        setProgress(null);
        setError(`Sync failed: ${d.message}`);
        void load();
      }),
    ];
    return () => {
      offs.forEach((off) => off());
      leave();
    };
  }, [load]);
  const run = (fn: () => Promise<string | null>) =>
    action.run(async () => {
      setNote(null);
      setNote(await fn());
      await load();
    });
  return (
    <section className="page sync">
      <h2>Sync</h2>
      <ErrorText error={error} />
      {status && (
        <section className="card" aria-labelledby="sync-head">
          <div className="card-head">
            <h3 id="sync-head">This device</h3>
            <span className={`badge ${status.enabled ? "badge-ok" : "badge-off"}`} id="sync-state">
              {status.enabled ? status.sync_state : "off"}
            </span>
          </div>
          <dl className="field-grid">
            <dt className="label">Device</dt>
            <dd className="mono">{status.device_id || "—"}</dd>
            <dt className="label">Devices</dt>
            <dd>{status.device_count}</dd>
            <dt className="label">Waiting to sync</dt>
            <dd>{status.pending_changes}</dd>
            <dt className="label">Last synced</dt>
            <dd>{status.last_synced ? new Date(status.last_synced).toLocaleString() : "never"}</dd>
          </dl>
          {status.enabled ? (
            <div className="row card-foot">
              <button
                type="button"
                className="primary"
                onClick={() => void run(async () => (await daemon.requestAs("TriggerSync", undefined, "SyncTriggered"), "Sync started."))}
                disabled={action.busy}
              >
                Sync now
              </button>
              <button
                type="button"
                onClick={() => void run(async () => (await daemon.requestAs("DisableSync", undefined, "SyncDisabled"), "Sync is off."))}
                disabled={action.busy}
              >
                Turn sync off
              </button>
            </div>
          ) : (
            <div className="card-foot">
              <p className="hint">
                Your data is encrypted with the passphrase before it leaves this device; use the same one on each device.
              </p>
              <Passphrase
                label="Turn sync on"
                busy={action.busy}
                onSubmit={(p) =>
                  void run(
                    async () =>
                      `Sync is on for device ${(await daemon.requestAs("EnableSync", { passphrase: p }, "SyncEnabled")).device_id}.`,
                  )
                }
              />
            </div>
          )}
          {status.enabled && (
            <details className="card-foot">
              <summary>Change the passphrase</summary>
              <Passphrase
                label="Set passphrase"
                busy={action.busy}
                onSubmit={(p) => void run(async () => (await daemon.requestAs("SetSyncPassphrase", { passphrase: p }, "Ok")).message)}
              />
            </details>
          )}
          {progress && (
            <p role="status" className="hint">
              {progress}
            </p>
          )}
          <DoneText note={note} />
          <ErrorText error={action.error} />
        </section>
      )}
      {status?.enabled && <Conflicts stamp={stamp} />}
    </section>
  );
}
