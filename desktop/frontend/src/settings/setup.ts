// Whether a model provider can answer, as the daemon and the desktop tell
// it: the provider list (with where each key comes from), the provider keys
// the vault lists, and whether the Claude command is installed. A first start where none can answer opens
// Settings and says why.
import { create } from "zustand";
import { invoke } from "../bridge";
import { daemon, newestRead } from "../daemon";
import type { ProviderInfo } from "../generated/protocol";
import { errorText } from "../app/errors";
import { useApp } from "../app/store";
import { CLAUDE_CLI, readiness, secretNames, type Readiness } from "./providers";
import { GLOBAL_SCOPE } from "./vault";

export { GLOBAL_SCOPE } from "./vault";

interface SetupState {
  providers: ProviderInfo[];
  keys: Set<string>;
  cliInstalled: boolean;
  // why the desktop could not tell whether the command is installed
  cliError: string | null;
  state: Readiness | null;
  error: string | null;
  load: () => Promise<Readiness | null>;
}

// a read begun before a key was saved must not undo what a newer one found
const reads = newestRead();

export const useSetup = create<SetupState>((set, get) => ({
  providers: [],
  keys: new Set(),
  cliInstalled: false,
  cliError: null,
  state: null,
  error: null,
  load: async () => {
    const current = reads();
    try {
      const [{ providers }, vault, cli] = await Promise.all([
        daemon.requestAs("GetProviders", undefined, "ProviderList"),
        daemon.requestAs("VaultList", { scope: GLOBAL_SCOPE }, "VaultSecretList"),
        invoke<boolean>("check_cli_installed", { command: CLAUDE_CLI }).then(
          (installed) => ({ installed: installed === true, error: null }),
          (e: unknown) => ({ installed: false, error: errorText(e) }),
        ),
      ]);
      if (!current()) return get().state;
      const keys = secretNames(vault.secrets);
      const state = readiness(providers, cli.installed);
      set({ providers, keys, cliInstalled: cli.installed, cliError: cli.error, state, error: null });
      return state;
    } catch (e) {
      if (!current()) return get().state;
      set({ error: `Providers could not be read: ${errorText(e)}` });
      return null;
    }
  },
}));

// At the first sign-in: no provider that can answer leads to Settings,
// unless the user went elsewhere already.
export async function checkSetup(): Promise<void> {
  const shown = useApp.getState().shown;
  const state = await useSetup.getState().load();
  const app = useApp.getState();
  if (state && !state.ready && app.screen === "projects" && app.shown === shown) app.show("settings");
}
