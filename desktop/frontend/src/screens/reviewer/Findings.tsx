// A review's findings with a choice box each, and what can be done with the
// chosen ones: post them to the pull request, apply their suggested fixes,
// ask about one, accept or dismiss them. Every text of a finding is model
// output shaped by the pull request: it is shown as text.
import { useEffect, useId, useState } from "react";
import { invoke } from "../../bridge";
import { DoneText, ErrorText, useAction } from "../../app/errors";
import { keptChoice, type Finding } from "./reviews";

interface PostAnswer {
  posted: number;
  failed: [string, string][];
}
interface FixAnswer {
  branch: string;
  applied: string[] | null;
  failed: string[] | null;
}
interface AskAnswer {
  answer: string;
}

export function Findings({ reviewId, findings }: { reviewId: string; findings: readonly Finding[] }) {
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  useEffect(() => {
    setChosen((c) => keptChoice(c, findings));
  }, [findings]);
  const toggle = (id: string, on: boolean) =>
    setChosen((c) => {
      const next = new Set(c);
      if (on) next.add(id);
      else next.delete(id);
      return next;
    });
  if (findings.length === 0) return <p className="hint">No findings.</p>;
  return (
    <div className="reviewer-findings">
      <ol className="card-list" aria-label="Findings">
        {findings.map((f) => (
          <li key={f.id} className="card reviewer-finding" data-severity={f.severity} data-finding-id={f.id}>
            <label className="row">
              <input
                type="checkbox"
                className="reviewer-choose"
                checked={chosen.has(f.id)}
                onChange={(e) => toggle(f.id, e.target.checked)}
              />
              <span className={`severity severity-${f.severity}`}>{f.severity}</span>
              <strong className="grow">{f.title}</strong>
              <code className="reviewer-where">{`${f.file_path}:${f.line_start}-${f.line_end}`}</code>
            </label>
            {f.rule_id && <span className="hint">rule {f.rule_id}</span>}
            <pre className="reviewer-body">{f.body_md}</pre>
            {f.suggested_edit && (
              <div className="reviewer-edit">
                <span className="hint">{`Suggested fix for lines ${f.suggested_edit.line_range.join("-")}:`}</span>
                <pre>{f.suggested_edit.replacement}</pre>
              </div>
            )}
          </li>
        ))}
      </ol>
      <FindingActions reviewId={reviewId} chosen={[...chosen]} />
    </div>
  );
}

function FindingActions({ reviewId, chosen }: { reviewId: string; chosen: string[] }) {
  const action = useAction();
  const [note, setNote] = useState<string | null>(null);
  const [lines, setLines] = useState<string[]>([]);
  const [question, setQuestion] = useState("");
  const [comment, setComment] = useState("");
  const [answer, setAnswer] = useState<string | null>(null);
  const qid = useId();
  const cid = useId();
  const none = chosen.length === 0;
  const start = () => {
    setNote(null);
    setLines([]);
  };
  const post = () =>
    action.run(async () => {
      start();
      const r = await invoke<PostAnswer>("reviewer_post_findings", { reviewId, findingIds: chosen });
      setNote(`Posted ${r.posted} of ${chosen.length} to the pull request.`);
      setLines(r.failed.map(([id, why]) => `Not posted ${id}: ${why}`));
    });
  const apply = () =>
    action.run(async () => {
      start();
      const r = await invoke<FixAnswer>("reviewer_apply_fixes", { findingIds: chosen });
      setNote(`Fixes on branch ${r.branch}: ${(r.applied ?? []).length} applied.`);
      setLines((r.failed ?? []).map((id) => `Not applied: ${id}`));
    });
  const ask = () =>
    action.run(async () => {
      start();
      setAnswer(null);
      const r = await invoke<AskAnswer>("reviewer_chat_ask", { findingId: chosen[0], question });
      setAnswer(r.answer);
    });
  const feedback = (polarity: "accept" | "dismiss") =>
    action.run(async () => {
      start();
      const out: string[] = [];
      let recorded = 0;
      for (const id of chosen) {
        try {
          await invoke("reviewer_record_feedback", { findingId: id, polarity, comment: comment || null });
          recorded++;
        } catch (e) {
          out.push(`${id}: ${e instanceof Error ? e.message : String(e)}`);
        }
      }
      setNote(`${polarity === "accept" ? "Accepted" : "Dismissed"} ${recorded} of ${chosen.length}.`);
      setLines(out);
    });
  return (
    <div className="card reviewer-actions" aria-label="Chosen findings">
      <p className="hint">{none ? "Choose findings to act on them." : `${chosen.length} chosen.`}</p>
      <div className="row">
        <button type="button" className="primary reviewer-post" disabled={none || action.busy} onClick={() => void post()}>
          Post to the pull request
        </button>
        <button type="button" disabled={none || action.busy} onClick={() => void apply()}>
          Apply fixes
        </button>
      </div>
      <form
        className="row"
        onSubmit={(e) => {
          e.preventDefault();
          void ask();
        }}
      >
        <label htmlFor={qid}>Ask about the chosen finding</label>
        <input id={qid} className="grow" value={question} onChange={(e) => setQuestion(e.target.value)} />
        <button type="submit" disabled={chosen.length !== 1 || !question.trim() || action.busy}>
          Ask
        </button>
      </form>
      <div className="row">
        <label htmlFor={cid}>Comment</label>
        <input id={cid} className="grow" value={comment} onChange={(e) => setComment(e.target.value)} />
        <button type="button" disabled={none || action.busy} onClick={() => void feedback("accept")}>
          Accept
        </button>
        <button type="button" disabled={none || action.busy} onClick={() => void feedback("dismiss")}>
          Dismiss
        </button>
      </div>
      <p className="reviewer-note">
        <DoneText note={note} />
      </p>
      {lines.length > 0 && (
        <ul className="reviewer-lines">
          {lines.map((l, i) => (
            <li key={i}>{l}</li>
          ))}
        </ul>
      )}
      {answer !== null && (
        <pre className="reviewer-answer" aria-label="Answer">
          {answer}
        </pre>
      )}
      <ErrorText error={action.error} />
    </div>
  );
}
