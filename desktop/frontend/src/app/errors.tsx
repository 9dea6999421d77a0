// Errors shown where they happened: the text of what failed, never silence.
import { useCallback, useState } from "react";

export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

// Runs one user action at a time and keeps its error for the control that
// started it.
export function useAction() {
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const run = useCallback(async <T,>(fn: () => Promise<T>): Promise<T | undefined> => {
    setBusy(true);
    setError(null);
    try {
      return await fn();
    } catch (e) {
      setError(errorText(e));
      return undefined;
    } finally {
      setBusy(false);
    }
  }, []);
  return { run, busy, error, setError };
}

export function ErrorText({ error, id }: { error: string | null | undefined; id?: string }) {
  if (!error) return null;
  return (
    <p className="error" role="alert" id={id}>
      {error}
    </p>
  );
}

// What an action did, said once it is done.
export function DoneText({ note }: { note: string | null }) {
  if (!note) return null;
  return (
    <span className="ok-text" role="status">
      {note}
    </span>
  );
}

// A failure as a person reads it: what happened in plain words, where it
// is put right (a screen of the window), and the text as it came, which a
// screen keeps folded away. A provider's refusal arrives with its status
// and its raw JSON body ("Anthropic API error (401 Unauthorized): {…}").
export interface ErrorWords {
  title: string;
  text: string;
  // the screen where it is mended, with the words of its link
  fix?: { screen: "settings"; label: string };
  // the error as it came, when it says more than the words above
  detail?: string;
}

const SETTINGS = { screen: "settings" as const, label: "Open Settings" };

// The error's text is read before its category: the daemon files every
// failure it does not recognise as "network", so that category alone says
// nothing about the network.
export function errorWords(message: string, category?: string): ErrorWords {
  const raw = message.trim();
  const said = (title: string, text: string, fix?: ErrorWords["fix"]): ErrorWords => ({
    title,
    text,
    ...(fix ? { fix } : {}),
    ...(raw && raw !== text ? { detail: raw } : {}),
  });
  if (/cut off when the daemon stopped/i.test(raw)) return { title: "Cut off", text: "The reply was cut off when the daemon stopped." };
  if (category === "cancelled" || /cancelled by user/i.test(raw)) return said("Stopped", "You stopped this answer.");
  if (/\b401\b|unauthori[sz]ed|authentication_error|invalid[ _-]?(x-)?api[ _-]?key|api key.*(invalid|not valid)/i.test(raw))
    return keyRefused(said);
  if (/\b403\b|permission_error|forbidden/i.test(raw))
    return said(
      "Not allowed",
      "The provider refused the request: the key may not use this model. Check the provider in Settings.",
      SETTINGS,
    );
  if (/not available\. check api key/i.test(raw)) return said("No key", "The provider has no API key. Add one in Settings.", SETTINGS);
  if (/\b429\b|rate.?limit/i.test(raw)) return rateLimited(said);
  if (/credit/i.test(raw) && /top up|balance|run out/i.test(raw)) return said("Out of credits", "The account has run out of credits.");
  if (/claude cli not found|claude[^.]*command not found/i.test(raw))
    return said("Claude CLI not installed", "The Claude CLI is not installed: pick another provider in Settings.", SETTINGS);
  if (/temporarily unavailable\. retry after/i.test(raw))
    return said(
      "Provider unavailable",
      "The provider failed several times in a row; the daemon waits before it tries again. Retry in a moment.",
    );
  if (
    /error \(5\d\d\b|\b5\d\d (internal server error|bad gateway|service unavailable|gateway time-?out)|internal server error|"api_error"|overloaded|bad gateway|service unavailable/i.test(
      raw,
    )
  )
    return providerTrouble(said);
  if (/couldn'?t connect|could not connect|connection refused|resolve host|failed to connect|unreachable|timed out|timeout/i.test(raw))
    return said("Provider unreachable", "The provider could not be reached. Check its address and the network in Settings.", SETTINGS);
  // the category where the text names nothing known ("network" is the
  // daemon's word for an error it did not recognise: not trusted)
  if (category === "auth") return keyRefused(said);
  if (category === "rateLimit") return rateLimited(said);
  if (category === "contextOverflow") return said("Context full", "The conversation is too long for the model. Compact it, then retry.");
  if (category === "providerDown") return providerTrouble(said);
  if (category === "toolFailure") return said("Tool failed", firstWords(raw));
  if (category === "cliMissing")
    return said(
      "Tool not installed",
      "The provider's command-line tool is not installed: install it, or pick another provider in Settings.",
      SETTINGS,
    );
  // the daemon's own words stand; a body of JSON is folded away
  const text = firstWords(raw);
  return said("Error", text);
}

// Why a file call the user approved failed, as a person reads it; `target`
// is the path the call was given. The error as it came stays for Details.
export function toolFailureWords(raw: string, target?: string): { text: string; detail?: string } {
  const error = raw.trim();
  const words = (text: string) => ({ text, ...(error && error !== text ? { detail: error } : {}) });
  const missing = /parent directory does not exist: (.+)$/i.exec(error);
  if (missing) {
    // the folder as the call named it, else the last part of the one not found
    const slash = target?.lastIndexOf("/") ?? -1;
    const folder = target && slash > 0 ? target.slice(0, slash) : (missing[1]!.split("/").filter(Boolean).pop() ?? missing[1]!);
    return words(`the folder ${folder} does not exist, so nothing was written`);
  }
  const outside = /^PATH_TRAVERSAL_BLOCKED: Path '([^']*)' (resolves to|lies in|is one of)/.exec(error);
  if (outside) {
    const why =
      outside[2] === "resolves to"
        ? "is outside the project's folder"
        : outside[2] === "lies in"
          ? "is in the project's checkpoint store"
          : "is one of the daemon's own files";
    return words(`${outside[1]} ${why}, so the call was not run`);
  }
  // approved, but the user changed the file while the question waited
  const since = /^\S+ was not run: (.+) (changed|was made|was removed) after the user was asked to approve this call/.exec(error);
  if (since) return words(`${since[1]} ${since[2]} after you were asked, so it was not written over: what is there now is kept`);
  if (/old_string not found|not found in file|no match/i.test(error))
    return words("the text to replace was not found in the file, so nothing was changed");
  if (/permission denied/i.test(error)) return words("the file could not be written: permission denied");
  return words(firstWords(error) || "the call failed");
}

type Said = (title: string, text: string, fix?: ErrorWords["fix"]) => ErrorWords;
const keyRefused = (said: Said) => said("Key refused", "The provider refused the API key. Check or replace the key in Settings.", SETTINGS);
const rateLimited = (said: Said) => said("Rate limited", "The provider is limiting requests just now. Wait a little, then retry.");
const providerTrouble = (said: Said) => said("Provider trouble", "The provider had trouble answering, on its side. Retry in a moment.");

// The error's own sentence, without a JSON body or a long tail.
function firstWords(raw: string): string {
  const brace = raw.search(/[{[]/);
  let text = (brace > 0 ? raw.slice(0, brace) : raw).replace(/[\s:]+$/, "");
  if (!text) text = "The request failed.";
  if (text.length > 240) text = `${text.slice(0, 240)}…`;
  return text;
}
