// The Test flows screen: the flow files of the selected project, a run
// started and watched step by step as its events come, stopped; the past
// runs of the project with their stored step results; the flaky tests.
import { useCallback, useEffect, useState, type ReactNode } from "react";
import { DoneText, ErrorText, useAction } from "../../app/errors";
import { daemon } from "../../daemon";
import type { FlowFileInfo, FlowRunInfo } from "../../generated/protocol";
import { useSelectedProject } from "../builds/project";
import { NoProject } from "../common/NoProject";
import { useDaemonData } from "../common/useDaemonData";
import { FLOW_EVENTS, applyFlowEvent, applyStoredSteps, newRun, runEnded, stepState, type RunView } from "./flowrun";
import "../builds/builds.css";
import "./testflows.css";
import { TableHead } from "../../app/TableHead";

export default function TestFlowsScreen(): ReactNode {
  const project = useSelectedProject();
  return (
    <div className="page testflows-page">
      <header className="screen-head">
        <h2>Test flows</h2>
        {project && <span className="hint">{project.name}</span>}
      </header>
      {project ? (
        <ProjectFlows key={project.id} projectId={project.id} projectPath={project.path} />
      ) : (
        <NoProject frame="card">Pick a project in the sidebar to see its test flows.</NoProject>
      )}
    </div>
  );
}

const ms = (n: number | null) => (n === null ? "" : n < 1000 ? `${n} ms` : `${(n / 1000).toFixed(1)} s`);
const tone = (status: string) =>
  status === "passed" ? "ok" : status === "running" ? "run" : status === "failed" ? "bad" : status === "pending" ? "off" : "warn";

function ProjectFlows({ projectId, projectPath }: { projectId: string; projectPath: string }) {
  const listing = useDaemonData({ kind: "ListFlows", data: { project_path: projectPath }, answer: "FlowList" });
  const flows = listing.data?.flows ?? null;
  // null until the daemon has listed them: no run is known before that
  const [runs, setRuns] = useState<FlowRunInfo[] | null>(null);
  const [live, setLive] = useState<Record<string, RunView>>({});
  const [shown, setShown] = useState<string | null>(null);
  const starting = useAction();
  const history = useAction();
  // the action's run and setError are the same functions at every render
  const runHistory = history.run;
  const setHistoryError = history.setError;

  const listRuns = useCallback(
    () =>
      runHistory(async () => {
        const { runs } = await daemon.requestAs("ListFlowRuns", { project_id: projectId, limit: 30 }, "FlowRunList");
        setRuns(runs);
      }),
    [projectId, runHistory],
  );
  // the stored results of a run's steps, over what its events said
  const readSteps = useCallback(async (runId: string, base: RunView) => {
    const { steps } = await daemon.requestAs("GetFlowStepRuns", { run_id: runId }, "FlowStepRunList");
    setLive((m) => ({ ...m, [runId]: applyStoredSteps(m[runId] ?? base, steps) }));
  }, []);

  useEffect(() => {
    void listRuns();
    const off = daemon.on(FLOW_EVENTS, (e, meta) => {
      const runId = e.data.run_id;
      setLive((m) => {
        // every run that goes on: its first events may come before the answer that starts it
        const run = m[runId] ?? newRun(runId);
        const next = applyFlowEvent(run, e, meta.replayed);
        return next === run ? m : { ...m, [runId]: next };
      });
      if (e.kind === "TestFlowCompleted") {
        void listRuns();
        readSteps(runId, newRun(runId)).catch((err: unknown) =>
          setHistoryError(`The steps of run ${runId} could not be read: ${err instanceof Error ? err.message : String(err)}`),
        );
      }
    });
    const leave = daemon.subscribe([{ channel: "TestFlows" }]);
    // back after a lost connection: runs that ended meanwhile
    const offState = daemon.onState((s) => {
      if (s === "signed-in") void listRuns();
    });
    return () => {
      off();
      leave();
      offState();
    };
  }, [listRuns, readSteps, setHistoryError]);

  const run = (flow: FlowFileInfo) =>
    starting.run(async () => {
      const r = await daemon.requestAs(
        "RunTestFlow",
        { flow_path: flow.path, project_id: projectId, env_overrides: null },
        "FlowRunStarted",
      );
      setLive((m) => {
        const known = m[r.run_id];
        return {
          ...m,
          [r.run_id]: known ? { ...known, flowName: r.flow_name, stepCount: r.step_count } : newRun(r.run_id, r.flow_name, r.step_count),
        };
      });
      setShown(r.run_id);
      void listRuns();
    });

  const openPast = (info: FlowRunInfo) => {
    setShown(info.run_id);
    const base: RunView = {
      ...newRun(info.run_id, info.flow_name, info.total_steps),
      status: info.status,
      startedAt: info.started_at,
      durationMs: info.duration_ms ?? null,
      totals: info.status === "running" ? null : { total: info.total_tests, passed: info.passed_tests, failed: info.failed_tests },
    };
    setLive((m) => (m[info.run_id] ? m : { ...m, [info.run_id]: base }));
    void history.run(() => readSteps(info.run_id, base));
  };

  const current = shown ? live[shown] : undefined;
  return (
    <>
      <section className="card" aria-labelledby="flows-head">
        <h3 id="flows-head">Flows</h3>
        <ErrorText error={listing.error && `Listing the flows: ${listing.error}`} />
        {flows && flows.length === 0 && <p className="hint">This project has no flow files (YAML files in its .corvanta/flows folder).</p>}
        {flows && flows.length > 0 && (
          <ul className="flow-list" aria-label="Flow files">
            {flows.map((f) => (
              <li key={f.path} className="flow-row">
                <span className="flow-name">{f.name}</span>
                <span className="mono hint grow">{f.relative_path}</span>
                <button type="button" className="primary" disabled={starting.busy} onClick={() => void run(f)} aria-label={`Run ${f.name}`}>
                  Run
                </button>
              </li>
            ))}
          </ul>
        )}
        <ErrorText error={starting.error && `Run: ${starting.error}`} />
      </section>
      {current && <RunPanel run={current} />}
      <section className="card" aria-labelledby="runs-head">
        <div className="card-head">
          <h3 id="runs-head">Past runs</h3>
          <button type="button" onClick={() => void listRuns()} disabled={history.busy}>
            Refresh
          </button>
        </div>
        <ErrorText error={history.error && `Past runs: ${history.error}`} />
        {runs === null ? null : runs.length === 0 ? (
          <p className="hint">No runs of this project yet.</p>
        ) : (
          <ul className="flow-runs" aria-label="Past runs">
            {runs.map((r) => (
              <li key={r.run_id}>
                <button
                  type="button"
                  className="run-row"
                  aria-current={shown === r.run_id ? "true" : undefined}
                  onClick={() => openPast(r)}
                >
                  <span className={`badge badge-${tone(r.status)}`}>{r.status}</span>
                  <span className="flow-name">{r.flow_name}</span>
                  <span className="hint">{new Date(r.started_at).toLocaleString()}</span>
                  <span className="hint grow">
                    {r.passed_steps}/{r.total_steps} steps passed
                    {r.total_tests > 0 && ` · ${r.passed_tests}/${r.total_tests} tests`}
                  </span>
                  <span className="row-meta">{ms(r.duration_ms ?? null)}</span>
                </button>
              </li>
            ))}
          </ul>
        )}
      </section>
      <FlakyTests projectId={projectId} />
    </>
  );
}

