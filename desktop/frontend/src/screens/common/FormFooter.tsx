// The foot of a form: what went wrong with the last try, then the submit
// button (held while the form's request is out), the form's other buttons,
// and Cancel.
//
//   <FormFooter submit={editing ? "Save changes" : "Create bot"} busy={action.busy} error={action.error} onCancel={close} />
import type { ReactNode } from "react";
import { ErrorText } from "../../app/errors";

export function FormFooter({
  submit,
  busy = false,
  error,
  onCancel,
  className = "row",
  children,
}: {
  submit: ReactNode;
  busy?: boolean;
  error?: string | null;
  onCancel: () => void;
  className?: string;
  // buttons between the submit button and Cancel
  children?: ReactNode;
}): ReactNode {
  return (
    <>
      <ErrorText error={error} />
      <div className={className}>
        <button type="submit" className="primary" disabled={busy}>
          {submit}
        </button>
        {children}
        <button type="button" onClick={onCancel}>
          Cancel
        </button>
      </div>
    </>
  );
}
