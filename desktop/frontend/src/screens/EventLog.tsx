// The Event log: every daemon event and program event this window got,
// newest last, for developers.
import { useApp } from "../app/store";

export function EventLogScreen() {
  const lines = useApp((s) => s.eventLog);
  return (
    <section>
      <h2>Event log</h2>
      <pre id="event-log">{lines.map((e) => `${e.at} ${e.name} ${JSON.stringify(e.payload)}`).join("\n")}</pre>
    </section>
  );
}