function RunPanel({ run }: { run: RunView }) {
  const stopping = useAction();
  const [note, setNote] = useState<string | null>(null);
  const stop = () =>
    stopping.run(async () => {
      await daemon.requestAs("StopTestFlow", { run_id: run.runId }, "FlowRunStopped");
      setNote("Stop asked; the run ends after its current step.");
    });
  return (
    <section className="card flow-run-panel" aria-label={`Run of ${run.flowName || "a flow"}`}>
      <div className="card-head">
        <div>
          <h3>
            <span className={`badge badge-${tone(run.status)}`}>{run.status}</span> {run.flowName}
          </h3>
          <p className="hint">
            {run.steps.filter((s) => s.status === "passed").length} of {run.stepCount || run.steps.length} steps passed
            {run.totals && run.totals.total > 0 && ` · ${run.totals.passed} of ${run.totals.total} tests passed`}
            {run.durationMs !== null && ` · took ${ms(run.durationMs)}`}
          </p>
        </div>
        {!runEnded(run) && (
          <button type="button" className="danger" onClick={() => void stop()} disabled={stopping.busy}>
            Stop run
          </button>
        )}
      </div>
      <ErrorText error={stopping.error && `Stop run: ${stopping.error}`} />
      <DoneText note={note} />
      <ol className="flow-steps" aria-label="Steps">
        {run.steps.map((s) => {
          const state = stepState(run, s);
          return (
            <li key={s.index} className="flow-step" aria-label={`Step ${s.index + 1}: ${s.label || "not started"}, ${state}`}>
              <div className="row">
                <span className={`badge badge-${tone(state)}`}>{state}</span>
                <strong>{s.label || `step ${s.index + 1}`}</strong>
                <span className="hint grow">
                  {s.exitCode !== null && `exit ${s.exitCode}`}
                  {s.testCount !== null && s.testCount > 0 && ` · ${s.passedTests}/${s.testCount} tests`}
                  {s.testCount === null && s.passedTests + s.failedTests > 0 && ` · ${s.passedTests} passed, ${s.failedTests} failed`}
                </span>
                <span className="row-meta">{ms(s.durationMs)}</span>
              </div>
              {s.error && <p className="error">{s.error}</p>}
              {s.output.length > 0 && (
                <pre className="flow-step-output mono" tabIndex={0} aria-label={`Output of ${s.label || `step ${s.index + 1}`}`}>
                  {s.output.map((o, i) => (
                    <span key={i} className={o.stderr ? "stderr" : undefined}>
                      {o.line}
                      {"\n"}
                    </span>
                  ))}
                </pre>
              )}
            </li>
          );
        })}
      </ol>
    </section>
  );
}

function FlakyTests({ projectId }: { projectId: string }) {
  const reading = useDaemonData({ kind: "GetFlakyTests", data: { project_id: projectId }, answer: "FlakyTestList" });
  const tests = reading.data?.tests;
  const read = reading.reload;
  return (
    <section className="card" aria-labelledby="flaky-head">
      <div className="card-head">
        <h3 id="flaky-head">Flaky tests</h3>
        <button type="button" onClick={() => void read()} disabled={reading.loading}>
          Refresh
        </button>
      </div>
      <ErrorText error={reading.error && `Flaky tests: ${reading.error}`} />
      {tests && tests.length === 0 && <p className="hint">No test has both passed and failed over its recent runs.</p>}
      {tests && tests.length > 0 && (
        <table className="ports-table">
          <TableHead columns={["Test", "Suite", "Passed", "Runs", "Severity"]} />
          <tbody>
            {tests.map((t) => (
              <tr key={`${t.suite ?? ""} ${t.test_name}`}>
                <td className="mono">{t.test_name}</td>
                <td>{t.suite ?? ""}</td>
                <td>{Math.round(t.pass_rate * 100)}%</td>
                <td>{t.run_count}</td>
                <td>
                  <span className={`badge badge-${t.severity === "high" ? "bad" : t.severity === "medium" ? "warn" : "ok"}`}>
                    {t.severity}
                  </span>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}
