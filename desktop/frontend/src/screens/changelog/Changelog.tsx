// The Changelog & checkpoints screen: the checkpoints of the selected
// session (what each changed, its diff, restore) and the changelog of the
// daemon's work (tasks created, started and finished, agents spawned). The
// chat screen links here.
import { useEffect, useMemo, useState, type ReactNode } from "react";
import { AskFirst } from "../../app/AskFirst";
import { DoneText, ErrorText, useAction } from "../../app/errors";
import { useApp } from "../../app/store";
import { daemon, showFileName } from "../../daemon";
import type { CheckpointInfo } from "../../generated/protocol";
import { useProjects } from "../../projects/store";
import { inWords } from "../agents/names";
import { restoreWords } from "../chat/Restore";
import { checkpointWords, toolBefore } from "../common/toolWords";
import { useDaemonData } from "../common/useDaemonData";
import { entryWords, kindOf } from "./words";
import "./changelog.css";
import { count } from "../../app/words";

const CHANGELOG_LIMIT = 200;
// what the changelog grows by
const WORK_EVENTS = ["TaskCreated", "TaskStatusChanged", "AgentSpawned", "AgentReportComplete", "MissionAgentStatusChanged"] as const;

export default function ChangelogScreen(): ReactNode {
  const sessionId = useApp((s) => s.sessionId);
  return (
    <div className="page wide changelog">
      <h2>Changelog &amp; checkpoints</h2>
      {sessionId ? (
        <Checkpoints key={sessionId} sessionId={sessionId} />
      ) : (
        <section className="work-card">
          <h3>Checkpoints</h3>
          <p className="hint">Select a session in the sidebar to see its checkpoints.</p>
        </section>
      )}
      <Changelog />
    </div>
  );
}

// The agent id the daemon gives the checkpoints a chat's own file calls take.
const CHAT_AGENT = "orchestrator";

function Checkpoints({ sessionId }: { sessionId: string }) {
  const session = useProjects((s) => s.sessions.find((x) => x.id === sessionId));
  const checkpoints = useDaemonData(
    { kind: "ListCheckpoints", data: { session_id: sessionId }, answer: "CheckpointList" },
    { reloadOn: ["CheckpointCreated", "CheckpointReverted"], channels: [{ channel: "Checkpoints", id: sessionId }] },
  );
  const list = checkpoints.data?.checkpoints;
  const error = checkpoints.error && `The checkpoints could not be listed: ${checkpoints.error}`;
  const [note, setNote] = useState<string | null>(null);
  const newest = list ? [...list].sort((a, b) => b.timestamp.localeCompare(a.timestamp)) : null;
  return (
    <section className="work-card" aria-labelledby="checkpoints-head">
      <h3 id="checkpoints-head">Checkpoints{session?.title ? ` · ${session.title}` : ""}</h3>
      <ErrorText error={error} />
      <DoneText note={note} />
      {newest?.length === 0 && <p className="hint">No checkpoints in this session yet: the agent makes one before it changes files.</p>}
      {newest && newest.length > 0 && (
        <ul className="plain-list changelog-checkpoints">
          {newest.map((c) => (
            <CheckpointRow key={c.id} checkpoint={c} onRestored={setNote} />
          ))}
        </ul>
      )}
    </section>
  );
}

