// The git screen of the selected project: what git has in progress there
// (a merge, a rebase, a cherry-pick, a revert) with its way out, its
// changed files by area (conflicts first, with their sides) with stage and
// unstage per file, the diff of the chosen file (inline or side by side)
// and its discard where the daemon can put it back, what a project not
// trusted could not look at, a commit, and the task worktrees with their
// branches: create, preview, merge, remove the stale ones. Every part is
// what the daemon answers; its refusals are shown where the action was
// asked. git sends no events: the lists are read again after each action,
// on Refresh and when the connection comes back.
import { useCallback, useEffect, useId, useMemo, useRef, useState, type FormEvent, type ReactNode } from "react";
import { DoneText, ErrorText, useAction } from "../../app/errors";
import { useApp } from "../../app/store";
import { daemon, showFileName } from "../../daemon";
import { FileView } from "../../editor";
import type { ChangedFileEntry, ProjectInfo } from "../../generated/protocol";
import { useProjects } from "../../projects/store";
import { ChangeError, TrustSwitch } from "./TrustRefusal";
import { discardable, discardWords, fileWords, groupChanges, reselect, sameFile, statusLetter, type Selected } from "./changes";
import { abortLoses, progressOf, type Progress } from "./progress";
import { AskFirst } from "../../app/AskFirst";
import { count } from "../../app/words";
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
  // what the last discard did: said in the list, where its file was
  const [discarded, setDiscarded] = useState<string | null>(null);

  const refresh = useCallback(() => setGeneration((g) => g + 1), []);
  // a connection that comes back may have missed changes made meanwhile
  const list = useDaemonData(
    { kind: "ListChangedFiles", data: { project_path: root }, answer: "ChangedFileList" },
    { refresh: generation, reloadOnSignIn: true },
  );
  // read once: what is in progress is said from it at the top, and the
  // worktrees' part lists it
  const worktrees = useDaemonData(
    { kind: "ListProjectWorktrees", data: { project_path: root }, answer: "WorktreeList" },
    { refresh: generation, reloadOnSignIn: true },
  );
  const files = list.data?.files ?? null;
  useEffect(() => {
    if (files) setSelected((s) => reselect(files, s));
  }, [files]);

  const groups = useMemo(() => groupChanges(files ?? []), [files]);
  const words = useMemo(() => fileWords(list.data), [list.data]);
  const conflicts = groups.find((g) => g.area === "unmerged")?.files.length ?? 0;
  const stage = (f: ChangedFileEntry) =>
    fileAction.run(async () => {
      setDiscarded(null);
      if (f.area === "staged") {
        const r = await daemon.requestAs("UnstageFiles", { project_path: root, paths: [f.path] }, "FilesUnstaged");
        if (r.unmatched?.length) {
          refresh();
          throw new Error(`Nothing was unstaged: git has ${showFileName(f.path)} neither staged nor committed any more`);
        }
      } else await daemon.requestAs("StageFiles", { project_path: root, paths: [f.path] }, "FilesStaged");
      refresh();
    });
  const chosen = selected ? files?.find((f) => sameFile(f, selected)) : undefined;
  const unknownCount = files?.filter((f) => words.unknown(f) !== undefined).length ?? 0;

  return (
    <div className="git-screen">
      <header className="git-head">
        <h2>{project.name}</h2>
        <span className="muted git-root">{root}</span>
        <button
          type="button"
          onClick={() => {
            setDiscarded(null);
            refresh();
          }}
          disabled={list.loading}
        >
          Refresh
        </button>
      </header>
      <InProgress root={root} progress={progressOf(worktrees.data, conflicts)} files={files ?? []} onChange={refresh} />
      <ErrorText error={list.error && `The changed files could not be listed: ${list.error}`} />
      <div className="git-body">
        <aside className="git-files" aria-label="Changed files">
          {files === null && list.loading && <p className="muted">Reading the changes…</p>}
          {files !== null && files.length === 0 && <p className="muted">No changes: the working tree is clean.</p>}
          {((list.data?.notes?.length ?? 0) > 0 || unknownCount > 0) && (
            <div className="git-skipped" role="note" aria-label="Not looked at">
              {list.data?.notes?.map((n) => (
                <p key={n}>{n}</p>
              ))}
              {unknownCount > 0 && <p>{count(unknownCount, "file's changes are", "files' changes are")} not known: each says why.</p>}
              <TrustSwitch
                root={root}
                trustedNow="This project is trusted now: its changes are read again with its git settings."
                onTrusted={refresh}
              />
            </div>
          )}
          {groups.map(
            (g) =>
              g.files.length > 0 && (
                <section key={g.area} aria-labelledby={`git-area-${g.area}`} className={`git-area git-area-${g.area}`}>
                  <h3 id={`git-area-${g.area}`}>
                    {g.title} <span className="muted">{g.files.length}</span>
                  </h3>
                  {g.area === "unmerged" && (
                    <p className="muted small git-area-hint">
                      Edit each file to what it should be, then mark it resolved: that stages the file as it is then.
                    </p>
                  )}
                  <ul className="git-file-list">
                    {g.files.map((f) => (
                      <FileRow
                        key={f.path}
                        f={f}
                        sides={words.sides(f)}
                        unknown={words.unknown(f)}
                        selected={sameFile(f, selected)}
                        busy={fileAction.busy}
                        onSelect={() => setSelected({ area: f.area, path: f.path })}
                        onStage={() => void stage(f)}
                      />
                    ))}
                  </ul>
                </section>
              ),
          )}
          <ChangeError root={root} error={fileAction.error} />
          <DoneText note={discarded} />
          <CommitForm root={root} generation={generation} onDone={refresh} />
        </aside>
        <section className="git-diff" aria-label="Diff">
          {selected ? (
            <FileDiff
              key={`${selected.area}:${selected.path}:${generation}`}
              projectId={project.id}
              root={root}
              selected={selected}
              conflictSides={chosen && words.sides(chosen)}
              discard={chosen && files && discardable(chosen, files, words) ? chosen : null}
              onDiscarded={(note) => {
                setDiscarded(note);
                refresh();
              }}
              onTrusted={refresh}
            />
          ) : (
            <p className="muted">Choose a file to see its changes.</p>
          )}
        </section>
      </div>
      <Worktrees root={root} list={worktrees} generation={generation} onChange={refresh} />
    </div>
  );
}

