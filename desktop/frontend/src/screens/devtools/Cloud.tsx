// Cloud sandboxes: the desktop's commands for the maker's cloud service,
// with the local token as their credential. Each command's answer or
// refusal is shown beside the control that asked.
import { useState } from "react";
import { invoke } from "../../bridge";
import { ErrorText, useAction } from "../../app/errors";
import { answerText, optionalCount } from "./devtools";

interface BurnRate {
  burn_rate_per_min: number;
  credits_remaining: number;
  running_count: number;
}

// What one command answered, as JSON text.
function Answer({ id, value }: { id: string; value: string | null }) {
  if (value === null) return null;
  return (
    <pre className="dev-answer" id={id}>
      {value}
    </pre>
  );
}

function Overview() {
  const [instances, setInstances] = useState<unknown[] | null>(null);
  const [burn, setBurn] = useState<BurnRate | null>(null);
  const reading = useAction();
  const read = () =>
    reading.run(async () => {
      const [list, rate] = await Promise.all([invoke<unknown[]>("cloud_instance_list"), invoke<BurnRate>("cloud_burn_rate")]);
      setInstances(list);
      setBurn(rate);
    });
  return (
    <div className="dev-sub">
      <div className="section-head">
        <h4>Sandboxes and spend</h4>
        <button type="button" id="cloud-read" disabled={reading.busy} onClick={() => void read()}>
          Read
        </button>
      </div>
      <ErrorText error={reading.error} id="cloud-read-error" />
      {burn && (
        <dl className="dev-facts" id="cloud-burn">
          <dt>Running</dt>
          <dd>{burn.running_count}</dd>
          <dt>Credits left</dt>
          <dd>{burn.credits_remaining}</dd>
          <dt>Spend per minute</dt>
          <dd>{burn.burn_rate_per_min}</dd>
        </dl>
      )}
      {instances &&
        (instances.length ? (
          <Answer id="cloud-instances" value={answerText(instances)} />
        ) : (
          <p className="hint" id="cloud-instances">
            No sandboxes.
          </p>
        ))}
    </div>
  );
}

function SandboxActions() {
  const [sandbox, setSandbox] = useState("");
  const [answer, setAnswer] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const acting = useAction();
  const act = (command: string) =>
    acting.run(async () => {
      setAnswer(null);
      setConfirming(false);
      setAnswer(`${command}: ${answerText(await invoke(command, { sandboxId: sandbox }))}`);
    });
  return (
    <div className="dev-sub">
      <h4>A sandbox</h4>
      <div className="row dev-controls">
        <label htmlFor="cloud-sandbox" className="muted">
          Sandbox id
        </label>
        <input id="cloud-sandbox" className="mono" value={sandbox} onChange={(e) => setSandbox(e.target.value)} autoComplete="off" />
        <button type="button" disabled={acting.busy} onClick={() => void act("cloud_pause_instance")}>
          Pause
        </button>
        <button type="button" disabled={acting.busy} onClick={() => void act("cloud_resume_instance")}>
          Resume
        </button>
        <button type="button" disabled={acting.busy} onClick={() => void act("cloud_view_logs")}>
          Logs
        </button>
        {confirming ? (
          <>
            <button type="button" className="danger" disabled={acting.busy} onClick={() => void act("cloud_terminate_instance")}>
              Terminate {sandbox || "it"}
            </button>
            <button type="button" onClick={() => setConfirming(false)}>
              Keep it
            </button>
          </>
        ) : (
          <button type="button" disabled={acting.busy} onClick={() => setConfirming(true)}>
            Terminate…
          </button>
        )}
      </div>
      <ErrorText error={acting.error} id="cloud-error" />
      <Answer id="cloud-answer" value={answer} />
    </div>
  );
}

function Snapshot() {
  const [snapshot, setSnapshot] = useState("");
  const restoring = useAction();
  return (
    <form
      className="dev-sub"
      onSubmit={(e) => {
        e.preventDefault();
        void restoring.run(() => invoke("cloud_restore_snapshot", { snapshotId: snapshot }));
      }}
    >
      <h4>Restore a snapshot</h4>
      <div className="row dev-controls">
        <label htmlFor="cloud-snapshot" className="muted">
          Snapshot id
        </label>
        <input id="cloud-snapshot" className="mono" value={snapshot} onChange={(e) => setSnapshot(e.target.value)} autoComplete="off" />
        <button type="submit" disabled={restoring.busy}>
          Restore
        </button>
      </div>
      <ErrorText error={restoring.error} id="cloud-snapshot-error" />
    </form>
  );
}

const DEPLOY_TEXTS = [
  ["sidekickId", "Sidekick id"],
  ["sidekickName", "Sidekick name"],
  ["region", "Region"],
  ["vmSize", "Machine size"],
  ["snapshotId", "Snapshot id"],
] as const;

function Deploy() {
  const [texts, setTexts] = useState<Record<string, string>>({});
  const [parallelism, setParallelism] = useState("");
  const [cap, setCap] = useState("");
  const [warm, setWarm] = useState(false);
  const deploying = useAction();
  const deploy = (e: React.FormEvent) => {
    e.preventDefault();
    void deploying.run(() => {
      const args: Record<string, unknown> = {
        parallelism: optionalCount("Parallelism", parallelism),
        perRunSpendCapCents: optionalCount("The spend cap", cap),
        preferWarm: warm,
      };
      for (const [key] of DEPLOY_TEXTS) args[key] = texts[key]?.trim() || null;
      return invoke("cloud_deploy", args);
    });
  };
  return (
    <form className="dev-sub" onSubmit={deploy} aria-labelledby="cloud-deploy-head">
      <h4 id="cloud-deploy-head">Deploy a sidekick</h4>
      <div className="row dev-controls dev-form">
        {DEPLOY_TEXTS.map(([key, label]) => (
          <label key={key} className="dev-field">
            <span className="muted">{label}</span>
            <input value={texts[key] ?? ""} onChange={(e) => setTexts((t) => ({ ...t, [key]: e.target.value }))} autoComplete="off" />
          </label>
        ))}
        <label className="dev-field">
          <span className="muted">Parallelism</span>
          <input inputMode="numeric" value={parallelism} onChange={(e) => setParallelism(e.target.value)} />
        </label>
        <label className="dev-field">
          <span className="muted">Spend cap per run (cents)</span>
          <input inputMode="numeric" value={cap} onChange={(e) => setCap(e.target.value)} />
        </label>
        <label className="row">
          <input type="checkbox" checked={warm} onChange={(e) => setWarm(e.target.checked)} /> Prefer a warm machine
        </label>
        <button type="submit" disabled={deploying.busy}>
          Deploy
        </button>
      </div>
      <ErrorText error={deploying.error} id="cloud-deploy-error" />
    </form>
  );
}

export function CloudPanel() {
  return (
    <section className="dev-card" aria-labelledby="cloud-head">
      <h3 id="cloud-head">Cloud sandboxes</h3>
      <p className="hint">Remote machines of the cloud service, reached with this computer's sign-in token.</p>
      <Overview />
      <SandboxActions />
      <Snapshot />
      <Deploy />
    </section>
  );
}
