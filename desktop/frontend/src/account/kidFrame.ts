// What the frame may offer the signed-in account. A kid or student account
// gets the kids' screens and nothing else: no settings, no limits, no
// developer screens, whichever way it asks (sidebar, palette, the program's
// navigate event, a screen id set in the store). Until the daemon has said
// which account is signed in, the frame offers only the desktop's own
// screens that hold no settings, limits or data of the daemon (the
// connection, speech to text, the tool check): a kid's window must not show
// a grown-up's screen for the moment of sign-in, yet a window whose daemon
// never answers must still say why and work where it can without one.
import { create } from "zustand";
import { daemon, newestRead } from "../daemon";
import { errorText } from "../app/errors";

// The account types the daemon treats as a kid account (compared exactly).
const KID_TYPES = new Set(["kid", "student"]);

// The kids' screens, the first one their home.
export const KID_SCREENS = ["quiz", "explain", "learning-path", "achievements", "chat"] as const;
const KID_SET: ReadonlySet<string> = new Set(KID_SCREENS);
const BEFORE_SIGN_IN: ReadonlySet<string> = new Set(["connection", "speech", "tools"]);

// null while the daemon has not answered which account is signed in.
export type AccountType = string | null;

export function isKidAccount(type: AccountType): boolean {
  return type !== null && KID_TYPES.has(type);
}

// Whether the account may see the screen with this id.
export function mayReach(type: AccountType, screen: string): boolean {
  if (type === null) return BEFORE_SIGN_IN.has(screen);
  return isKidAccount(type) ? KID_SET.has(screen) : true;
}

// The screen the frame shows when `wanted` is asked for: the wanted one
// when it may be reached, else the account's home (null: none yet).
export function screenShown(type: AccountType, wanted: string, home: string): string | null {
  if (mayReach(type, wanted)) return wanted;
  if (type === null) return null;
  return isKidAccount(type) ? KID_SCREENS[0] : home;
}

// The entries of a list of screens that the account may see, in order.
export function reachable<T extends { id: string }>(type: AccountType, screens: readonly T[]): T[] {
  return screens.filter((s) => mayReach(type, s.id));
}

interface AccountState {
  type: AccountType;
  error: string | null;
  // whether the daemon holds the account's sign-in token (null: not asked
  // yet), the address of the sign-in page, and the account's organisations
  signedIn: boolean | null;
  signInUrl: string | null;
  organisations: string[];
  // asks the daemon again (after every sign-in: a profile set elsewhere counts)
  load: () => Promise<void>;
  // the type the daemon took with a profile just set
  taken: (type: string) => void;
}

// an answer asked for before a profile was saved must not undo it
const reads = newestRead();

export const useAccount = create<AccountState>((set) => ({
  type: null,
  error: null,
  signedIn: null,
  signInUrl: null,
  organisations: [],
  load: async () => {
    const current = reads();
    try {
      const r = await daemon.requestAs("GetAccountProfile", undefined, "AccountProfileResult");
      if (!current()) return;
      set({
        type: r.account_type ?? "individual",
        error: null,
        signedIn: r.signed_in,
        signInUrl: r.sign_in_url,
        organisations: r.organisations,
      });
    } catch (e) {
      if (!current()) return;
      // the type known before stays: a lost answer must not open a kid's window
      set({ error: `The account could not be read: ${errorText(e)}` });
    }
  },
  taken: (type) => set({ type, error: null }),
}));
