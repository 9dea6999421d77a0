// A project's meetings: create, join, end, and record (start and stop,
// with the length of a stopped recording). The daemon carries the call
// itself; what it keeps is the meeting's record, listed as stored.
import { useMemo, useState } from "react";
import { enumWords } from "../../app/words";
import { DoneText, ErrorText, useAction } from "../../app/errors";
import { daemon } from "../../daemon";
import type { JsonValue } from "../../generated/protocol";
import { ProjectPicker, useProjectChoice } from "../common/ProjectPicker";
import { readMeetings, type Meeting } from "./meetings";
import { useDaemonData } from "../common/useDaemonData";
import { clearSent } from "../../app/fields";

const when = (at: string | null) => (at ? new Date(at).toLocaleString() : "—");

function MeetingRow({ m, reload }: { m: Meeting; reload: () => Promise<void> }) {
  const action = useAction();
  const [note, setNote] = useState<string | null>(null);
  const act = (fn: () => Promise<string>) =>
    action.run(async () => {
      setNote(await fn());
      await reload();
    });
  const join = () =>
    act(async () => {
      const r = await daemon.requestAs("MeetingJoin", { meeting_id: m.id }, "MeetingJoined");
      return `Joined as ${enumWords(r.role)}.`;
    });
  const end = () => act(async () => (await daemon.requestAs("MeetingEnd", { meeting_id: m.id }, "MeetingEnded"), "Ended."));
  const record = () =>
    act(async () => {
      await daemon.requestAs("MeetingStartRecording", { meeting_id: m.id }, "MeetingRecordingStarted");
      return "Recording.";
    });
  const stop = () =>
    act(async () => {
      const r = await daemon.requestAs(
        "MeetingStopRecording",
        { meeting_id: m.id, recording_id: m.recordingId ?? "" },
        "MeetingRecordingStopped",
      );
      return `Recording stopped after ${r.duration_secs} s.`;
    });
  return (
    <li className="card" data-meeting={m.id} aria-labelledby={`${m.id}-title`}>
      <div className="card-head">
        <div>
          <h3 id={`${m.id}-title`}>{m.title}</h3>
          <span className="hint">
            created {when(m.createdAt)}
            {m.scheduledAt && ` · planned ${when(m.scheduledAt)}`}
            {m.durationMinutes !== null && ` · ${m.durationMinutes} min`}
            {m.endedAt && ` · ended ${when(m.endedAt)}`}
          </span>
        </div>
        <span className="row">
          <span className={`badge ${m.status === "active" ? "badge-ok" : "badge-off"}`}>{enumWords(m.status)}</span>
          {m.isRecording && <span className="badge badge-bad">recording</span>}
        </span>
      </div>
      {m.recordingId && (
        <p className="hint">
          {m.isRecording ? "Recording since" : "Last recording started"} {when(m.recordingStartedAt)}
        </p>
      )}
      <div className="row">
        <button type="button" onClick={() => void join()} disabled={action.busy}>
          Join
        </button>
        {m.isRecording ? (
          <button type="button" onClick={() => void stop()} disabled={action.busy}>
            Stop recording
          </button>
        ) : (
          <button type="button" onClick={() => void record()} disabled={action.busy || m.status !== "active"}>
            Record
          </button>
        )}
        {m.status === "active" && (
          <button type="button" className="danger" onClick={() => void end()} disabled={action.busy}>
            End
          </button>
        )}
        <DoneText note={note} />
      </div>
      <ErrorText error={action.error} />
    </li>
  );
}

export default function MeetingsScreen() {
  const choice = useProjectChoice();
  const chosen = choice.project?.id ?? "";
  const list = useDaemonData(
    chosen ? { kind: "MeetingList", data: { project_id: chosen, status: null }, answer: "MeetingListResult" } : null,
  );
  const meetings = useMemo(() => (list.data ? readMeetings(list.data.meetings as JsonValue[]) : null), [list.data]);
  const error = list.error ? `The meetings could not be listed: ${list.error}` : null;
  const reload = list.reload;
  const [title, setTitle] = useState("");
  const create = useAction();
  const add = () =>
    create.run(async () => {
      if (!title.trim()) throw new Error("Give the meeting a title.");
      await daemon.requestAs(
        "MeetingCreate",
        { project_id: chosen, title: title.trim(), channel_id: null, scheduled_at: null, duration_minutes: null },
        "MeetingCreated",
      );
      clearSent(setTitle, title);
      await reload();
    });
  return (
    <section className="page meetings">
      <h2>Meetings</h2>
      {!choice.projects.length ? (
        <p className="hint">Add a project first: meetings belong to a project.</p>
      ) : (
        <>
          <ProjectPicker id="meetings-project" choice={choice} />
          <form
            className="card row"
            aria-label="New meeting"
            onSubmit={(e) => {
              e.preventDefault();
              void add();
            }}
          >
            <input
              className="grow"
              aria-label="Meeting title"
              placeholder="Sprint review"
              value={title}
              onChange={(e) => setTitle(e.target.value)}
            />
            <button type="submit" className="primary" disabled={create.busy}>
              New meeting
            </button>
            <ErrorText error={create.error} />
          </form>
          <ErrorText error={error} />
          {meetings && meetings.length === 0 && <p className="hint">No meeting in this project yet.</p>}
          <ul className="card-list" aria-label="Meetings">
            {meetings?.map((m) => (
              <MeetingRow key={m.id} m={m} reload={reload} />
            ))}
          </ul>
        </>
      )}
    </section>
  );
}
