// A quick question: one prompt to one model, outside any session; nothing
// is stored. The answer comes with the model that gave it and the time the
// call took, and can be read aloud.
import { useId, useState } from "react";
import { daemon } from "../../daemon";
import { ErrorText, useAction } from "../../app/errors";
import { AnswerMarkdown } from "../chat/AnswerMarkdown";
import { PlayAnswer } from "../speech/PlayAnswer";
import { askQuickly, type QuickAnswer } from "./quick";
import "./assist.css";

export default function QuickChatScreen() {
  const [prompt, setPrompt] = useState("");
  const [model, setModel] = useState("");
  const [provider, setProvider] = useState("");
  const [answer, setAnswer] = useState<QuickAnswer | null>(null);
  const action = useAction();
  const id = useId();
  const ask = () =>
    action.run(async () => {
      setAnswer(null);
      setAnswer(await askQuickly(daemon, { prompt, model, provider }));
    });
  return (
    <section className="page assist-page">
      <h2>Quick question</h2>
      <p className="hint">One question to one model, without a session: nothing is kept.</p>
      <form
        className="card"
        aria-label="Ask a quick question"
        onSubmit={(e) => {
          e.preventDefault();
          void ask();
        }}
      >
        <label htmlFor={`${id}-prompt`} className="visually-hidden">
          Question
        </label>
        <textarea
          id={`${id}-prompt`}
          rows={3}
          value={prompt}
          placeholder="Ask anything"
          onChange={(e) => setPrompt(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
              e.preventDefault();
              void ask();
            }
          }}
        />
        <div className="field-grid">
          <label htmlFor={`${id}-model`}>Model</label>
          <input id={`${id}-model`} value={model} placeholder="the daemon's default" onChange={(e) => setModel(e.target.value)} />
          <label htmlFor={`${id}-provider`}>Provider</label>
          <input id={`${id}-provider`} value={provider} placeholder="anthropic" onChange={(e) => setProvider(e.target.value)} />
        </div>
        <div className="row">
          <button type="submit" className="primary" disabled={action.busy || !prompt.trim()}>
            {action.busy ? "Asking…" : "Ask"}
          </button>
        </div>
        <ErrorText error={action.error} />
      </form>
      {answer && (
        <article className="card quick-answer" aria-label="Quick answer">
          <AnswerMarkdown text={answer.response || "(the model answered no text)"} />
          <div className="row quick-meta">
            <span className="muted">
              {answer.model} · {answer.latencyMs} ms
            </span>
            {answer.response && <PlayAnswer text={answer.response} />}
          </div>
        </article>
      )}
    </section>
  );
}