function CheckpointRow({ checkpoint: c, onRestored }: { checkpoint: CheckpointInfo; onRestored: (m: string) => void }) {
  const [diff, setDiff] = useState<string | null>(null);
  const action = useAction();
  const showDiff = () =>
    void action.run(async () => {
      if (diff !== null) {
        setDiff(null);
        return;
      }
      const r = await daemon.requestAs("DiffCheckpoint", { checkpoint_id: c.id }, "CheckpointDiff");
      setDiff(r.diff);
    });
  // the daemon's description ("Before write_file NOTES.md") with the tool in words
  const described = c.description ? inWords(checkpointWords(c.description), new Map()) : "";
  // what the restore does, as the chat's restore asks it: a file the call created is deleted
  const asked = restoreWords(c.files_changed, toolBefore(c.description), c.files_created ?? []);
  const restore = () =>
    action.run(async () => {
      const r = await daemon.requestAs("RevertCheckpoint", { checkpoint_id: c.id }, "Ok");
      onRestored(inWords(r.message, new Map([[c.id, described || "the checkpoint"]])));
    });
  return (
    <li className="checkpoint">
      <div className="row">
        <span className="grow">
          <strong>{described || "Checkpoint"}</strong>
          <span className="muted">
            {" "}
            · {new Date(c.timestamp).toLocaleString()} · {count(c.files_changed.length, "file")}
            {c.git_commit_hash ? ` · ${c.git_commit_hash.slice(0, 10)}` : ""}
            {c.agent_id ? (c.agent_id === CHAT_AGENT ? " · by the chat" : " · by an agent") : ""}
          </span>
        </span>
        <button type="button" onClick={showDiff} aria-expanded={diff !== null} disabled={action.busy}>
          {diff === null ? "Diff" : "Hide the diff"}
        </button>
        <AskFirst
          label="Restore…"
          disabled={action.busy}
          question={asked.question}
          loses={asked.warning}
          confirm="Restore these files"
          run={restore}
        />
      </div>
      {c.files_changed.length > 0 && (
        <ul className="changelog-files" aria-label={`Files of ${described || "the checkpoint"}`}>
          {c.files_changed.map((f) => (
            <li key={f}>{showFileName(f)}</li>
          ))}
        </ul>
      )}
      {diff !== null && <pre className="changelog-diff">{diff || "No difference."}</pre>}
      <ErrorText error={action.error} />
    </li>
  );
}

function Changelog() {
  const projectId = useApp((s) => s.projectId);
  const changelog = useDaemonData({
    kind: "GetChangelog",
    data: { project_id: projectId, limit: CHANGELOG_LIMIT },
    answer: "ChangelogEntries",
  });
  const entries = changelog.data?.entries;
  const error = changelog.error && `The changelog could not be read: ${changelog.error}`;
  // the selected project's tasks by their titles, for the entries that name one
  const tasks = useDaemonData(projectId ? { kind: "ListTasks", data: { project_id: projectId, filter: null }, answer: "TaskList" } : null);
  const names = useMemo<ReadonlyMap<string, string>>(() => new Map(tasks.data?.tasks.map((t) => [t.id, t.title])), [tasks.data]);
  const namesError = tasks.error && `The project's tasks could not be read, so entries that name a task do not say which: ${tasks.error}`;
  const readChangelog = changelog.reload;
  const readNames = tasks.reload;
  useEffect(() => {
    // a burst of events reads the changelog once
    let timer: ReturnType<typeof setTimeout> | null = null;
    const later = () => {
      if (timer === null)
        timer = setTimeout(() => {
          timer = null;
          void readChangelog();
          void readNames();
        }, 300);
    };
    const stop = daemon.on(WORK_EVENTS, later);
    return () => {
      if (timer !== null) clearTimeout(timer);
      stop();
    };
  }, [readChangelog, readNames]);
  useEffect(() => daemon.subscribe([{ channel: "Tasks" }, { channel: "Agents" }, { channel: "System" }, { channel: "Changelog" }]), []);
  return (
    <section className="work-card" aria-labelledby="changelog-head">
      <h3 id="changelog-head">Changelog</h3>
      <p className="hint">The newest {CHANGELOG_LIMIT} entries of the work the daemon recorded, newest first.</p>
      <ErrorText error={error} />
      <ErrorText error={namesError} />
      {entries?.length === 0 && <p className="hint">Nothing recorded yet.</p>}
      {entries && entries.length > 0 && (
        <ol className="log-list changelog-list" aria-label="Changelog">
          {entries.map((e) => (
            <li key={e.id}>
              <span className="log-when">{new Date(e.created_at).toLocaleString()}</span>{" "}
              <span className="pill">{kindOf(e.event_type)}</span> <span>{entryWords(e.event_type, e.summary, names)}</span>
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}
