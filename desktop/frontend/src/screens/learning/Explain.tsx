// Explanations: a short lesson on a topic, worded for the learner's age,
// with a picture to think of and a quick check at the end.
import { useId, useState } from "react";
import { daemon } from "../../daemon";
import { ErrorText, useAction } from "../../app/errors";
import { useApp } from "../../app/store";
import type { EduLessonData } from "../../generated/protocol";
import { AnswerMarkdown } from "../chat/AnswerMarkdown";
import { PlayAnswer } from "../speech/PlayAnswer";
import "./learning.css";

export default function ExplainScreen() {
  const sessionId = useApp((s) => s.sessionId);
  const [topic, setTopic] = useState("");
  const [lesson, setLesson] = useState<EduLessonData | null>(null);
  const [picked, setPicked] = useState<number | null>(null);
  const action = useAction();
  const id = useId();
  const ask = () =>
    action.run(async () => {
      const r = await daemon.requestAs("GetEduExplanation", { session_id: sessionId ?? "", topic }, "EduExplanationResult", {
        timeoutMs: 120_000,
      });
      setPicked(null);
      setLesson(r.lesson);
    });
  const check = lesson?.quickQuiz;
  return (
    <section className="page learning-page">
      <h2>Explanations</h2>
      <form
        className="card"
        aria-label="Ask for an explanation"
        onSubmit={(e) => {
          e.preventDefault();
          void ask();
        }}
      >
        <label htmlFor={`${id}-topic`}>What should be explained?</label>
        <div className="row">
          <input id={`${id}-topic`} value={topic} placeholder="what is a variable?" onChange={(e) => setTopic(e.target.value)} />
          <button type="submit" className="primary" disabled={action.busy || !topic.trim()}>
            {action.busy ? "Thinking…" : "Explain"}
          </button>
        </div>
        <ErrorText error={action.error} />
      </form>
      {lesson && (
        <article className="card lesson" aria-label={`Lesson: ${lesson.title ?? lesson.topic}`}>
          <h3>{lesson.title ?? lesson.topic}</h3>
          {lesson.eli5 && <p className="eli5">{lesson.eli5}</p>}
          <AnswerMarkdown text={lesson.explanation} />
          {lesson.visualMetaphor && <p className="metaphor">Picture it: {lesson.visualMetaphor}</p>}
          {lesson.code_example && <pre className="code-sample">{lesson.code_example}</pre>}
          <PlayAnswer text={lesson.eli5 || lesson.explanation} />
          {check && (
            <div className="quick-check">
              <h4 id={`${id}-check`}>{check.question}</h4>
              <div className="quiz-options" role="group" aria-labelledby={`${id}-check`}>
                {check.options.map((o, i) => (
                  <button
                    key={i}
                    type="button"
                    aria-pressed={picked === i}
                    disabled={picked !== null}
                    className={picked === null ? "" : i === check.correctIndex ? "right" : i === picked ? "wrong" : ""}
                    onClick={() => setPicked(i)}
                  >
                    {o}
                  </button>
                ))}
              </div>
              {picked !== null && (
                <p className={`verdict ${picked === check.correctIndex ? "good" : "bad"}`} role="status">
                  {picked === check.correctIndex ? "Right! " : "Not this one. "}
                  {check.explanation}
                </p>
              )}
            </div>
          )}
        </article>
      )}
    </section>
  );
}
