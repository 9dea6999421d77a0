// Achievements: the learner's counters.
import { ErrorText } from "../../app/errors";
import { useDaemonData } from "../common/useDaemonData";
import "./learning.css";
import { count } from "../../app/words";

export default function AchievementsScreen() {
  const progress = useDaemonData({ kind: "GetEduProgress", data: undefined, answer: "EduProgressResult" });
  const p = progress.data;
  return (
    <section className="page learning-page">
      <h2>Achievements</h2>
      <ErrorText error={progress.error} />
      {p && (
        <dl className="counters" aria-label="Progress">
          <div>
            <dt>Quizzes answered</dt>
            <dd>{p.quizzes_completed}</dd>
          </div>
          <div>
            <dt>Right answers</dt>
            <dd>{p.quizzes_correct}</dd>
          </div>
          <div>
            <dt>Explanations</dt>
            <dd>{p.explanations_requested}</dd>
          </div>
          <div>
            <dt>Streak</dt>
            <dd>{count(p.streak_days, "day")}</dd>
          </div>
        </dl>
      )}
    </section>
  );
}
