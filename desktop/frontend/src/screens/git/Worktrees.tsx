// The task worktrees of a repository and their branches: the list the
// daemon keeps (ListProjectWorktrees, read once by the Git screen, which
// also says from it what git has in progress and offers a merge's abort),
// a new one for a task, a branch's preview against its base with the
// suggested message, its merge (squashed or plain; the daemon removes the
// worktree and its branch after it), and the removal of stale ones.
import { useEffect, useState, type FormEvent } from "react";
import { AskFirst } from "../../app/AskFirst";
import { DoneText, ErrorText, useAction } from "../../app/errors";
import { ChangeError } from "./TrustRefusal";
import { daemon, showFileName } from "../../daemon";
import type { KeptWorktree, TaskInfo, WorktreeListData, WorktreeListEntry } from "../../generated/protocol";
import { useDaemonData, type DaemonData } from "../common/useDaemonData";
import { useApp } from "../../app/store";
import { TableHead } from "../../app/TableHead";
import { count } from "../../app/words";

// What a removal left in place, one sentence per worktree or branch.
function keptText(kept: KeptWorktree[] | undefined | null): string {
  return (kept ?? [])
    .map((k) =>
      k.path
        ? `. Kept the worktree ${showFileName(k.path)} and its branch ${k.branch}: ${k.reason}`
        : `. Kept the branch ${k.branch}: ${k.reason}`,
    )
    .join("");
}

// The task a worktree's branch was made for: the daemon names it "task/"
// and the task's id, each character but a letter, a digit or "_" made "-".
export function taskOfBranch(branch: string, tasks: readonly TaskInfo[] | null): TaskInfo | undefined {
  if (!branch.startsWith("task/") || !tasks) return undefined;
  const slug = branch.slice("task/".length);
  return tasks.find((t) => t.id.replace(/[^\p{L}\p{N}_]/gu, "-") === slug);
}

// A branch as a person reads it: its task's title beside it, when it is a task's.
export function branchWords(branch: string, tasks: readonly TaskInfo[] | null): string {
  const task = taskOfBranch(branch, tasks);
  return task ? `“${task.title}” (${branch})` : branch;
}

export function Worktrees({
  root,
  list,
  generation,
  onChange,
}: {
  root: string;
  // ListProjectWorktrees, as the screen read it
  list: DaemonData<WorktreeListData>;
  generation: number;
  onChange: () => void;
}) {
  // the project's tasks name the branches made for them
  const projectId = useApp((st) => st.projectId);
  const listedTasks = useDaemonData(
    projectId ? { kind: "ListTasks", data: { project_id: projectId, filter: null }, answer: "TaskList" } : null,
    // read again with the screen's Refresh
    { refresh: generation },
  );
  const tasks = listedTasks.data?.tasks ?? null;
  const worktrees = list.data?.worktrees ?? null;
  const [open, setOpen] = useState<string | null>(null);
  const repo = useAction();
  const [repoNote, setRepoNote] = useState<string | null>(null);

  const cleanup = () =>
    repo.run(async () => {
      setRepoNote(null);
      const r = await daemon.requestAs("CleanupStaleWorktrees", { project_path: root }, "StaleWorktreesCleaned");
      setRepoNote(`Removed ${count(r.removed_count, "stale worktree")} (${r.freed_mb.toFixed(1)} MB)${keptText(r.kept)}`);
      onChange();
    });

  // git lists the main working tree first, whatever its branch (is_main
  // says only that a branch is main or master)
  const main = worktrees?.[0];
  return (
    <section className="git-worktrees" aria-labelledby="git-worktrees-title">
      <div className="git-worktrees-head">
        <h3 id="git-worktrees-title">Branches and task worktrees</h3>
        {main && (
          <span className="muted">
            checked out: <strong className="git-branch">{main.branch || "(detached)"}</strong> at {main.commit}
          </span>
        )}
        <AskFirst
          label="Remove stale worktrees"
          disabled={repo.busy}
          question="Remove the stale task worktrees?"
          loses="Their folders are deleted with their branches; a worktree with uncommitted changes or commits its base lacks is kept, and said so."
          confirm="Remove them"
          run={cleanup}
        />
      </div>
      <ErrorText error={repo.error} />
      <DoneText note={repoNote} />
      <ErrorText error={list.error && `The worktrees could not be listed: ${list.error}`} />
      {worktrees && (
        <table className="git-worktree-table">
          <TableHead columns={["Branch", "Folder", "Commit", "Ahead"]} hidden="Actions" />
          <tbody>
            {worktrees.map((w, i) => (
              <WorktreeRow
                key={w.path}
                root={root}
                w={w}
                mainTree={i === 0}
                task={taskOfBranch(w.branch, tasks)}
                open={open === w.path}
                onOpen={(o) => setOpen(o ? w.path : null)}
                onMerged={(note) => {
                  setRepoNote(note);
                  setOpen(null);
                  onChange();
                }}
                onChange={onChange}
              />
            ))}
          </tbody>
        </table>
      )}
      <CreateWorktree root={root} tasks={tasks} tasksError={listedTasks.error} onDone={onChange} />
    </section>
  );
}

