// The organisation both screens work in: the signed-in account's own (its
// profile's, then those of its projects, as the daemon answers them), taken
// by itself when there is one and chosen from a list when there are several.
import { useEffect } from "react";
import { useAccount } from "../../account/kidFrame";
import { useApp } from "../../app/store";
import { useOrganisation } from "./store";
import { count } from "../../app/words";

export function OrgPicker() {
  const organisations = useAccount((s) => s.organisations);
  const org = useOrganisation((s) => s.org);
  const setOrg = useOrganisation((s) => s.setOrg);
  // read again on each opening: a profile or project changed meanwhile counts
  useEffect(() => {
    void useAccount.getState().load();
  }, []);
  useEffect(() => {
    if (!organisations.includes(org)) setOrg(organisations[0] ?? "");
  }, [organisations, org, setOrg]);
  if (organisations.length === 1)
    return (
      <p className="row org-picker" id="org-current">
        <span>Organisation</span> <strong>{organisations[0]}</strong> <span className="hint">of your account</span>
      </p>
    );
  if (organisations.length > 1)
    return (
      <div className="row org-picker">
        <label htmlFor="org-choice">Organisation</label>
        <select id="org-choice" value={org} onChange={(e) => setOrg(e.target.value)}>
          {organisations.map((o) => (
            <option key={o} value={o}>
              {o}
            </option>
          ))}
        </select>
        <span className="hint">your account's {count(organisations.length, "organisation")}</span>
      </div>
    );
  return null;
}

// What the screens say when the account has no organisation, with the way
// to name one.
export function NoOrganisation({ what }: { what: string }) {
  const show = useApp((s) => s.show);
  return (
    <div className="card" id="org-none">
      <p>
        Your account belongs to no organisation yet, so there is no {what} to show. An organisation comes with the account's profile, or
        with a project that belongs to one.
      </p>
      <button type="button" onClick={() => show("account-profile")}>
        Open the account profile
      </button>
    </div>
  );
}
