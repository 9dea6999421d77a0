// The git screen of the selected project: its changed files by area with
// stage and unstage per file, the diff of the chosen file (inline or side
// by side), a commit, and the task worktrees with their branches: create,
// preview, merge, abort a merge, remove the stale ones. Every part is what
// the daemon answers; its refusals are shown where the action was asked.
// git sends no events: the lists are read again after each action, on
// Refresh and when the connection comes back.
import { useCallback, useEffect, useMemo, useState, type FormEvent, type ReactNode } from "react";
import { DoneText, ErrorText, useAction } from "../../app/errors";
import { useApp } from "../../app/store";
import { daemon } from "../../daemon";
import { FileView } from "../../editor";
import type { ChangedFileEntry, ProjectInfo } from "../../generated/protocol";
import { useProjects } from "../../projects/store";
import { ChangeError, TrustSwitch } from "./TrustRefusal";
import { groupChanges, reselect, sameFile, statusLetter, type Selected } from "./changes";
import { changedBlockCount, diffSides, parseDiff } from "./diff";
import { DiffRows } from "./DiffRows";
import { DiffView, type DiffMode } from "./DiffView";

// Past this many changed blocks the editor views' alignment costs more than
// a frame at each scroll: the diff is shown as virtualised rows instead.
const EDITOR_VIEW_MAX_BLOCKS = 400;
import { Worktrees } from "./Worktrees";
import { NoProject } from "../common/NoProject";
import { useDaemonData } from "../common/useDaemonData";
import "./git.css";
import { clearSent } from "../../app/fields";

export default function GitScreen(): ReactNode {
  const projectId = useApp((s) => s.projectId);
  const project = useProjects((s) => s.projects.find((p) => p.id === projectId));
  if (!project) {
    return (
      <NoProject className="git-screen" tone="muted">
        Pick a project in the sidebar to see its changes.
      </NoProject>
    );
  }
  return <ProjectGit key={project.id} project={project} />;
}

function ProjectGit({ project }: { project: ProjectInfo }) {
  const root = project.path;
  const [selected, setSelected] = useState<Selected | null>(null);
  const [generation, setGeneration] = useState(0);
  const fileAction = useAction();

  const refresh = useCallback(() => setGeneration((g) => g + 1), []);
  // a connection that comes back may have missed changes made meanwhile
  const list = useDaemonData(
    { kind: "ListChangedFiles", data: { project_path: root }, answer: "ChangedFileList" },
    { refresh: generation, reloadOnSignIn: true },
  );
  const files = list.data?.files ?? null;
  useEffect(() => {
    if (files) setSelected((s) => reselect(files, s));
  }, [files]);

  const groups = useMemo(() => groupChanges(files ?? []), [files]);
  const stage = (f: ChangedFileEntry) =>
    fileAction.run(async () => {
      if (f.area === "staged") await daemon.requestAs("UnstageFiles", { project_path: root, paths: [f.path] }, "FilesUnstaged");
      else await daemon.requestAs("StageFiles", { project_path: root, paths: [f.path] }, "FilesStaged");
      refresh();
    });

  return (
    <div className="git-screen">
      <header className="git-head">
        <h2>{project.name}</h2>
        <span className="muted git-root">{root}</span>
        <button type="button" onClick={refresh} disabled={list.loading}>
          Refresh
        </button>
      </header>
      <ErrorText error={list.error && `The changed files could not be listed: ${list.error}`} />
      <div className="git-body">
        <aside className="git-files" aria-label="Changed files">
          {files === null && list.loading && <p className="muted">Reading the changes…</p>}
          {files !== null && files.length === 0 && <p className="muted">No changes: the working tree is clean.</p>}
          {groups.map(
            (g) =>
              g.files.length > 0 && (
                <section key={g.area} aria-labelledby={`git-area-${g.area}`}>
                  <h3 id={`git-area-${g.area}`}>
                    {g.title} <span className="muted">{g.files.length}</span>
                  </h3>
                  <ul className="git-file-list">
                    {g.files.map((f) => (
                      <li key={f.path} className="git-file-row">
                        <button
                          type="button"
                          className="git-file"
                          aria-pressed={sameFile(f, selected)}
                          title={f.old_path ? `${f.old_path} → ${f.path}` : f.path}
                          onClick={() => setSelected({ area: f.area, path: f.path })}
                        >
                          <span className={`git-status git-status-${f.status}`} aria-label={f.status}>
                            {statusLetter(f.status)}
                          </span>
                          <span className="git-path">{f.path}</span>
                          {(f.lines_added > 0 || f.lines_removed > 0) && (
                            <span className="git-counts">
                              <span className="git-added">+{f.lines_added}</span> <span className="git-removed">−{f.lines_removed}</span>
                            </span>
                          )}
                        </button>
                        <button
                          type="button"
                          className="git-stage"
                          onClick={() => void stage(f)}
                          disabled={fileAction.busy}
                          aria-label={`${f.area === "staged" ? "Unstage" : "Stage"} ${f.path}`}
                        >
                          {f.area === "staged" ? "Unstage" : "Stage"}
                        </button>
                      </li>
                    ))}
                  </ul>
                </section>
              ),
          )}
          <ChangeError root={root} error={fileAction.error} />
          <CommitForm root={root} onDone={refresh} />
        </aside>
        <section className="git-diff" aria-label="Diff">
          {selected ? (
            <FileDiff key={`${selected.area}:${selected.path}:${generation}`} projectId={project.id} root={root} selected={selected} />
          ) : (
            <p className="muted">Choose a file to see its changes.</p>
          )}
        </section>
      </div>
      <Worktrees root={root} generation={generation} onChange={refresh} />
    </div>
  );
}

