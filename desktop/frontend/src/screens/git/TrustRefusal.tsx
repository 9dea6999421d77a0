// A change of a project not trusted that the daemon refused because it would
// need one of the user's own programs (their git-lfs, their hooks, their
// signing): its words, and the switch that lets the project's git run.
import { useState, type ReactNode } from "react";
import { ErrorText, useAction } from "../../app/errors";
import { setTrust } from "../../projects/TrustQuestion";

// The daemon's words when a change of a project not trusted would need one
// of the user's own programs (their git-lfs, their hooks, their signing):
// it was refused before anything was written.
const NEEDS_TRUST = /which an untrusted project may not run: trust this project to let it run/;

// A change's failure where it was asked: the refusal that trusting the
// project lifts comes with the switch that does, any other as it came.
export function ChangeError({ root, error, prefix = "" }: { root: string; error: string | null; prefix?: string }): ReactNode {
  if (error && NEEDS_TRUST.test(error)) return <TrustRefusal key={error} root={root} words={error} />;
  return <ErrorText error={error && `${prefix}${error}`} />;
}

function TrustRefusal({ root, words }: { root: string; words: string }) {
  return (
    <div className="git-skipped" role="alert">
      <p>{words}</p>
      <TrustSwitch root={root} trustedNow="This project is trusted now: ask for the change again and your git runs it." />
    </div>
  );
}

// "Trust this project", and once the daemon took it, what that lets run;
// onTrusted then (what was read without trust is read again).
export function TrustSwitch({ root, trustedNow, onTrusted }: { root: string; trustedNow: string; onTrusted?: () => void }) {
  const trust = useAction();
  const [trusted, setTrusted] = useState(false);
  return (
    <>
      {trusted ? (
        <p className="muted small">{trustedNow}</p>
      ) : (
        <button
          type="button"
          disabled={trust.busy}
          onClick={() =>
            void trust.run(async () => {
              await setTrust(root, true);
              setTrusted(true);
              onTrusted?.();
            })
          }
        >
          Trust this project
        </button>
      )}
      <ErrorText error={trust.error && `Trust: ${trust.error}`} />
    </>
  );
}
