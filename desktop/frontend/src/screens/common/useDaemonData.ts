// What a screen shows of the daemon: the answer to one request, asked when
// the screen mounts and again whenever the request changes, when one of the
// named events arrives (the named channels held meanwhile) or on reload().
// The answer of an ask that a newer one replaced, or that comes after the
// screen is gone, is dropped: what shows is always the latest ask's.
//
//   const runs = useDaemonData(
//     { kind: "GetCronHistory", data: { bot_id: botId, limit: 10 }, answer: "CronHistory" },
//     { reloadOn: ["CronJobCompleted"], channels: [{ channel: "System" }] },
//   );
//   runs.error  // the daemon's text of the last failed ask, "" once it answers
//   runs.data   // the answer (CronHistoryData), null until the first arrives
//
// An answer made of several requests is asked with { key, ask }: `key`
// names what is asked (an ask runs again when it changes), `ask` resolves
// to what the screen shows.
import { useCallback, useEffect, useRef, useState } from "react";
import { daemon, type DaemonEvent, type ListenedKind } from "../../daemon";
import { errorText } from "../../app/errors";
import type { RequestKind, Requests, ResponseKind, Responses, SubscriptionChannel } from "../../generated/protocol";

// One request and the kind of answer it expects.
export interface DaemonRequest<K extends RequestKind, A extends ResponseKind> {
  kind: K;
  data: Requests[K];
  answer: A;
}

// Several requests (or one with a choice of kind) read as one answer.
export interface DaemonAsk<T> {
  key: unknown;
  ask: () => Promise<T>;
}

export interface DaemonDataOptions<E extends ListenedKind> {
  // events that say the answer changed
  reloadOn?: readonly E[];
  // of those, the ones about this answer (all of them when left out)
  reloadIf?: (event: DaemonEvent<E>) => boolean;
  // channels that carry those events, held while the screen is up
  channels?: readonly SubscriptionChannel[];
  // keep the last answer shown while a changed request is out (a search,
  // a page of a list), or while nothing is asked, instead of nothing
  keepPrevious?: boolean;
  // ask again after each sign-in: a lost connection may have missed a change
  // that no replayed event tells
  reloadOnSignIn?: boolean;
  // a value whose change asks again (a count of changes made elsewhere on
  // the screen); the answer shown stays until the new one
  refresh?: unknown;
}

export interface DaemonData<T> {
  // the latest ask's answer; null before it, and when nothing is asked
  data: T | null;
  // the daemon's error text of the latest ask, "" when it answered
  error: string;
  loading: boolean;
  // asks again; the answer replaces the one shown. Resolves once it is
  // shown (or its error is), never rejects.
  reload: () => Promise<void>;
  // changes the answer shown, as an event says, until the next answer
  setData: (change: (old: T | null) => T | null) => void;
}

interface Shown<T> {
  key: string;
  data: T | null;
  error: string;
  loading: boolean;
}

export function useDaemonData<K extends RequestKind, A extends ResponseKind, E extends ListenedKind = never>(
  request: DaemonRequest<K, A> | null,
  options?: DaemonDataOptions<E>,
): DaemonData<Responses[A]>;
export function useDaemonData<T, E extends ListenedKind = never>(
  request: DaemonAsk<T> | null,
  options?: DaemonDataOptions<E>,
): DaemonData<T>;
export function useDaemonData<E extends ListenedKind>(
  request: DaemonRequest<RequestKind, ResponseKind> | DaemonAsk<unknown> | null,
  options: DaemonDataOptions<E> = {},
): DaemonData<unknown> {
  const key = request === null ? "" : JSON.stringify("ask" in request ? ["ask", request.key] : [request.kind, request.data]);
  // the request of the latest render: an ask reads it when it runs
  const latest = useRef(request);
  latest.current = request;
  const [shown, setShown] = useState<Shown<unknown>>({ key, data: null, error: "", loading: request !== null });
  const asked = useRef(0);
  const { keepPrevious = false } = options;

  const ask = useCallback((): Promise<void> => {
    const n = ++asked.current;
    const r = latest.current;
    if (r === null) {
      setShown((s) => (keepPrevious ? { ...s, key, loading: false } : { key, data: null, error: "", loading: false }));
      return Promise.resolve();
    }
    // a screen's first ask finds its state saying so already: kept as it
    // is, so that the screen is not drawn again for nothing (a conversation
    // reopened at the start drew all its rows twice before its first frame)
    setShown((s) =>
      s.key === key && s.loading
        ? s
        : s.key === key || keepPrevious
          ? { ...s, key, loading: true }
          : { key, data: null, error: "", loading: true },
    );
    const answer = "ask" in r ? r.ask() : daemon.requestAs(r.kind, r.data, r.answer);
    return answer.then(
      (data) => void (n === asked.current && setShown({ key, data, error: "", loading: false })),
      (e: unknown) => void (n === asked.current && setShown((s) => ({ ...s, key, error: errorText(e), loading: false }))),
    );
  }, [key, keepPrevious]);

  // the events and channels by value: a list written inline is the same list
  const reloadOn = JSON.stringify(options.reloadOn ?? []);
  const channels = JSON.stringify(options.channels ?? []);
  // the listener asks with the latest request's ask and filter; it is not
  // made again for a new request
  const again = useRef({ ask, reloadIf: options.reloadIf });
  again.current = { ask, reloadIf: options.reloadIf };
  useEffect(() => {
    const kinds = JSON.parse(reloadOn) as E[];
    if (!kinds.length) return;
    return daemon.on(kinds, (e) => {
      const { ask, reloadIf } = again.current;
      if (reloadIf?.(e) ?? true) void ask();
    });
  }, [reloadOn]);
  const onSignIn = options.reloadOnSignIn ?? false;
  useEffect(() => {
    if (!onSignIn) return;
    return daemon.onState((state) => void (state === "signed-in" && again.current.ask()));
  }, [onSignIn]);
  const refresh = JSON.stringify(options.refresh ?? null);
  const refreshed = useRef({ refresh, key });
  useEffect(() => {
    const before = refreshed.current;
    refreshed.current = { refresh, key };
    // a new request is asked anyway, below
    if (before.refresh !== refresh && before.key === key) void again.current.ask();
  }, [refresh, key]);
  useEffect(() => {
    const held = JSON.parse(channels) as SubscriptionChannel[];
    return held.length ? daemon.subscribe(held) : undefined;
  }, [channels]);
  // asked once the events are listened to and the channels held: no change
  // falls between the answer and the first event
  useEffect(() => {
    void ask();
    return () => {
      // gone, or replaced by a new request: its answer is not shown
      asked.current += 1;
    };
  }, [ask]);

  const setData = useCallback((change: (old: unknown) => unknown) => setShown((s) => ({ ...s, data: change(s.data) })), []);
  const current = shown.key === key || keepPrevious;
  return {
    data: current ? shown.data : null,
    error: current ? shown.error : "",
    loading: current ? shown.loading : request !== null,
    reload: ask,
    setData,
  };
}
