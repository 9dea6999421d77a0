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
