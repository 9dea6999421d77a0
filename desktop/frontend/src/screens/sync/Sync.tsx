// Cloud sync: whether it is on, this device and how many there are, what
// waits to be pushed, a sync now, the passphrase, and the conflicts the
// service reports, each resolved by keeping this device's or the other
// version.
import { useCallback, useEffect, useState } from "react";
import { DoneText, ErrorText, errorText, useAction } from "../../app/errors";
import { daemon } from "../../daemon";
import type { SyncConflict, SyncStatusData } from "../../generated/protocol";
import { useProjects } from "../../projects/store";
import { sessionTitle } from "../../projects/derive";
import { enumWords } from "../../app/words";
import { useDaemonData } from "../common/useDaemonData";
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

// The item a conflict is about, by the name this window knows it by (a
// project's, a session's title); the service names other items by kind and
// id only.
function itemName(c: SyncConflict): string {
  const kind = enumWords(c.item_type);
  if (kind === "project") {
    const p = useProjects.getState().projects.find((x) => x.id === c.item_id);
    if (p) return `the project ${p.name}`;
  }
  if (kind === "session") {
    const s = useProjects.getState().sessions.find((x) => x.id === c.item_id);
    if (s) return `the session “${sessionTitle(s)}”`;
  }
  return `a ${kind} (${c.item_id})`;
}

function Conflicts() {
  const asked = useDaemonData({ kind: "GetSyncConflicts", data: undefined, answer: "SyncConflicts" });
  const conflicts = asked.data?.conflicts ?? null;
  const error = asked.error ? `The conflicts could not be read: ${asked.error}` : null;
  const load = asked.reload;
  const action = useAction();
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
                <td>{itemName(c)}</td>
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
          <DoneText note={note} />
          <ErrorText error={action.error} />
        </section>
      )}
      {status?.enabled && <Conflicts />}
    </section>
  );
}
