// Achievements: the learner's counters.
import { daemon } from "../../daemon";
import { ErrorText } from "../../app/errors";
import { useAnswer } from "../bots/useAnswer";
import "./learning.css";

export default function AchievementsScreen() {
  const progress = useAnswer(() => daemon.requestAs("GetEduProgress", undefined, "EduProgressResult"), []);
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
            <dd>{p.streak_days} days</dd>
          </div>
        </dl>
      )}
    </section>
  );
}
