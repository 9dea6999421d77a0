// The cron jobs: one per bot whose definition has a schedule (set on the
// bot), with its expression, the next run the daemon computes, its switch,
// "Run now" and the history of its runs. CronRunStarted and
// CronRunCompleted (System) bring the list and the history up to date.
import { useCallback, useEffect, useState } from "react";
import { ErrorText, errorText, useAction } from "../../app/errors";
import { daemon } from "../../daemon";
import type { CronJobInfo, CronRunInfo } from "../../generated/protocol";
import { relativeTime } from "./time";
import "./cron.css";
import { TableHead } from "../../app/TableHead";

const when = (at: string | null) => (at ? new Date(at).toLocaleString() : "—");

function History({ botId, stamp }: { botId: string; stamp: number }) {
  const [runs, setRuns] = useState<CronRunInfo[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    daemon
      .requestAs("GetCronHistory", { bot_id: botId, limit: 10 }, "CronHistory")
      .then((r) => live && (setRuns(r.runs), setError(null)))
      .catch((e) => live && setError(`The runs could not be read: ${errorText(e)}`));
    return () => {
      live = false;
    };
  }, [botId, stamp]);
  if (error) return <ErrorText error={error} />;
  if (!runs) return null;
  if (!runs.length) return <p className="hint">No run yet.</p>;
  return (
    <table className="data-table runs" aria-label="Latest runs">
      <TableHead columns={["Scheduled", "Finished", "State", "Summary"]} />
      <tbody>
        {runs.map((r) => (
          <tr key={r.id} data-run={r.id}>
            <td>{when(r.scheduled_at)}</td>
            <td>{when(r.finished_at)}</td>
            <td>{r.status}</td>
            <td>{r.output_summary ?? ""}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function JobCard({ job, stamp, reload }: { job: CronJobInfo; stamp: number; reload: () => Promise<void> }) {
  const action = useAction();
  const [open, setOpen] = useState(false);
  const toggle = () =>
    action.run(async () => {
      await daemon.requestAs("ToggleCronJob", { bot_id: job.bot_id }, "Ok");
      await reload();
    });
  const run = () =>
    action.run(async () => {
      await daemon.requestAs("TriggerCronJob", { bot_id: job.bot_id }, "Ok");
      setOpen(true);
      await reload();
    });
  const id = `cron-${job.bot_id.replace(/[^\w-]/g, "_")}`;
  return (
    <li className="card cron-job" data-bot={job.bot_id} aria-labelledby={`${id}-name`}>
      <div className="card-head">
        <div>
          <h3 id={`${id}-name`}>{job.bot_name}</h3>
          <code className="mono">{job.cron_expr}</code>
        </div>
        <label className="switch">
          <input type="checkbox" checked={job.enabled} onChange={() => void toggle()} disabled={action.busy} />
          Enabled
        </label>
      </div>
      <div className="field-grid">
        <span className="label">Next run</span>
        <span className="next-run">
          {job.next_run ? (
            <>
              <time dateTime={job.next_run}>{new Date(job.next_run).toLocaleString()}</time>{" "}
              <span className="muted">({relativeTime(job.next_run, Date.now())})</span>
              {!job.enabled && <span className="muted"> — not run while switched off</span>}
            </>
          ) : (
            <span className="muted">none: the expression has no later time</span>
          )}
        </span>
        <span className="label">Last run</span>
        <span>{job.last_status ?? <span className="muted">never</span>}</span>
      </div>
      <div className="row card-foot">
        <button type="button" onClick={() => void run()} disabled={action.busy}>
          Run now
        </button>
        <button type="button" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
          {open ? "Hide runs" : "Show runs"}
        </button>
      </div>
      <ErrorText error={action.error} />
      {open && <History botId={job.bot_id} stamp={stamp} />}
    </li>
  );
}

export default function CronScreen() {
  const [jobs, setJobs] = useState<CronJobInfo[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [stamp, setStamp] = useState(0);
  const [, setNow] = useState(0);
  const reload = useCallback(async () => {
    try {
      const r = await daemon.requestAs("ListCronJobs", undefined, "CronJobs");
      setJobs([...r.jobs].sort((a, b) => a.bot_name.localeCompare(b.bot_name) || a.bot_id.localeCompare(b.bot_id)));
      setError(null);
    } catch (e) {
      setError(`The cron jobs could not be listed: ${errorText(e)}`);
    }
  }, []);
  useEffect(() => {
    void reload();
    const leave = daemon.subscribe([{ channel: "System" }]);
    const changed = () => {
      setStamp((n) => n + 1);
      void reload();
    };
    const offs = [daemon.on("CronRunStarted", changed), daemon.on("CronRunCompleted", changed)];
    // the relative times move on
    const timer = setInterval(() => setNow(Date.now()), 30_000);
    return () => {
      offs.forEach((off) => off());
      leave();
      clearInterval(timer);
    };
  }, [reload]);
  return (
    <section className="page cron">
      <div className="section-head">
        <h2>Cron jobs</h2>
        <button type="button" onClick={() => void reload()}>
          Refresh
        </button>
      </div>
      <p className="hint">A bot with a schedule has a job here; times are in your local time, computed by the daemon in UTC.</p>
      <ErrorText error={error} />
      {jobs && jobs.length === 0 && <p className="hint">No bot has a schedule yet: give one a cron expression on the Bots screen.</p>}
      <ul className="card-list" aria-label="Cron jobs">
        {jobs?.map((j) => (
          <JobCard key={j.bot_id} job={j} stamp={stamp} reload={reload} />
        ))}
      </ul>
    </section>
  );
}
