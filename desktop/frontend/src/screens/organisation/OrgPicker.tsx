// The organisation field both screens start with: a typed id is taken when
// the form is sent, so no command runs for every key pressed.
import { useEffect, useState, type FormEvent } from "react";
import { useOrganisation } from "./store";

export function OrgPicker() {
  const org = useOrganisation((s) => s.org);
  const setOrg = useOrganisation((s) => s.setOrg);
  const [draft, setDraft] = useState(org);
  useEffect(() => {
    setDraft(org);
  }, [org]);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    setOrg(draft.trim());
  };
  return (
    <form className="row org-picker" onSubmit={submit}>
      <label htmlFor="org-id">Organisation id</label>
      <input id="org-id" value={draft} onChange={(e) => setDraft(e.target.value)} size={24} spellCheck={false}
        autoComplete="off" />
      <button type="submit" disabled={draft.trim() === "" || draft.trim() === org}>Open</button>
    </form>
  );
}
