// The meeting records MeetingList answers (JSON objects as stored), newest
// first; a record without an id is not shown.
import type { JsonValue } from "../../generated/protocol";

export interface Meeting {
  id: string;
  title: string;
  status: string;
  createdAt: string | null;
  scheduledAt: string | null;
  durationMinutes: number | null;
  endedAt: string | null;
  recordingId: string | null;
  recordingStartedAt: string | null;
  isRecording: boolean;
}

const str = (v: JsonValue | undefined) => (typeof v === "string" ? v : null);

export function readMeetings(records: readonly JsonValue[]): Meeting[] {
  const out: Meeting[] = [];
  for (const r of records) {
    if (typeof r !== "object" || r === null || Array.isArray(r) || typeof r.id !== "string") continue;
    out.push({
      id: r.id,
      title: str(r.title) ?? "(untitled)",
      status: str(r.status) ?? "unknown",
      createdAt: str(r.created_at),
      scheduledAt: str(r.scheduled_at),
      durationMinutes: typeof r.duration_minutes === "number" ? r.duration_minutes : null,
      endedAt: str(r.ended_at),
      recordingId: str(r.recording_id),
      recordingStartedAt: str(r.recording_started_at),
      isRecording: r.is_recording === true,
    });
  }
  return out.sort((a, b) => (b.createdAt ?? "").localeCompare(a.createdAt ?? ""));
}