// One changed file: its status mark, its path (a conflict's sides under
// it), its counts or, when the daemon could not look at it, "not known" and
// why; and its stage button, which for a conflict marks it resolved.
function FileRow({
  f,
  sides,
  unknown,
  selected,
  busy,
  onSelect,
  onStage,
}: {
  f: ChangedFileEntry;
  sides: string | undefined;
  unknown: string | undefined;
  selected: boolean;
  busy: boolean;
  onSelect: () => void;
  onStage: () => void;
}) {
  const why = useId();
  const staged = f.area === "staged";
  const conflict = f.area === "unmerged";
  const action = staged ? "Unstage" : conflict ? "Mark resolved" : "Stage";
  return (
    <li className="git-file-row">
      <div className="git-file-line">
        <button
          type="button"
          className="git-file"
          aria-pressed={selected}
          aria-describedby={unknown ? why : undefined}
          title={f.old_path ? `${showFileName(f.old_path)} → ${showFileName(f.path)}` : showFileName(f.path)}
          onClick={onSelect}
        >
          <span className={`git-status git-status-${f.status}`} aria-label={f.status}>
            {statusLetter(f.status)}
          </span>
          <span className="git-file-text">
            <span className="git-path">{showFileName(f.path)}</span>
            {sides && <span className="git-sides">{sides}</span>}
          </span>
          {unknown ? (
            <span className="git-counts muted">not known</span>
          ) : (
            (f.lines_added > 0 || f.lines_removed > 0) && (
              <span className="git-counts">
                <span className="git-added">+{f.lines_added}</span> <span className="git-removed">−{f.lines_removed}</span>
              </span>
            )
          )}
        </button>
        <button
          type="button"
          className="git-stage"
          onClick={onStage}
          disabled={busy}
          aria-label={`${action}${conflict ? ":" : ""} ${showFileName(f.path)}`}
          title={conflict ? "Stages the file as it is now: git takes its conflict as resolved" : undefined}
        >
          {action}
        </button>
      </div>
      {unknown && (
        <p id={why} className="git-file-note">
          {unknown}
        </p>
      )}
    </li>
  );
}

