// A teacher's class: its students with their scores, assignments and time,
// the class's averages and weak topics, and one student's record.
import { useId, useState } from "react";
import { AccountGate } from "../../account/AccountGate";
import { daemon } from "../../daemon";
import { ErrorText, useAction } from "../../app/errors";
import type { EduStudentProfile } from "../../generated/protocol";
import { useDaemonData } from "../common/useDaemonData";
import "./learning.css";
import { TableHead } from "../../app/TableHead";
import { count } from "../../app/words";

const average = (xs: number[]) => (xs.length ? xs.reduce((a, b) => a + b, 0) / xs.length : null);

export default function ClassOverviewScreen() {
  return (
    <AccountGate title="Class overview" what="The class overview (your classes and their students)">
      <ClassOverview />
    </AccountGate>
  );
}

function ClassOverview() {
  const [classId, setClassId] = useState("");
  const [asked, setAsked] = useState<string | null>(null);
  const overview = useDaemonData(
    { kind: "GetClassOverview", data: { class_id: asked || null }, answer: "ClassOverviewResult" },
    { keepPrevious: true },
  );
  const [student, setStudent] = useState<EduStudentProfile | null>(null);
  const action = useAction();
  const id = useId();
  const open = (s: EduStudentProfile) =>
    action.run(async () => {
      setStudent((await daemon.requestAs("GetStudentProgress", { student_id: s.id }, "StudentProgressResult")).student);
    });
  const o = overview.data;
  return (
    <section className="page learning-page">
      <h2>Class overview</h2>
      <form
        className="row"
        aria-label="Choose a class"
        onSubmit={(e) => {
          e.preventDefault();
          setAsked(classId.trim());
        }}
      >
        <label htmlFor={`${id}-class`}>Class</label>
        <input id={`${id}-class`} value={classId} placeholder="all my classes" onChange={(e) => setClassId(e.target.value)} />
        <button type="submit">Show</button>
      </form>
      <ErrorText error={overview.error} />
      {o && (
        <>
          <div className="card class-summary">
            <strong>Average quiz score: {Math.round(o.analytics.average_quiz_score)}</strong>
            {o.analytics.topic_struggle_areas.length > 0 && (
              <p className="hint">
                Hardest topics: {o.analytics.topic_struggle_areas.map((t) => `${t.topic} (${Math.round(t.avg_score)})`).join(", ")}
              </p>
            )}
          </div>
          {!o.students.length && <p className="hint">No student in this class yet.</p>}
          {o.students.length > 0 && (
            <table className="students">
              <caption className="visually-hidden">Students</caption>
              <TableHead columns={["Student", "Quiz average", "Assignments", "Minutes this week", "Consent"]} />
              <tbody>
                {o.students.map((s) => {
                  const avg = average(s.quiz_scores);
                  return (
                    <tr key={s.id}>
                      <td>
                        <button type="button" className="link" onClick={() => void open(s)}>
                          {s.name}
                        </button>
                        <span className="muted"> {s.email}</span>
                      </td>
                      <td>{avg === null ? "—" : Math.round(avg)}</td>
                      <td>
                        {s.assignments_completed} / {s.assignments_total}
                      </td>
                      <td>{s.time_active_this_week}</td>
                      <td>{s.consent_status}</td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          )}
        </>
      )}
      <ErrorText error={action.error} />
      {student && (
        <article className="card" aria-label={`Record of ${student.name}`}>
          <h3>{student.name}</h3>
          <p className="hint">
            Scores: {student.quiz_scores.length ? student.quiz_scores.map((x) => Math.round(x)).join(", ") : "none yet"} · assignments{" "}
            {student.assignments_completed} of {student.assignments_total} · {count(student.time_active_this_week, "minute")} this week
          </p>
        </article>
      )}
    </section>
  );
}
