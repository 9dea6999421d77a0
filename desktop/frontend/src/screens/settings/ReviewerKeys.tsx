// The code reviewer's own credentials: the GitHub token its reviews and
// postings use, and a model key for its reviews. They are set and cleared
// through the desktop's commands, which keep them in the machine's
// credential store; the page shows only whether each is set.
import { useCallback, useEffect, useState } from "react";
import { invoke } from "../../bridge";
import { DoneText, ErrorText, errorText, useAction } from "../../app/errors";
import "./settings.css";
import { clearSent } from "../../app/fields";

const CREDENTIALS = [
  { name: "github_token", label: "GitHub token", hint: "A token with access to the pull requests to review and comment on." },
  { name: "anthropic_api_key", label: "Anthropic API key", hint: "Used for the reviews when set." },
  { name: "openai_api_key", label: "OpenAI API key", hint: "Used when no Anthropic key is set." },
] as const;

type Name = (typeof CREDENTIALS)[number]["name"];
type Status = Record<Name, boolean>;

function CredentialRow({ name, label, hint, set, reload }: { name: Name; label: string; hint: string; set: boolean; reload: () => void }) {
  const [value, setValue] = useState("");
  const [note, setNote] = useState<string | null>(null);
  const action = useAction();
  const id = `reviewer-${name}`;
  const save = () =>
    action.run(async () => {
      setNote(null);
      await invoke("reviewer_set_credential", { name, value });
      clearSent(setValue, value);
      setNote(`${label} saved.`);
      reload();
    });
  const clear = () =>
    action.run(async () => {
      setNote(null);
      const had = await invoke<boolean>("reviewer_clear_credential", { name });
      setNote(had ? `${label} cleared.` : `No ${label} was set.`);
      reload();
    });
  return (
    <li className="card" data-credential={name}>
      <form
        className="row"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <label htmlFor={id} className="settings-credential-label">
          {label}
        </label>
        <span className={`badge ${set ? "badge-ok" : "badge-warn"}`} id={`${id}-status`}>
          {set ? "set" : "not set"}
        </span>
        <input
          id={id}
          type="password"
          autoComplete="off"
          spellCheck={false}
          className="grow"
          aria-describedby={`${id}-hint`}
          placeholder={set ? "Type a new one to replace it" : "Paste it here"}
          value={value}
          onChange={(e) => setValue(e.target.value)}
        />
        <button type="submit" className="primary" disabled={action.busy || !value.trim()}>
          Save
        </button>
        <button type="button" disabled={action.busy || !set} onClick={() => void clear()} aria-label={`Clear the ${label}`}>
          Clear
        </button>
      </form>
      <span className="hint" id={`${id}-hint`}>
        {hint}
      </span>
      <DoneText note={note} />
      <ErrorText error={action.error} />
    </li>
  );
}

export function ReviewerKeysPanel() {
  const [status, setStatus] = useState<Status | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = useCallback(() => {
    invoke<Status>("reviewer_credential_status")
      .then((s) => {
        setStatus(s);
        setError(null);
      })
      .catch((e) => setError(`The reviewer's credentials could not be read: ${errorText(e)}`));
  }, []);
  useEffect(load, [load]);
  return (
    <div>
      <p className="hint">
        The code reviewer uses these for its reviews and for posting findings. They are kept in this computer's credential store and never
        shown again; a value set here comes before the environment's.
      </p>
      <ErrorText error={error} />
      {status && (
        <ul className="card-list" aria-label="Reviewer credentials">
          {CREDENTIALS.map((c) => (
            <CredentialRow key={c.name} {...c} set={status[c.name]} reload={load} />
          ))}
        </ul>
      )}
    </div>
  );
}
