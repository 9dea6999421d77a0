// A path on this computer, chosen with the desktop's dialog or typed: the
// chooser button, "or", and the field with its button. A path picked in the
// dialog is put into the field and used at once; where there is no dialog
// (a plain browser) its error says so beside it, and the path can be typed.
import { invoke } from "../../bridge";
import { ErrorText, useAction } from "../../app/errors";

export type PathKind = "folder" | "file";

// The typed path without its surrounding white space; refused when empty,
// before anything is sent.
export function typedPath(text: string, kind: PathKind): string {
  const trimmed = text.trim();
  if (!trimmed) throw new Error(`Type the ${kind}'s path first.`);
  return trimmed;
}

export interface PathChooserProps {
  kind: PathKind;
  // the dialog's title
  title: string;
  path: string;
  onPathChange: (path: string) => void;
  // what the path is for; it shows its own errors
  onPath: (path: string) => Promise<unknown>;
  field: { label: string; placeholder: string; id?: string };
  submit: { label: string; busy: boolean };
  // the chooser is the card's main action
  primary?: boolean;
}

export function PathChooser({ kind, title, path, onPathChange, onPath, field, submit, primary }: PathChooserProps) {
  const dialog = useAction();
  const choose = () =>
    dialog.run(async () => {
      const picked = await invoke<string | null>("plugin:dialog|open", { directory: kind === "folder", title });
      if (picked) {
        onPathChange(picked);
        await onPath(picked);
      }
    });
  return (
    <>
      <div className="row">
        <button type="button" className={primary ? "primary" : undefined} onClick={() => void choose()} disabled={dialog.busy}>
          {kind === "folder" ? "Choose folder…" : "Choose file…"}
        </button>
        <span className="or">or</span>
        <form
          className="row grow"
          onSubmit={(e) => {
            e.preventDefault();
            void onPath(path);
          }}
        >
          <input
            id={field.id}
            className="grow"
            aria-label={field.label}
            placeholder={field.placeholder}
            value={path}
            onChange={(e) => onPathChange(e.target.value)}
          />
          <button type="submit" disabled={submit.busy}>
            {submit.label}
          </button>
        </form>
      </div>
      {dialog.error && <ErrorText error={`${dialog.error} — type the ${kind}'s path instead.`} />}
    </>
  );
}
