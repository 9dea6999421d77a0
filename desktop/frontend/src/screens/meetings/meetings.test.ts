import { describe, expect, it } from "vitest";
import { readMeetings } from "./meetings";

describe("readMeetings", () => {
  it("reads the stored records newest first and skips what is no meeting", () => {
    const m = readMeetings([
      {
        id: "meeting-1",
        title: "Old",
        status: "ended",
        created_at: "2026-01-01T10:00:00+00:00",
        ended_at: "2026-01-01T11:00:00+00:00",
        participants: [],
      },
      null,
      { title: "no id" },
      {
        id: "meeting-2",
        title: "New",
        status: "active",
        created_at: "2026-02-01T10:00:00+00:00",
        recording_id: "rec-1",
        is_recording: true,
        duration_minutes: 30,
      },
    ]);
    expect(m.map((x) => [x.id, x.status, x.isRecording, x.durationMinutes])).toEqual([
      ["meeting-2", "active", true, 30],
      ["meeting-1", "ended", false, null],
    ]);
    expect(m[1]!.endedAt).toBe("2026-01-01T11:00:00+00:00");
  });
});
