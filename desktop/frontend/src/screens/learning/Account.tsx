// The account profile: who is signed in. The daemon takes the account type
// from it; a kid or student account gets the kids' window from then on and
// cannot be turned back into another kind (the daemon refuses that).
import { useEffect, useId, useState } from "react";
import { daemon } from "../../daemon";
import { DoneText, ErrorText, useAction } from "../../app/errors";
import { useAccount } from "../../account/kidFrame";
import { useDaemonData } from "../common/useDaemonData";
import "./learning.css";

const TYPES = ["individual", "parent", "teacher", "kid", "student"];

export default function AccountScreen() {
  const current = useDaemonData({ kind: "GetAccountProfile", data: undefined, answer: "AccountProfileResult" });
  const [type, setType] = useState("individual");
  const [name, setName] = useState("");
  const [age, setAge] = useState("");
  const [guardian, setGuardian] = useState("");
  const [org, setOrg] = useState("");
  const [note, setNote] = useState<string | null>(null);
  const action = useAction();
  const id = useId();
  const kidChosen = type === "kid" || type === "student";
  // the form takes typing only once the profile is read: its answer fills
  // the fields, and would put back what was typed before it came
  useEffect(() => {
    const p = current.data;
    if (!p) return;
    setType(p.account_type ?? "individual");
    setName(p.display_name ?? "");
    setAge(p.age_bracket ?? "");
    setGuardian(p.guardian_email ?? "");
    setOrg(p.org_id ?? "");
  }, [current.data]);

  const save = () =>
    action.run(async () => {
      setNote(null);
      const profile: Record<string, string> = { account_type: type };
      if (name.trim()) profile.display_name = name.trim();
      if (age) profile.age_bracket = age;
      if (guardian.trim()) profile.guardian_email = guardian.trim();
      if (org.trim()) profile.org_id = org.trim();
      const r = await daemon.requestAs("SetAccountProfile", { profile }, "AccountProfileSet");
      setNote(`Saved: a ${r.account_type} account`);
      useAccount.getState().taken(r.account_type);
    });

  return (
    <section className="page learning-page">
      <h2>Account profile</h2>
      <ErrorText error={current.error} />
      <form
        className="card"
        aria-label="Account profile"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <fieldset className="plain-fields" disabled={current.loading} aria-busy={current.loading}>
          <div className="field-grid">
            <label htmlFor={`${id}-type`}>Account type</label>
            <select id={`${id}-type`} value={type} onChange={(e) => setType(e.target.value)}>
              {[...new Set([...TYPES, type])].map((t) => (
                <option key={t} value={t}>
                  {t}
                </option>
              ))}
            </select>
            <label htmlFor={`${id}-name`}>Display name</label>
            <input id={`${id}-name`} value={name} onChange={(e) => setName(e.target.value)} />
            <label htmlFor={`${id}-age`}>Age bracket</label>
            <select id={`${id}-age`} value={age} onChange={(e) => setAge(e.target.value)}>
              <option value="">not given</option>
              <option value="under-10">under 10</option>
              <option value="10-12">10 to 12</option>
              <option value="teen">teen</option>
              <option value="adult">adult</option>
            </select>
            <label htmlFor={`${id}-guardian`}>Guardian's e-mail</label>
            <input id={`${id}-guardian`} type="email" value={guardian} onChange={(e) => setGuardian(e.target.value)} />
            <label htmlFor={`${id}-org`}>Organisation</label>
            <input id={`${id}-org`} value={org} onChange={(e) => setOrg(e.target.value)} />
          </div>
          {kidChosen && (
            <p className="warn-note" role="note">
              A {type} account gets the kids' window only — chat under the strict content filter, quizzes and lessons — with a daily budget.
              It cannot be changed back from this window; limits are then set from a parent's account.
            </p>
          )}
          <div className="row">
            <button type="submit" className="primary" disabled={action.busy}>
              Save the profile
            </button>
            <DoneText note={note} />
            {current.loading && <span className="hint">Reading the profile…</span>}
          </div>
        </fieldset>
        <ErrorText error={action.error} />
      </form>
    </section>
  );
}
