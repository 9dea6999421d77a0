// The Deploy screen: a platform and its settings for the selected project,
// the token checked with the platform (a secret: typed, sent, never shown
// or kept), a deployment followed step by step to its address or its
// failure, cancelled; the project's past deployments with their logs.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { DoneText, ErrorText, useAction } from "../../app/errors";
import { daemon } from "../../daemon";
import type { DeployJob } from "../../generated/protocol";
import { NoProject, OpenLink, useSelectedProject } from "../builds/project";
import { DEPLOY_EVENTS, PLATFORMS, applyDeployEvent, filledSettings, newDeploy, type DeployEvent, type DeployView } from "./deploys";
import "../builds/builds.css";
import "./deploy.css";

export default function DeployScreen(): ReactNode {
  const project = useSelectedProject();
  return (
    <div className="page deploy-page">
      <header className="screen-head">
        <h2>Deploy</h2>
        {project && <span className="hint">{project.name}</span>}
      </header>
      {project ? (
        <ProjectDeploy key={project.id} projectId={project.id} projectPath={project.path} projectName={project.name} />
      ) : (
        <NoProject what="deployments" />
      )}
    </div>
  );
}

const RECENT_EVENTS = 50;

function ProjectDeploy({ projectId, projectPath, projectName }: { projectId: string; projectPath: string; projectName: string }) {
  const [platformId, setPlatformId] = useState(PLATFORMS[0]!.id);
  const platform = PLATFORMS.find((p) => p.id === platformId)!;
  const [token, setToken] = useState("");
  const [name, setName] = useState(projectName);
  const [settings, setSettings] = useState<Record<string, string>>({});
  const [current, setCurrent] = useState<DeployView | null>(null);
  const [history, setHistory] = useState<DeployJob[] | null>(null);
  const checking = useAction();
  const [checked, setChecked] = useState<string | null>(null);
  const deploying = useAction();
  const listing = useAction();
  // the latest deploy events, for the one whose first events come before the answer that starts it
  const recent = useRef<{ e: DeployEvent; replayed: boolean }[]>([]);

  const listHistory = useCallback(
    () =>
      listing.run(async () => {
        const { deploys } = await daemon.requestAs("ListDeployHistory", { project_id: projectId, limit: 30 }, "DeployHistoryResult");
        setHistory(deploys);
      }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [projectId],
  );

  useEffect(() => {
    void listHistory();
    const offs = DEPLOY_EVENTS.map((kind) =>
      daemon.on(kind, (data, meta) => {
        const e = { kind, data } as DeployEvent;
        recent.current = [...recent.current.slice(-(RECENT_EVENTS - 1)), { e, replayed: meta.replayed }];
        setCurrent((d) => (d ? applyDeployEvent(d, e, meta.replayed) : d));
        if (kind !== "DeployProgress") void listHistory();
      }),
    );
    const offState = daemon.onState((s) => {
      if (s === "signed-in") void listHistory();
    });
    return () => {
      offs.forEach((off) => off());
      offState();
    };
  }, [listHistory]);

  const check = () =>
    checking.run(async () => {
      setChecked(null);
      if (!token) throw new Error(`Type the ${platform.token.toLowerCase()} first.`);
      const r = await daemon.requestAs("ValidateDeployToken", { platform: platform.id, token }, "DeployTokenValid");
      if (!r.valid) throw new Error(`${platform.title} refused the token.`);
      setChecked(`${platform.title} accepts the token.`);
    });

  const deploy = () =>
    deploying.run(async () => {
      if (!token) throw new Error(`Type the ${platform.token.toLowerCase()} first.`);
      const r = await daemon.requestAs(
        "DeployProject",
        {
          project_id: projectId,
          platform: platform.id,
          config: { project_path: projectPath, token, project_name: name.trim() || projectName, extra: filledSettings(settings, platform) },
        },
        "DeployStarted",
      );
      // the handler's first event ("queued") comes before this answer
      const early = recent.current.filter((x) => x.e.data.deploy_id === r.deploy_id);
      setCurrent(early.reduce((d, x) => applyDeployEvent(d, x.e, x.replayed), newDeploy(r.deploy_id, platform.id)));
    });

  return (
    <>
      <form
        className="card deploy-form"
        aria-labelledby="deploy-head"
        onSubmit={(e) => {
          e.preventDefault();
          void deploy();
        }}
      >
        <h3 id="deploy-head">Deploy {projectName}</h3>
        <p className="hint mono">{projectPath}</p>
        <div className="field-grid">
          <label htmlFor="deploy-platform">Platform</label>
          <select
            id="deploy-platform"
            value={platformId}
            onChange={(e) => {
              setPlatformId(e.target.value);
              setChecked(null);
              checking.setError(null);
            }}
          >
            {PLATFORMS.map((p) => (
              <option key={p.id} value={p.id}>
                {p.title}
              </option>
            ))}
          </select>
          <label htmlFor="deploy-token">{platform.token}</label>
          <div className="row">
            <input
              id="deploy-token"
              className="grow"
              type="password"
              autoComplete="off"
              spellCheck={false}
              value={token}
              onChange={(e) => {
                setToken(e.target.value);
                setChecked(null);
              }}
            />
            <button type="button" onClick={() => void check()} disabled={checking.busy}>
              Check token
            </button>
          </div>
          <label htmlFor="deploy-name">Name on {platform.title}</label>
          <input id="deploy-name" value={name} onChange={(e) => setName(e.target.value)} />
          {platform.settings.map((s) => (
            <SettingField
              key={`${platform.id}-${s.key}`}
              id={`deploy-${platform.id}-${s.key}`}
              label={s.label}
              hint={s.hint}
              value={settings[s.key] ?? ""}
              onChange={(v) => setSettings((m) => ({ ...m, [s.key]: v }))}
            />
          ))}
        </div>
        <ErrorText error={checking.error && `Check token: ${checking.error}`} />
        <DoneText note={checked} />
        <div className="row card-foot">
          <button type="submit" className="primary" disabled={deploying.busy || Boolean(current && !current.end)}>
            Deploy
          </button>
        </div>
        <ErrorText error={deploying.error && `Deploy: ${deploying.error}`} />
      </form>
      {current && <DeployPanel deploy={current} />}
      <section className="card" aria-labelledby="history-head">
        <div className="card-head">
          <h3 id="history-head">Past deployments</h3>
          <button type="button" onClick={() => void listHistory()} disabled={listing.busy}>
            Refresh
          </button>
        </div>
        <ErrorText error={listing.error && `Past deployments: ${listing.error}`} />
        {history && history.length === 0 && <p className="hint">No deployment of this project yet.</p>}
        {history && history.length > 0 && (
          <ul className="deploy-history" aria-label="Past deployments">
            {history.map((job) => (
              <HistoryRow key={job.id} job={job} />
            ))}
          </ul>
        )}
      </section>
    </>
  );
}

function SettingField({
  id,
  label,
  hint,
  value,
  onChange,
}: {
  id: string;
  label: string;
  hint?: string;
  value: string;
  onChange: (v: string) => void;
}) {
  return (
    <>
      <label htmlFor={id}>{label}</label>
      <input id={id} value={value} placeholder={hint} onChange={(e) => onChange(e.target.value)} />
    </>
  );
}

const statusTone = (s: string) => (s === "ready" ? "ok" : s === "failed" ? "bad" : s === "cancelled" ? "warn" : "run");

function DeployPanel({ deploy }: { deploy: DeployView }) {
  const cancelling = useAction();
  const logs = useAction();
  const [lines, setLines] = useState<string[] | null>(null);
  // at the end, the job's own status word (a cancel ends as "cancelled")
  const [status, setStatus] = useState<string | null>(null);
  const [statusError, setStatusError] = useState<string | null>(null);
  const ended = deploy.end !== null;
  useEffect(() => {
    if (!ended) return;
    let live = true;
    daemon
      .requestAs("GetDeployStatus", { deploy_id: deploy.id }, "DeployStatusResult")
      .then((r) => live && setStatus(r.status))
      .catch(
        (e: unknown) => live && setStatusError(`The deployment's status could not be read: ${e instanceof Error ? e.message : String(e)}`),
      );
    return () => {
      live = false;
    };
  }, [ended, deploy.id]);
  const state = deploy.end
    ? (status ?? (deploy.end.ok ? "ready" : "failed"))
    : (deploy.steps[deploy.steps.length - 1]?.stage ?? "starting");
  return (
    <section className="card deploy-panel" aria-label="Deployment">
      <div className="card-head">
        <h3>
          <span className={`badge badge-${statusTone(state)}`}>{state}</span> to {deploy.platform}
        </h3>
        <div className="row">
          <button
            type="button"
            onClick={() =>
              void logs.run(async () =>
                setLines((await daemon.requestAs("GetDeployLogs", { deploy_id: deploy.id }, "DeployLogsResult")).logs),
              )
            }
            disabled={logs.busy}
          >
            Logs
          </button>
          {!deploy.end && (
            <button
              type="button"
              className="danger"
              disabled={cancelling.busy}
              onClick={() => void cancelling.run(() => daemon.requestAs("CancelDeploy", { deploy_id: deploy.id }, "DeployCancelled"))}
            >
              Cancel
            </button>
          )}
        </div>
      </div>
      <div
        className="deploy-bar"
        role="progressbar"
        aria-label="Deployment progress"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={deploy.pct ?? 0}
      >
        <div
          className={`deploy-bar-fill${deploy.end && !deploy.end.ok ? " failed" : ""}`}
          style={{ width: `${Math.min(100, deploy.pct ?? 0)}%` }}
        />
      </div>
      <ol className="deploy-steps" aria-label="Deployment steps">
        {deploy.steps.map((s, i) => (
          <li key={i}>
            <span className="mono stage">{s.stage}</span> {s.message}
            {s.pct !== null && <span className="hint"> · {s.pct}%</span>}
          </li>
        ))}
      </ol>
      {deploy.end?.ok && (
        <p className="deploy-done" role="status">
          Live at <OpenLink url={deploy.end.url}>{deploy.end.url}</OpenLink> after {(deploy.end.durationMs / 1000).toFixed(1)} s
        </p>
      )}
      {deploy.end && !deploy.end.ok && (
        <p className="error" role="alert">
          {deploy.end.error}
        </p>
      )}
      <ErrorText error={statusError} />
      <ErrorText error={cancelling.error && `Cancel: ${cancelling.error}`} />
      <ErrorText error={logs.error && `Logs: ${logs.error}`} />
      {lines && <LogLines lines={lines} label="Deployment logs" />}
    </section>
  );
}

function LogLines({ lines, label }: { lines: string[]; label: string }) {
  if (lines.length === 0) return <p className="hint">No log lines.</p>;
  return (
    <pre className="deploy-logs mono" tabIndex={0} aria-label={label}>
      {lines.join("\n")}
    </pre>
  );
}

function HistoryRow({ job }: { job: DeployJob }) {
  const [open, setOpen] = useState(false);
  return (
    <li className="deploy-job">
      <button type="button" className="run-row" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <span className={`badge badge-${statusTone(job.status)}`}>{job.status}</span>
        <span className="flow-name">{job.platform}</span>
        <span className="hint">{new Date(job.started_at).toLocaleString()}</span>
        <span className="hint grow mono">{job.url ?? ""}</span>
      </button>
      {open && (
        <div className="deploy-job-detail">
          {job.url && (
            <p>
              <OpenLink url={job.url}>{job.url}</OpenLink>
            </p>
          )}
          {job.error && <p className="error">{job.error}</p>}
          {job.finished_at && <p className="hint">ended {new Date(job.finished_at).toLocaleString()}</p>}
          <LogLines lines={job.logs} label={`Logs of the deployment ${job.id}`} />
        </div>
      )}
    </li>
  );
}