// What git has in progress, at the top of the screen, with the way out the
// daemon offers (a merge's abort, asked first: it throws the resolutions
// away) or git's own commands for a terminal. The abort's answer stays said
// once the merge is gone, and the focus goes to it.
function InProgress({
  root,
  progress,
  files,
  onChange,
}: {
  root: string;
  progress: Progress | null;
  files: readonly ChangedFileEntry[];
  onChange: () => void;
}) {
  const abort = useAction();
  const [note, setNote] = useState<string | null>(null);
  const done = useRef<HTMLDivElement>(null);
  // the abort's answer is said until something else is in progress
  const [shownFor, setShownFor] = useState(progress?.title);
  if (progress?.title !== shownFor) {
    setShownFor(progress?.title);
    if (progress) {
      setNote(null);
      abort.setError(null);
    }
  }
  // the banner goes once the lists are read again after the abort, with
  // the focus that was in it: the answer that replaced it takes the focus
  useEffect(() => {
    if (!progress && note && (document.activeElement === document.body || document.activeElement === null)) done.current?.focus();
  }, [progress, note]);
  const run = () =>
    abort.run(async () => {
      setNote(null);
      const r = await daemon.requestAs("AbortMerge", { project_path: root }, "Ok");
      setNote(r.message);
      onChange();
    });
  if (!progress)
    return note || abort.error ? (
      <div className="git-progress-done" ref={done} tabIndex={-1}>
        <DoneText note={note} />
        <ChangeError root={root} error={abort.error} />
      </div>
    ) : null;
  return (
    <section className="git-progress" aria-labelledby="git-progress-title">
      <h3 id="git-progress-title">{progress.title}</h3>
      <p>{progress.advice}</p>
      {progress.commands.length > 0 && (
        <ul className="git-progress-commands">
          {progress.commands.map((c) => (
            <li key={c.command}>
              <code>{c.command}</code> {c.does}
            </li>
          ))}
        </ul>
      )}
      {progress.canAbort && (
        <div className="git-progress-row">
          <AskFirst
            label="Abort merge"
            disabled={abort.busy}
            question="Abort the merge?"
            loses={abortLoses(files)}
            confirm="Abort the merge"
            run={run}
            focusAfter={() => done.current ?? document.querySelector<HTMLElement>(".git-head button")}
          />
        </div>
      )}
      <DoneText note={note} />
      <ChangeError root={root} error={abort.error} />
    </section>
  );
}

