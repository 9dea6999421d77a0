// Which provider a session answers on, as the window chose it: the pick of
// each session's bar (so that the other views of the session follow it),
// and the provider the user picked last, kept across starts, which a new
// session takes when the one that answers new turns cannot answer.
import { create } from "zustand";
import type { ProviderInfo } from "../generated/protocol";
import { providerName, whyNot } from "./providers";
import { pageStorage } from "../app/storage";

const LAST_KEY = "corvanta.picked-provider";

function readLast(): string | null {
  try {
    return pageStorage()?.getItem(LAST_KEY) || null;
  } catch {
    return null;
  }
}

export interface Choice {
  providerId: string;
  model: string;
}

interface ProviderChoiceState {
  // what the daemon took for each session this run, by session id
  chosen: Readonly<Record<string, Choice>>;
  // the provider picked last, in any session
  last: string | null;
  // the daemon took `choice` for the session
  choose: (sessionId: string, choice: Choice) => void;
}

export const useProviderChoice = create<ProviderChoiceState>((set) => ({
  chosen: {},
  last: readLast(),
  choose: (sessionId, choice) => {
    try {
      pageStorage()?.setItem(LAST_KEY, choice.providerId);
    } catch {
      // a full or refused storage forgets the pick at the next start
    }
    set((s) => ({ chosen: { ...s.chosen, [sessionId]: choice }, last: choice.providerId }));
  },
}));

// The provider a new session should take instead of the one that answers
// new turns, or null to leave it on that one: only when that one cannot
// answer, the one picked last when it can.
export function providerForNewSession(providers: readonly ProviderInfo[], cliInstalled: boolean, last: string | null): ProviderInfo | null {
  const active = providers.find((p) => p.active);
  if (active && whyNot(active, cliInstalled) === null) return null;
  const picked = providers.find((p) => p.id === last);
  return picked && !picked.active && whyNot(picked, cliInstalled) === null ? picked : null;
}

// What the screen says when the session's provider cannot answer, and the
// provider one click moves it to (null: none can answer, Settings is next).
export interface CannotAnswer {
  text: string;
  better: ProviderInfo | null;
  // the better one is not the one that answers new turns: the click makes it so
  makesDefault: boolean;
}

export function cannotAnswer(
  provider: ProviderInfo | undefined,
  providers: readonly ProviderInfo[],
  cliInstalled: boolean,
  last: string | null,
): CannotAnswer | null {
  if (!provider) return null;
  const why = whyNot(provider, cliInstalled);
  if (why === null) return null;
  const working = providers.filter((p) => whyNot(p, cliInstalled) === null);
  const better = working.find((p) => p.id === last) ?? working.find((p) => p.active) ?? working[0] ?? null;
  const whose = provider.active ? "which is chosen for new turns" : "chosen for this session";
  const name = providerName(provider);
  return {
    text: `${name}, ${whose}, ${why}: this session's messages cannot be answered.`,
    better,
    makesDefault: !!better && !better.active && provider.active,
  };
}
