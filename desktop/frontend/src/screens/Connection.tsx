// The Connection screen: the daemon's address and sign-in, a Ping, the
// desktop's view of the daemon, and its stop.
import { useState } from "react";
import { invoke } from "../bridge";
import { daemon } from "../daemon";
import { useApp } from "../app/store";

export function ConnectionScreen() {
  const connection = useApp((s) => s.connection);
  const [answer, setAnswer] = useState("");
  const say = (e: unknown) => setAnswer(e instanceof Error ? `${e.name}: ${e.message}` : String(e));
  const ping = async () => {
    if (daemon.state !== "signed-in") {
      setAnswer("not connected");
      return;
    }
    try {
      await daemon.requestAs("Ping", undefined, "Pong");
      setAnswer("Pong");
    } catch (e) {
      say(e);
    }
  };
  const status = async () => {
    try {
      setAnswer(JSON.stringify(await invoke("get_daemon_status")));
    } catch (e) {
      say(e);
    }
  };
  const restart = () => {
    daemon.stop();
    daemon.start();
  };
  const stop = async () => {
    daemon.stop();
    try {
      await invoke("stop_local_daemon");
    } catch (e) {
      // the stop's own refusal is the answer, not the status after it
      say(e);
      return;
    }
    await status();
  };
  return (
    <section>
      <h2>Connection</h2>
      <p className="status" id="connection-detail">
        {connection.detail}
      </p>
      <button onClick={restart}>Start / reuse daemon</button>
      <button onClick={status}>Status</button>
      <button id="ping" onClick={ping}>
        Ping
      </button>
      <button onClick={stop}>Stop</button>
      <pre id="connection-answer">{answer}</pre>
    </section>
  );
}