function CommitForm({ root, generation, onDone }: { root: string; generation: number; onDone: () => void }) {
  const [message, setMessage] = useState("");
  const [note, setNote] = useState<string | null>(null);
  const [skipped, setSkipped] = useState<readonly string[]>([]);
  const commit = useAction();
  // a refusal is of the changes it was asked on: once the lists are read
  // again after another action (a merge aborted, a conflict resolved) it
  // no longer says what a commit would meet
  const [readAt, setReadAt] = useState(generation);
  if (generation !== readAt) {
    setReadAt(generation);
    commit.setError(null);
  }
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

// A file's discard, asked first in the page (what it loses said), and the
// daemon's refusal where it was asked; once done, the list says so.
function Discard({ root, f, onDiscarded }: { root: string; f: ChangedFileEntry; onDiscarded: (note: string) => void }) {
  const discard = useAction();
  const run = () =>
    discard.run(async () => {
      const r = await daemon.requestAs("DiscardFiles", { project_path: root, paths: [f.path] }, "FilesDiscarded");
      onDiscarded(
        r.count === 1 ? `Discarded the changes to ${showFileName(f.path)}` : `Discarded the changes to ${count(r.count, "file")}`,
      );
    });
  // in the diff's bar: the button there, what it asks and what it was
  // answered on a line of their own beneath
  return (
    <>
      <AskFirst
        label="Discard…"
        buttonClass="danger git-discard-button"
        buttonTitle={`Discard the changes to ${showFileName(f.path)}`}
        disabled={discard.busy}
        question={`Discard the changes to ${showFileName(f.path)}?`}
        loses={discardWords(f)}
        confirm="Discard the changes"
        run={run}
        focusAfter={() => document.querySelector<HTMLElement>(".git-files .git-file")}
      />
      {discard.error && (
        <div className="git-discard">
          <ChangeError root={root} error={discard.error} prefix="Discard: " />
        </div>
      )}
    </>
  );
}

// What the daemon could not look at for a file's diff in a project not
// trusted (its filter, its textconv driver, an earlier version not
// fetched, a submodule), with the switch that lets it.
function DiffNotes({ root, said, onTrusted }: { root: string; said: readonly string[]; onTrusted: () => void }) {
  if (said.length === 0) return null;
  return (
    <div className="git-skipped git-diff-notes" role="note" aria-label="Not looked at">
      {said.map((n) => (
        <p key={n}>{n}</p>
      ))}
      <TrustSwitch
        root={root}
        trustedNow="This project is trusted now: the diff is read again with its git settings."
        onTrusted={onTrusted}
      />
    </div>
  );
}

function FileDiff({
  projectId,
  root,
  selected,
  conflictSides,
  discard,
  onDiscarded,
  onTrusted,
}: {
  projectId: string;
  root: string;
  selected: Selected;
  // a conflict's sides, in git's words
  conflictSides: string | undefined;
  // the entry, when the daemon can put it back to its committed version
  discard: ChangedFileEntry | null;
  onDiscarded: (note: string) => void;
  onTrusted: () => void;
}) {
  const [mode, setMode] = useState<DiffMode>("split");
  const untracked = selected.area === "untracked";
  const conflict = selected.area === "unmerged";
  const load = useDaemonData(
    untracked || conflict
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
  const said = useMemo(() => [...(diff?.filter_not_run ? [diff.filter_not_run] : []), ...(diff?.notes ?? [])], [diff]);

  // a new file has no diff yet: its whole text is the change
  if (untracked) return <FileView projectId={projectId} path={selected.path} />;
  const discardPart = discard && <Discard root={root} f={discard} onDiscarded={onDiscarded} />;
  if (conflict)
    // git's combined diff of the sides is no two-sided diff: the file is
    // shown as it is, with git's markers where the sides differ
    return (
      <div className="git-diff-inner">
        <div className="git-diff-bar">
          <span className="git-path">{showFileName(selected.path)}</span>
          <span className="git-sides">{conflictSides ? `conflict: ${conflictSides}` : "conflict"}</span>
          {discardPart}
        </div>
        {conflictSides === "both deleted" ? (
          <p className="muted">Both sides deleted this file: there is no text of it to show.</p>
        ) : (
          <>
            <p className="muted">
              {conflictSides === "both modified" || conflictSides === "both added"
                ? "The file as it is now in the working tree, with git's conflict markers where the sides differ."
                : "The file as it is now in the working tree: the text of the side that kept it."}
            </p>
            <FileView projectId={projectId} path={selected.path} plain />
          </>
        )}
      </div>
    );
  return (
    <div className="git-diff-inner">
      <div className="git-diff-bar">
        <span className="git-path">{showFileName(selected.path)}</span>
        <span className="muted">{selected.area === "staged" ? "staged" : "not staged"}</span>
        {parsed && (
          <span className="git-counts">
            <span className="git-added">+{parsed.added}</span> <span className="git-removed">−{parsed.removed}</span>
          </span>
        )}
        {discardPart}
        <div className="git-mode" role="radiogroup" aria-label="Diff layout">
          {(["split", "inline"] as const).map((m) => (
            <button key={m} type="button" role="radio" aria-checked={mode === m} onClick={() => setMode(m)}>
              {m === "split" ? "Side by side" : "Inline"}
            </button>
          ))}
        </div>
      </div>
      <ErrorText error={load.error && `The diff could not be read: ${load.error}`} />
      <DiffNotes root={root} said={said} onTrusted={onTrusted} />
      {parsed?.notes.map((n) => (
        <p key={n} className="muted">
          {n}
        </p>
      ))}
      {parsed && parsed.hunks.length === 0 && parsed.notes.length === 0 && said.length === 0 && (
        <p className="muted">No changes on this side.</p>
      )}
      {parsed &&
        parsed.hunks.length > 0 &&
        (asRows ? (
          <DiffRows parsed={parsed} mode={mode} path={showFileName(selected.path)} />
        ) : (
          sides && <DiffView sides={sides} mode={mode} path={showFileName(selected.path)} />
        ))}
    </div>
  );
}
