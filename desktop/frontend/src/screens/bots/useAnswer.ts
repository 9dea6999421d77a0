// One request's answer as a screen shows it: the data, or the error text of
// the last try; reload() asks again (after a change, or when an event says
// the answer changed). An answer that arrives after a newer ask is dropped.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../../app/errors";

export function useAnswer<T>(ask: () => Promise<T>, deps: readonly unknown[]) {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState("");
  const asked = useRef(0);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const reload = useCallback(async () => {
    const n = ++asked.current;
    try {
      const answer = await ask();
      if (n === asked.current) (setData(() => answer), setError(""));
    } catch (e) {
      if (n === asked.current) setError(errorText(e));
    }
  }, deps);
  useEffect(() => {
    void reload();
  }, [reload]);
  return { data, error, reload };
}