function WorktreeRow({
  root,
  w,
  mainTree,
  task,
  open,
  onOpen,
  onMerged,
  onChange,
}: {
  root: string;
  w: WorktreeListEntry;
  // the repository's main working tree: what a merge goes into
  mainTree: boolean;
  // the task the branch was made for, when the board has it
  task: TaskInfo | undefined;
  open: boolean;
  onOpen: (open: boolean) => void;
  onMerged: (note: string) => void;
  onChange: () => void;
}) {
  return (
    <>
      <tr>
        <td className="git-branch">
          {task && <span className="git-task-title">{task.title}</span>}
          {task && " "}
          {w.branch || "(detached)"}
          {mainTree && <span className="git-tag">main tree</span>}
          {w.last_failure && <span className="git-removed small"> last failure: {w.last_failure}</span>}
        </td>
        <td className="git-path" title={showFileName(w.path)}>
          {showFileName(w.path)}
        </td>
        <td className="mono">{w.commit}</td>
        <td>{w.ahead}</td>
        <td>
          {!mainTree && !w.is_main && w.branch && (
            <button
              type="button"
              aria-expanded={open}
              onClick={() => onOpen(!open)}
              aria-label={`Merge ${task ? `“${task.title}” (${w.branch})` : w.branch}`}
            >
              Merge…
            </button>
          )}
        </td>
      </tr>
      {open && (
        <tr>
          <td colSpan={5}>
            <MergeForm root={root} w={w} task={task} onMerged={onMerged} onConflict={onChange} />
          </td>
        </tr>
      )}
    </>
  );
}

