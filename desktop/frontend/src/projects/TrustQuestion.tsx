// Whether a project's own git settings may run. A folder that came with a
// .git of its own (an unpacked archive) can name commands git would run on
// the user's commits, worktrees, merges and checkouts: its hooks, filter
// drivers, a signing program. The window asks once per project when the
// daemon says its settings name any, and the answer can be changed in the
// project's row on the Projects screen.
import { useEffect, useId, useRef, useState } from "react";
import { daemon } from "../daemon";
import type { ProjectTrustData } from "../generated/protocol";
import { ErrorText, useAction } from "../app/errors";
import { useApp } from "../app/store";
import { useProjects } from "./store";

export function askTrust(projectPath: string): Promise<ProjectTrustData> {
  return daemon.requestAs("GetProjectTrust", { project_path: projectPath }, "ProjectTrust");
}

export function setTrust(projectPath: string, trusted: boolean): Promise<ProjectTrustData> {
  return daemon.requestAs("SetProjectTrust", { project_path: projectPath, trusted }, "ProjectTrust");
}

export function NamedCommands({ named }: { named: readonly string[] }) {
  return (
    <ul className="trust-named" aria-label="What its git settings name">
      {named.map((n) => (
        <li key={n}>
          <code>{n}</code>
        </li>
      ))}
    </ul>
  );
}

// The question over the window, for the project just opened: shown while
// its settings name commands and the user has not answered.
export function TrustQuestion() {
  const projectId = useApp((s) => s.projectId);
  const path = useProjects((s) => s.projects.find((p) => p.id === projectId)?.path);
  const name = useProjects((s) => s.projects.find((p) => p.id === projectId)?.name);
  const [asking, setAsking] = useState<ProjectTrustData | null>(null);
  const action = useAction();
  const title = useId();
  const first = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    setAsking(null);
    if (!path) return;
    let current = true;
    askTrust(path).then(
      (t) => current && setAsking(t.named.length > 0 && t.trusted === undefined ? t : null),
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [path]);
  useEffect(() => {
    if (asking) first.current?.focus({ preventScroll: true });
  }, [asking]);
  if (!asking) return null;
  const answer = (trusted: boolean) =>
    action.run(async () => {
      await setTrust(asking.project_path, trusted);
      setAsking(null);
    });
  return (
    <div className="palette-backdrop">
      <div className="trust-question" role="alertdialog" aria-modal="true" aria-labelledby={title}>
        <h2 id={title}>Let {name ?? "this project"} run its own git settings?</h2>
        <p>
          The repository in <code>{asking.project_path}</code> names commands that git would run when you commit, make a worktree, merge or
          check out files:
        </p>
        <NamedCommands named={asking.named} />
        <p className="hint">
          Trust it only if you know where it came from. Not trusted, those requests run with its hooks, filters and signing off, and a .git
          that leads outside the project is refused. You can change this on the Projects screen.
        </p>
        <ErrorText error={action.error} />
        <div className="row">
          <button ref={first} type="button" disabled={action.busy} onClick={() => void answer(false)}>
            Don&apos;t trust
          </button>
          <button type="button" className="danger" disabled={action.busy} onClick={() => void answer(true)}>
            Trust and run them
          </button>
        </div>
      </div>
    </div>
  );
}

// The project's own setting on the Projects screen: what its git settings
// name and whether they may run.
export function TrustSetting({ path, name }: { path: string; name: string }) {
  const [trust, setTrustState] = useState<ProjectTrustData | null>(null);
  const action = useAction();
  const { run } = action;
  useEffect(() => {
    let current = true;
    void run(async () => {
      const t = await askTrust(path);
      if (current) setTrustState(t);
    });
    return () => {
      current = false;
    };
  }, [path, run]);
  const change = (trusted: boolean) =>
    action.run(async () => {
      setTrustState(await setTrust(path, trusted));
    });
  return (
    <div className="trust-setting" role="group" aria-label={`Git settings of ${name}`}>
      {trust && trust.named.length === 0 && <p className="hint">Its git settings name no commands.</p>}
      {trust && trust.named.length > 0 && <NamedCommands named={trust.named} />}
      <label>
        <input
          type="checkbox"
          checked={trust?.trusted === true}
          disabled={!trust || action.busy}
          onChange={(e) => void change(e.target.checked)}
        />
        Let its hooks, filters and signing run on commits, worktrees, merges and checkouts
      </label>
      <ErrorText error={action.error} />
    </div>
  );
}
