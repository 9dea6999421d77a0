// The Event log: every daemon event and program event this window got,
// newest last, for developers. Showing each event's data as it came is
// this screen's job, so the data stays raw, and says so.
import { useApp } from "../app/store";

export function EventLogScreen() {
  const lines = useApp((s) => s.eventLog);
  return (
    <section>
      <h2>Event log</h2>
      <p className="hint">Each event this window received, with its data as the daemon sent it (JSON), newest last.</p>
      <pre id="event-log">{lines.map((e) => `${e.at} ${e.name} ${JSON.stringify(e.payload)}`).join("\n")}</pre>
    </section>
  );
}
