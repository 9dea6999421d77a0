// The cron jobs: one per bot whose definition has a schedule (set on the
// bot), with its expression, the next run the daemon computes, its switch,
// "Run now" and the history of its runs. CronRunStarted and
// CronRunCompleted (System) bring the list and the history up to date.
import { useEffect, useMemo, useState } from "react";
import { enumWords } from "../../app/words";
import { ErrorText, useAction } from "../../app/errors";
import { daemon } from "../../daemon";
import type { CronJobInfo } from "../../generated/protocol";
import { useDaemonData } from "../common/useDaemonData";
import { relativeTime } from "./time";
import "./cron.css";
import { TableHead } from "../../app/TableHead";

const when = (at: string | null) => (at ? new Date(at).toLocaleString() : "—");

// a run that starts or ends changes the list and the history
const RUN_EVENTS = ["CronRunStarted", "CronRunCompleted"] as const;
const SYSTEM = [{ channel: "System" as const }];

function History({ botId }: { botId: string }) {
  const history = useDaemonData(
    { kind: "GetCronHistory", data: { bot_id: botId, limit: 10 }, answer: "CronHistory" },
    { reloadOn: RUN_EVENTS },
  );
  const runs = history.data?.runs;
  const error = history.error && `The runs could not be read: ${history.error}`;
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
            <td>{enumWords(r.status)}</td>
            <td>{r.output_summary ?? ""}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function JobCard({ job, reload }: { job: CronJobInfo; reload: () => Promise<void> }) {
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
      {open && <History botId={job.bot_id} />}
    </li>
  );
}

export default function CronScreen() {
  const list = useDaemonData({ kind: "ListCronJobs", data: undefined, answer: "CronJobs" }, { reloadOn: RUN_EVENTS, channels: SYSTEM });
  const jobs = useMemo(
    () => (list.data ? [...list.data.jobs].sort((a, b) => a.bot_name.localeCompare(b.bot_name) || a.bot_id.localeCompare(b.bot_id)) : null),
    [list.data],
  );
  const error = list.error && `The cron jobs could not be listed: ${list.error}`;
  const reload = list.reload;
  const [, setNow] = useState(0);
  useEffect(() => {
    // the relative times move on
    const timer = setInterval(() => setNow(Date.now()), 30_000);
    return () => clearInterval(timer);
  }, []);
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
          <JobCard key={j.bot_id} job={j} reload={reload} />
        ))}
      </ul>
    </section>
  );
}