// A merge that worked ends the worktree and its row: its note goes to the list.
function MergeForm({
  root,
  w,
  task,
  onMerged,
  onConflict,
}: {
  root: string;
  w: WorktreeListEntry;
  task: TaskInfo | undefined;
  onMerged: (note: string) => void;
  onConflict: () => void;
}) {
  const load = useDaemonData({ kind: "GetBranchDiff", data: { project_path: root, branch_name: w.branch }, answer: "BranchDiffResult" });
  const named = (branch: string) => branchWords(branch, task ? [task] : null);
  const preview = load.data;
  const [message, setMessage] = useState("");
  const [strategy, setStrategy] = useState("squash");
  const [conflicts, setConflicts] = useState<string[] | null>(null);
  const merge = useAction();
  // the message field starts with the suggested one, unless one was typed
  useEffect(() => {
    if (preview) setMessage((m) => m || preview.suggested_message);
  }, [preview]);

  const submit = (e: FormEvent) => {
    e.preventDefault();
    setConflicts(null);
    void merge.run(async () => {
      const r = await daemon.request("MergeWorktree", {
        project_path: root,
        branch_name: w.branch,
        worktree_path: w.path,
        commit_message: message,
        strategy,
      });
      if (r.kind === "MergeConflict") {
        setConflicts(r.data.conflicted_files);
        onConflict();
      } else if (r.kind === "WorktreeMerged") {
        // the daemon answers a failed merge here too, with its reason
        if (r.data.error) throw new Error(r.data.error);
        onMerged(`Merged ${named(r.data.branch_name)} as ${r.data.commit_hash.slice(0, 10)}${keptText(r.data.kept)}`);
      } else {
        throw new Error(`unexpected answer ${r.kind}`);
      }
    });
  };
  const id = `merge-${w.path}`;
  return (
    <form className="git-merge" onSubmit={submit} aria-label={`Merge ${named(w.branch)}`}>
      <ErrorText error={load.error && `The branch could not be compared: ${load.error}`} />
      {preview && (
        <p className="muted">
          {count(preview.changed_files.length, "file")} changed against the base, <span className="git-added">+{preview.lines_added}</span>{" "}
          <span className="git-removed">−{preview.lines_removed}</span>
          {preview.changed_files.length > 0 && (
            <>
              : {preview.changed_files.slice(0, 8).map(showFileName).join(", ")}
              {preview.changed_files.length > 8 ? ", …" : ""}
            </>
          )}
        </p>
      )}
      <div className="git-merge-row">
        <label htmlFor={`${id}-message`}>Commit message</label>
        <input id={`${id}-message`} value={message} onChange={(e) => setMessage(e.target.value)} />
        <label htmlFor={`${id}-strategy`}>Strategy</label>
        <select id={`${id}-strategy`} value={strategy} onChange={(e) => setStrategy(e.target.value)}>
          <option value="squash">Squash into one commit</option>
          <option value="merge">Merge commit</option>
        </select>
        <button type="submit" className="primary" disabled={merge.busy}>
          Merge
        </button>
      </div>
      <ChangeError root={root} error={merge.error} prefix={`Merge of ${named(w.branch)}: `} />
      {conflicts && (
        <div role="alert" className="git-conflicts">
          The merge stopped on conflicts in: {conflicts.map(showFileName).join(", ")}. Resolve them in the main tree and commit, or abort
          the merge.
        </div>
      )}
    </form>
  );
}

// A new worktree for one of the project's tasks, picked by its title; the
// daemon names the branch after the task.
function CreateWorktree({
  root,
  tasks,
  tasksError,
  onDone,
}: {
  root: string;
  tasks: readonly TaskInfo[] | null;
  tasksError: string;
  onDone: () => void;
}) {
  const [taskId, setTaskId] = useState("");
  const [note, setNote] = useState<string | null>(null);
  const create = useAction();
  const task = tasks?.find((t) => t.id === taskId);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!task) return;
    setNote(null);
    void create.run(async () => {
      const r = await daemon.requestAs(
        "CreateTaskWorktree",
        { task_id: task.id, task_title: task.title, project_path: root },
        "WorktreeCreated",
      );
      setNote(`Created ${r.branch_name} for “${task.title}” in ${showFileName(r.worktree_path)}`);
      setTaskId("");
      onDone();
    });
  };
  return (
    <form className="git-create" onSubmit={submit} aria-label="New task worktree">
      <label htmlFor="git-task">Task</label>
      <select id="git-task" value={taskId} onChange={(e) => setTaskId(e.target.value)} disabled={!tasks?.length}>
        <option value="">{!tasks ? "loading the tasks…" : tasks.length ? "Pick a task…" : "no tasks in this project"}</option>
        {tasks?.map((t) => (
          <option key={t.id} value={t.id}>
            {t.title}
          </option>
        ))}
      </select>
      <button type="submit" disabled={create.busy || !task}>
        Create worktree
      </button>
      {tasks?.length === 0 && <span className="hint">Add a task on the Tasks screen first.</span>}
      <DoneText note={note} />
      <ErrorText error={tasksError && `The tasks could not be listed: ${tasksError}`} />
      <ChangeError root={root} error={create.error} prefix="New worktree: " />
    </form>
  );
}