function CommitForm({ root, onDone }: { root: string; onDone: () => void }) {
  const [message, setMessage] = useState("");
  const [note, setNote] = useState<string | null>(null);
  const [skipped, setSkipped] = useState<readonly string[]>([]);
  const commit = useAction();
  const submit = (e: FormEvent) => {
    e.preventDefault();
    setNote(null);
    setSkipped([]);
    void commit.run(async () => {
      const r = await daemon.requestAs("CommitChanges", { project_path: root, message }, "CommitResult");
      clearSent(setMessage, message);
      setNote(`Committed ${r.hash.slice(0, 10)} on ${r.branch}`);
      // what the commit ran without, as the daemon names it
      setSkipped(r.skipped ?? (r.hooks_off ? ["hooks, filters and signing not run: this project is not trusted"] : []));
      onDone();
    });
  };
  return (
    <form className="git-commit" onSubmit={submit}>
      <label htmlFor="git-commit-message">Commit message</label>
      <textarea id="git-commit-message" value={message} onChange={(e) => setMessage(e.target.value)} rows={3} required />
      <p className="muted small">The daemon stages every change, untracked files too, and commits them all.</p>
      <div className="git-commit-row">
        <button type="submit" className="primary" disabled={commit.busy || !message.trim()}>
          Commit all changes
        </button>
        <DoneText note={note} />
      </div>
      {skipped.length > 0 && <Skipped root={root} skipped={skipped} />}
      <ChangeError root={root} error={commit.error} prefix="Commit: " />
    </form>
  );
}

// What a commit in a project not trusted ran without, and the switch that
// lets the project's own git settings run on the next one.
function Skipped({ root, skipped }: { root: string; skipped: readonly string[] }) {
  return (
    <div className="git-skipped" role="status">
      <p>The commit was made without:</p>
      <ul>
        {skipped.map((s) => (
          <li key={s}>{s}</li>
        ))}
      </ul>
      <TrustSwitch root={root} trustedNow="This project is trusted now: its hooks, filters and signing run on your next commit." />
    </div>
  );
}

function FileDiff({ projectId, root, selected }: { projectId: string; root: string; selected: Selected }) {
  const [mode, setMode] = useState<DiffMode>("split");
  const untracked = selected.area === "untracked";
  const load = useDaemonData(
    untracked
      ? null
      : {
          kind: "GetFileDiff",
          data: { project_path: root, file_path: selected.path, staged: selected.area === "staged" },
          answer: "FileDiffResult",
        },
    { keepPrevious: true },
  );
  const diff = load.data;
  const parsed = useMemo(() => (diff ? parseDiff(diff.diff) : null), [diff]);
  const asRows = useMemo(() => parsed !== null && changedBlockCount(parsed) > EDITOR_VIEW_MAX_BLOCKS, [parsed]);
  // the rows read the parsed lines; only the editor views need both sides as text
  const sides = useMemo(() => (parsed && !asRows ? diffSides(parsed) : null), [parsed, asRows]);

  // a new file has no diff yet: its whole text is the change
  if (untracked) return <FileView projectId={projectId} path={selected.path} />;
  return (
    <div className="git-diff-inner">
      <div className="git-diff-bar">
        <span className="git-path">{selected.path}</span>
        <span className="muted">{selected.area === "staged" ? "staged" : "not staged"}</span>
        {parsed && (
          <span className="git-counts">
            <span className="git-added">+{parsed.added}</span> <span className="git-removed">−{parsed.removed}</span>
          </span>
        )}
        <div className="git-mode" role="radiogroup" aria-label="Diff layout">
          {(["split", "inline"] as const).map((m) => (
            <button key={m} type="button" role="radio" aria-checked={mode === m} onClick={() => setMode(m)}>
              {m === "split" ? "Side by side" : "Inline"}
            </button>
          ))}
        </div>
      </div>
      <ErrorText error={load.error && `The diff could not be read: ${load.error}`} />
      {diff?.filter_not_run && (
        <p className="muted" role="note">
          {diff.filter_not_run}
        </p>
      )}
      {parsed?.notes.map((n) => (
        <p key={n} className="muted">
          {n}
        </p>
      ))}
      {parsed && parsed.hunks.length === 0 && parsed.notes.length === 0 && <p className="muted">No changes on this side.</p>}
      {parsed &&
        parsed.hunks.length > 0 &&
        (asRows ? (
          <DiffRows parsed={parsed} mode={mode} path={selected.path} />
        ) : (
          sides && <DiffView sides={sides} mode={mode} path={selected.path} />
        ))}
    </div>
  );
}
