// The command console: any desktop command by name with a JSON object of
// arguments, for developers; its answer or its error, and this screen's
// recent calls to run again.
import { useRef, useState } from "react";
import { invoke } from "../../bridge";
import { ErrorText, errorText } from "../../app/errors";
import { answerText, parseArguments, recordCall, submitOnCtrlEnter, type ConsoleCall } from "./devtools";
import "./devtools.css";

export default function ConsoleScreen() {
  const [command, setCommand] = useState("");
  const [args, setArgs] = useState("{}");
  const [history, setHistory] = useState<ConsoleCall[]>([]);
  const [refusal, setRefusal] = useState<string | null>(null);
  const seq = useRef(0);

  const run = (name: string, text: string) => {
    setRefusal(null);
    const trimmed = name.trim();
    if (!trimmed) {
      setRefusal("Name a command first.");
      return;
    }
    let parsed: Record<string, unknown>;
    try {
      parsed = parseArguments(text);
    } catch (e) {
      setRefusal(errorText(e));
      return;
    }
    const call: ConsoleCall = { seq: ++seq.current, command: trimmed, args: text.trim() || "{}", ok: null, answer: "" };
    setHistory((h) => recordCall(h, call));
    invoke(trimmed, parsed).then(
      (value) => setHistory((h) => recordCall(h, { ...call, ok: true, answer: answerText(value) })),
      (e) => setHistory((h) => recordCall(h, { ...call, ok: false, answer: errorText(e) })),
    );
  };
  const latest = history[0];
  return (
    <section className="page devtools console-screen">
      <h2>Command console</h2>
      <p className="hint">Runs one of the desktop's commands as the screens do, with its arguments as a JSON object.</p>
      <form
        className="dev-card"
        onSubmit={(e) => {
          e.preventDefault();
          run(command, args);
        }}
      >
        <div className="row dev-controls">
          <label htmlFor="console-command" className="muted">
            Command
          </label>
          <input
            id="console-command"
            className="grow mono"
            value={command}
            placeholder="get_stt_status"
            autoComplete="off"
            spellCheck={false}
            onChange={(e) => setCommand(e.target.value)}
          />
        </div>
        <label htmlFor="console-args" className="muted">
          Arguments (JSON)
        </label>
        <textarea
          id="console-args"
          className="mono"
          rows={4}
          spellCheck={false}
          value={args}
          onChange={(e) => setArgs(e.target.value)}
          onKeyDown={submitOnCtrlEnter}
        />
        <div className="row dev-controls">
          <button type="submit" id="console-invoke">
            Invoke
          </button>
          <span className="hint">Ctrl+Enter invokes it too.</span>
        </div>
        <ErrorText error={refusal} id="console-refusal" />
      </form>
      {latest && (
        <section className="dev-card" aria-labelledby="console-answer-head">
          <h3 id="console-answer-head">
            <span className="mono">{latest.command}</span>{" "}
            <span className={`badge ${latest.ok === null ? "badge-off" : latest.ok ? "badge-ok" : "badge-bad"}`}>
              {latest.ok === null ? "running" : latest.ok ? "answered" : "failed"}
            </span>
          </h3>
          {latest.ok === false ? (
            <p className="error" role="alert" id="console-answer" data-ok="false">
              {latest.answer}
            </p>
          ) : (
            <pre className="dev-answer" id="console-answer" data-ok={latest.ok === null ? "" : "true"}>
              {latest.ok === null ? "…" : latest.answer}
            </pre>
          )}
        </section>
      )}
      {history.length > 1 && (
        <section className="dev-card" aria-labelledby="console-history-head">
          <h3 id="console-history-head">Earlier calls</h3>
          <ul className="console-history">
            {history.slice(1).map((c) => (
              <li key={c.seq}>
                <span className={`badge ${c.ok === null ? "badge-off" : c.ok ? "badge-ok" : "badge-bad"}`}>
                  {c.ok === null ? "running" : c.ok ? "ok" : "failed"}
                </span>
                <span className="mono console-call">
                  {c.command} {c.args}
                </span>
                <button
                  type="button"
                  aria-label={`Again: ${c.command}`}
                  title="Put this call back in the fields"
                  onClick={() => {
                    setCommand(c.command);
                    setArgs(c.args);
                  }}
                >
                  Again
                </button>
                <span className="mono muted console-result" title={c.answer}>
                  {c.answer}
                </span>
              </li>
            ))}
          </ul>
        </section>
      )}
    </section>
  );
}
