// Quizzes: one asked for by topic and level, then answered question by
// question, with the verdict and its explanation after each answer.
import { useId, useState } from "react";
import { daemon } from "../../daemon";
import { ErrorText, useAction } from "../../app/errors";
import { useApp } from "../../app/store";
import {
  advance,
  answered,
  finished,
  optionsOf,
  score,
  scoredByDaemon,
  startQuiz,
  verdictOfDaemon,
  verdictOfQuiz,
  type QuizRun,
} from "./quiz";
import "../bots/page.css";
import "./learning.css";

export default function QuizScreen() {
  const sessionId = useApp((s) => s.sessionId);
  const [topic, setTopic] = useState("");
  const [difficulty, setDifficulty] = useState("beginner");
  const [run, setRun] = useState<QuizRun | null>(null);
  const asking = useAction();
  const answering = useAction();
  const id = useId();

  const generate = () =>
    asking.run(async () => {
      const r = await daemon.requestAs(
        "GenerateEduQuiz",
        { session_id: sessionId ?? "", topic: topic.trim() || null, difficulty },
        "EduQuizResult",
        { timeoutMs: 120_000 },
      );
      setRun(startQuiz(r.quiz));
    });
  const choose = (current: QuizRun, chosen: number) =>
    answering.run(async () => {
      const q = current.quiz.questions[current.at]!;
      const at = current.at;
      const v = scoredByDaemon(current)
        ? verdictOfDaemon(chosen, await daemon.requestAs("AnswerQuiz", { quiz_id: current.quiz.id, selected_index: chosen }, "QuizResult"))
        : verdictOfQuiz(q, chosen);
      setRun((r) => (r && r.quiz.id === current.quiz.id ? answered(r, at, v) : r));
    });

  const q = run?.quiz.questions[run.at];
  const verdict = run?.verdicts[run.at];
  const total = run ? score(run) : null;
  return (
    <section className="page learning-page">
      <h2>Quizzes</h2>
      <form
        className="card"
        aria-label="Ask for a quiz"
        onSubmit={(e) => {
          e.preventDefault();
          void generate();
        }}
      >
        <div className="field-grid">
          <label htmlFor={`${id}-topic`}>Topic</label>
          <input id={`${id}-topic`} value={topic} placeholder="loops, variables, HTML…" onChange={(e) => setTopic(e.target.value)} />
          <label htmlFor={`${id}-level`}>Level</label>
          <select id={`${id}-level`} value={difficulty} onChange={(e) => setDifficulty(e.target.value)}>
            <option value="beginner">beginner</option>
            <option value="intermediate">intermediate</option>
            <option value="advanced">advanced</option>
          </select>
        </div>
        <button type="submit" className="primary" disabled={asking.busy}>
          {asking.busy ? "Making a quiz…" : "New quiz"}
        </button>
        <ErrorText error={asking.error} />
      </form>
      {run && !q && <p className="hint">This quiz has no questions.</p>}
      {run && q && total && (
        <article className="card quiz-card" aria-label={`Quiz about ${run.quiz.topic}`}>
          <p className="muted">
            {run.quiz.topic} · {run.quiz.difficulty} · question {run.at + 1} of {total.total}
          </p>
          <h3 id={`${id}-q`}>{q.question}</h3>
          {q.code_block && <pre className="code-sample">{q.code_block}</pre>}
          <div className="quiz-options" role="group" aria-labelledby={`${id}-q`}>
            {optionsOf(q).map((o, i) => (
              <button
                key={i}
                type="button"
                className={verdict ? (i === verdict.correctIndex ? "right" : i === verdict.chosen ? "wrong" : "") : ""}
                aria-pressed={verdict?.chosen === i}
                disabled={!!verdict || answering.busy}
                onClick={() => void choose(run, i)}
              >
                {o}
              </button>
            ))}
          </div>
          <ErrorText error={answering.error} />
          {verdict && (
            <div className={`verdict ${verdict.correct ? "good" : "bad"}`} role="status">
              <strong>{verdict.correct ? "Right!" : "Not this one."}</strong> {verdict.explanation}
              {verdict.xp > 0 && <span className="xp"> +{verdict.xp} XP</span>}
            </div>
          )}
          <div className="row">
            {verdict && !finished(run) && (
              <button type="button" className="primary" onClick={() => setRun(advance(run))}>
                Next question
              </button>
            )}
            {finished(run) && (
              <p className="status">
                Done: {total.right} of {total.total} right{total.xp ? `, ${total.xp} XP` : ""}.
              </p>
            )}
          </div>
        </article>
      )}
    </section>
  );
}
