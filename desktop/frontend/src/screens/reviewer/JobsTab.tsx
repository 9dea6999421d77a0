// The organisation's review jobs a page at a time; one job with its facts,
// and its findings when this window heard them while the review ran.
import { useCallback, useEffect, useState } from "react";
import { invoke } from "../../bridge";
import { DoneText, ErrorText, useAction } from "../../app/errors";
import { Findings } from "./Findings";
import { useReviewer } from "./store";
import { count, enumWords } from "../../app/words";

interface Job {
  id: string;
  orgId: string;
  repoFullName: string;
  prNumber: number;
  prHeadSha: string;
  mode: string;
  status: string;
  startedAt: string | null;
  finishedAt: string | null;
  costUsd: number | null;
  tokensIn: number;
  tokensOut: number;
  errorCode: string | null;
  errorMessage: string | null;
  createdAt: string;
}

const PAGE = 20;
const money = (n: number | null) => (typeof n === "number" ? `$${n.toFixed(4)}` : "-");

export function JobsTab() {
  const org = useReviewer((s) => s.org);
  const [offset, setOffset] = useState(0);
  const [jobs, setJobs] = useState<Job[] | null>(null);
  const [job, setJob] = useState<Job | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const list = useAction();
  // the action's run is the same function at every render
  const runList = list.run;
  const one = useAction();
  const findings = useReviewer((s) => (job ? s.reviews[job.id]?.findings : undefined));

  const load = useCallback(
    (at: number) =>
      runList(async () => {
        setJobs(await invoke<Job[]>("reviewer_list_cloud_jobs", { orgId: org, limit: PAGE, offset: at }));
        setOffset(at);
      }),
    [runList, org],
  );
  useEffect(() => {
    setJob(null);
    if (org.trim()) void load(0);
  }, [org, load]);
  const open = (id: string) =>
    one.run(async () => {
      setNote(null);
      setJob(await invoke<Job>("reviewer_get_cloud_job", { id, orgId: org }));
    });
  const cancel = (id: string) =>
    one.run(async () => {
      const r = await invoke<{ jobId: string; status: string }>("reviewer_cancel_cloud_job", { id, orgId: org });
      setNote(`The review is ${enumWords(r.status)}.`);
      await load(offset);
      if (job?.id === id) setJob(await invoke<Job>("reviewer_get_cloud_job", { id, orgId: org }));
    });

  return (
    <div>
      <div className="row reviewer-pager">
        <button type="button" onClick={() => void load(offset)} disabled={list.busy || !org.trim()}>
          Refresh
        </button>
        <button type="button" onClick={() => void load(Math.max(0, offset - PAGE))} disabled={list.busy || offset === 0}>
          Previous
        </button>
        <button type="button" onClick={() => void load(offset + PAGE)} disabled={list.busy || (jobs?.length ?? 0) < PAGE}>
          Next
        </button>
        {jobs && <span className="hint">{jobs.length ? `jobs ${offset + 1}-${offset + jobs.length}` : "no jobs"}</span>}
      </div>
      <ErrorText error={list.error} />
      {jobs && jobs.length > 0 && (
        <table className="reviewer-table">
          <thead>
            <tr>
              <th scope="col">Pull request</th>
              <th scope="col">Status</th>
              <th scope="col">Created</th>
              <th scope="col">Cost</th>
              <th scope="col">
                <span className="visually-hidden">Actions</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {jobs.map((j) => (
              <tr key={j.id} className="jobs-row" data-job-id={j.id} aria-current={job?.id === j.id ? "true" : undefined}>
                <td>{`${j.repoFullName}#${j.prNumber}`}</td>
                <td className="jobs-status">
                  <span className={`status status-${j.status}`}>{j.status}</span>
                </td>
                <td>{j.createdAt}</td>
                <td>{money(j.costUsd)}</td>
                <td className="row">
                  <button
                    type="button"
                    className="jobs-open"
                    onClick={() => void open(j.id)}
                    aria-label={`Open ${j.repoFullName}#${j.prNumber}`}
                  >
                    Open
                  </button>
                  {j.status !== "cancelled" && (
                    <button type="button" className="jobs-cancel" onClick={() => void cancel(j.id)}>
                      Cancel
                    </button>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <DoneText note={note} />
      <ErrorText error={one.error} />
      {job && (
        <div className="card reviewer-job">
          <h3>{`${job.repoFullName}#${job.prNumber} · ${enumWords(job.status)}`}</h3>
          <p className="hint">
            {`head ${job.prHeadSha} · ${enumWords(job.mode)} · started ${job.startedAt ?? "-"} · finished ${job.finishedAt ?? "-"} · ` +
              `${money(job.costUsd)} · ${count(job.tokensIn, "token")} in, ${job.tokensOut} out`}
          </p>
          {job.errorCode && <ErrorText error={`${job.errorCode}: ${job.errorMessage ?? ""}`} />}
          {findings ? (
            <Findings reviewId={job.id} findings={findings} />
          ) : (
            <p className="hint">This window has not seen this review's findings: they arrive while a review runs here.</p>
          )}
        </div>
      )}
    </div>
  );
}
