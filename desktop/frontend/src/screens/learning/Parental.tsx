// A parent's screen: a child's limits (time, money, tokens, content filter),
// the daily budget reset, the kids' budget as the daemon counts it and the
// child's activity as the account service keeps it.
import { useId, useState } from "react";
import { daemon } from "../../daemon";
import { DoneText, ErrorText, useAction } from "../../app/errors";
import { useApp } from "../../app/store";
import type { EduActivityEvent } from "../../generated/protocol";
import { useDaemonData } from "../common/useDaemonData";
import "./learning.css";

// A number field's value: empty means the limit is left as it is.
function numberOf(text: string): number | null {
  const t = text.trim();
  if (!t) return null;
  const n = Number(t);
  if (!Number.isFinite(n) || n < 0) throw new Error(`"${t}" is not a limit: give a number of 0 or more`);
  return n;
}

export default function ParentalScreen() {
  const projectId = useApp((s) => s.projectId);
  const budget = useDaemonData({ kind: "GetKidsBudgetStatus", data: { project_id: projectId ?? "" }, answer: "KidsBudgetStatusResult" });
  const [child, setChild] = useState("");
  const [minutes, setMinutes] = useState("");
  const [daily, setDaily] = useState("");
  const [monthly, setMonthly] = useState("");
  const [tokens, setTokens] = useState("");
  const [filter, setFilter] = useState("");
  const [note, setNote] = useState<string | null>(null);
  const [activity, setActivity] = useState<EduActivityEvent[] | null>(null);
  const action = useAction();
  const id = useId();

  const limits = () =>
    action.run(async () => {
      setNote(null);
      const mins = numberOf(minutes);
      const toks = numberOf(tokens);
      const r = await daemon.requestAs(
        "UpdateChildLimits",
        {
          child_id: child.trim(),
          daily_time_limit: mins === null ? null : Math.round(mins),
          daily_cost_limit: numberOf(daily),
          monthly_cost_limit: numberOf(monthly),
          daily_token_limit: toks === null ? null : Math.round(toks),
          content_filter_level: filter || null,
        },
        "ChildLimitsUpdated",
      );
      setNote(
        r.backend_error === null
          ? `Limits saved for ${r.child_id}`
          : `Limits apply on this machine for ${r.child_id}; the account service did not take them (${r.backend_error}) and they are sent again at the next start or sync`,
      );
      await budget.reload();
    });
  const reset = () =>
    action.run(async () => {
      setNote(null);
      const r = await daemon.requestAs("ResetChildBudget", { child_id: child.trim() }, "ChildBudgetReset");
      setNote(
        r.backend_error === null
          ? `Budget of ${r.child_id} reset at ${new Date(r.reset_at).toLocaleString()} (spent before: $${r.previous_spent.toFixed(2)})`
          : `Budget of ${r.child_id} reset on this machine; the account service did not take it (${r.backend_error})`,
      );
      await budget.reload();
    });
  const look = () =>
    action.run(async () => {
      const r = await daemon.requestAs("GetChildActivity", { child_id: child.trim(), days: 7 }, "ChildActivityResult");
      setActivity(r.events);
    });

  const b = budget.data;
  return (
    <section className="page learning-page">
      <h2>Parental controls</h2>
      <article className="card" aria-label="Kids' budget today">
        <h3>Today's budget</h3>
        <ErrorText error={budget.error} />
        {b && (
          <>
            <progress
              max={Math.max(1, b.daily_limit_tokens)}
              value={Math.min(b.used_tokens, b.daily_limit_tokens)}
              aria-label={`${b.used_tokens} of ${b.daily_limit_tokens} tokens used`}
            />
            <p className="hint">
              {b.used_tokens.toLocaleString()} of {b.daily_limit_tokens.toLocaleString()} tokens used, {b.remaining_tokens.toLocaleString()}{" "}
              left · ${b.cost_usd.toFixed(2)} spent
            </p>
          </>
        )}
      </article>
      <form
        className="card"
        aria-label="A child's limits"
        onSubmit={(e) => {
          e.preventDefault();
          void limits();
        }}
      >
        <h3>Limits</h3>
        <div className="field-grid">
          <label htmlFor={`${id}-child`}>Child's account id</label>
          <input id={`${id}-child`} value={child} required onChange={(e) => setChild(e.target.value)} />
          <label htmlFor={`${id}-minutes`}>Minutes a day</label>
          <input
            id={`${id}-minutes`}
            inputMode="numeric"
            value={minutes}
            placeholder="unchanged"
            onChange={(e) => setMinutes(e.target.value)}
          />
          <label htmlFor={`${id}-daily`}>Dollars a day</label>
          <input id={`${id}-daily`} inputMode="decimal" value={daily} placeholder="unchanged" onChange={(e) => setDaily(e.target.value)} />
          <label htmlFor={`${id}-monthly`}>Dollars a month</label>
          <input
            id={`${id}-monthly`}
            inputMode="decimal"
            value={monthly}
            placeholder="unchanged"
            onChange={(e) => setMonthly(e.target.value)}
          />
          <label htmlFor={`${id}-tokens`}>Tokens a day</label>
          <input
            id={`${id}-tokens`}
            inputMode="numeric"
            value={tokens}
            placeholder="unchanged"
            onChange={(e) => setTokens(e.target.value)}
          />
          <label htmlFor={`${id}-filter`}>Content filter</label>
          <select id={`${id}-filter`} value={filter} onChange={(e) => setFilter(e.target.value)}>
            <option value="">unchanged</option>
            <option value="strict">strict</option>
            <option value="moderate">moderate</option>
            <option value="off">off</option>
          </select>
        </div>
        <div className="row">
          <button type="submit" className="primary" disabled={action.busy || !child.trim()}>
            Save the limits
          </button>
          <button type="button" disabled={action.busy || !child.trim()} onClick={() => void reset()}>
            Reset today's budget
          </button>
          <button type="button" disabled={action.busy || !child.trim()} onClick={() => void look()}>
            Show the week's activity
          </button>
          <DoneText note={note} />
        </div>
        <ErrorText error={action.error} />
      </form>
      {activity && (
        <article className="card" aria-label="Activity">
          <h3>Activity of the last 7 days</h3>
          {!activity.length && <p className="hint">Nothing recorded.</p>}
          <ul className="activity">
            {activity.map((a) => (
              <li key={a.id}>
                <span className="muted">{new Date(a.timestamp).toLocaleString()}</span> <span className="badge">{a.type}</span>{" "}
                {a.description}
              </li>
            ))}
          </ul>
        </article>
      )}
    </section>
  );
}
