// Achievements: the learner's counters and the badges earned, new ones as
// the daemon announces them (each once, by its id, replays included).
import { useEffect, useState } from "react";
import { daemon } from "../../daemon";
import { ErrorText } from "../../app/errors";
import type { EduAchievementData } from "../../generated/protocol";
import { useDaemonData } from "../common/useDaemonData";
import "../bots/page.css";
import "./learning.css";

export default function AchievementsScreen() {
  // an earned badge moves the counters: they are read again
  const progress = useDaemonData(
    { kind: "GetEduProgress", data: undefined, answer: "EduProgressResult" },
    { reloadOn: ["AchievementEarned"], channels: [{ channel: "System" }] },
  );
  const [earned, setEarned] = useState<EduAchievementData[]>([]);
  useEffect(
    () => daemon.on("AchievementEarned", (e) => setEarned((all) => (all.some((a) => a.id === e.achievement.id) ? all : [e.achievement, ...all]))),
    [],
  );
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
      <h3>Badges</h3>
      {!earned.length && <p className="hint">Badges earned while this window is open appear here.</p>}
      <ul className="badges" aria-label="Badges">
        {earned.map((a) => (
          <li key={a.id} className="card">
            <span className="badge-icon" aria-hidden="true">
              {a.icon}
            </span>
            <strong>{a.name}</strong>
            <span className="hint">{a.description}</span>
          </li>
        ))}
      </ul>
    </section>
  );
}
