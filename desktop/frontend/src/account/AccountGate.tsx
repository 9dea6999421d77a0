// Screens that work with the person's Corvanta account (comms, classes, the
// learning path, organisations) show what they hold only once the daemon
// has the account's sign-in token; until then they say so and offer the
// sign-in: the sign-in page opens in the browser and sends it back to the
// daemon's sign-in relay, which takes the token; the window waits until the
// daemon says it is signed in.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { openInBrowser } from "../bridge";
import { ErrorText, errorText, useAction } from "../app/errors";
import { useAccount } from "./kidFrame";
import "../screens/common/page.css";

// How long the window waits for the browser's sign-in.
const SIGN_IN_WAIT_MS = 5 * 60_000;
const ASK_EVERY_MS = 1000;

// Opens the sign-in page and resolves once the daemon holds the token;
// rejects with a plain text when it cannot open the page or nothing came.
export async function signInThroughBrowser(stillWanted: () => boolean): Promise<void> {
  const account = useAccount.getState();
  await account.load();
  const { signInUrl: url, error } = useAccount.getState();
  // the account not read is its own failure, not a missing relay
  if (error) throw new Error(error);
  if (!url) throw new Error("The daemon gave no sign-in address: it has no sign-in relay running.");
  try {
    await openInBrowser(url);
  } catch (e) {
    throw new Error(`The browser could not open the sign-in page: ${withoutSignInState(errorText(e), url)}`);
  }
  const deadline = Date.now() + SIGN_IN_WAIT_MS;
  while (stillWanted()) {
    await new Promise((r) => setTimeout(r, ASK_EVERY_MS));
    await useAccount.getState().load();
    if (useAccount.getState().signedIn) return;
    if (Date.now() > deadline) throw new Error("No sign-in came back from the browser within 5 minutes. Try again.");
  }
}

// A text that may quote the sign-in address (the opener's error does) with
// the address and its state, the secret the relay checks, left out.
export function withoutSignInState(text: string, url: string): string {
  return text
    .split(url)
    .join("the sign-in page")
    .replace(/([?&]state=)[^&\s"'”»>]*/gi, "$1…");
}

export function SignInOffer({ what }: { what: string }) {
  const action = useAction();
  const [waiting, setWaiting] = useState(false);
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );
  const start = () =>
    action.run(async () => {
      setWaiting(true);
      try {
        await signInThroughBrowser(() => mounted.current);
      } finally {
        if (mounted.current) setWaiting(false);
      }
    });
  return (
    <section className="card sign-in-offer" aria-labelledby="sign-in-offer-head">
      <h3 id="sign-in-offer-head">Sign in to your Corvanta account</h3>
      <p>{what} works with your Corvanta account, and this window is not signed in to one yet.</p>
      <div className="row">
        <button type="button" className="primary" onClick={() => void start()} disabled={action.busy}>
          Sign in…
        </button>
        {waiting && (
          <span className="hint" role="status">
            Finish the sign-in in your browser; this screen opens by itself when it is done.
          </span>
        )}
      </div>
      <ErrorText error={action.error && `The sign-in did not work: ${action.error}`} />
    </section>
  );
}

// The screen itself once the account is signed in; before, its heading and
// the sign-in offer.
export function AccountGate({ title, what, children }: { title: string; what: string; children: ReactNode }) {
  const signedIn = useAccount((s) => s.signedIn);
  if (signedIn !== false) return <>{children}</>;
  return (
    <section className="page account-gate">
      <h2>{title}</h2>
      <SignInOffer what={what} />
    </section>
  );
}
