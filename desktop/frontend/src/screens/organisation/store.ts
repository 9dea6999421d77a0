// The organisation the Organisation and Billing screens work in, shared by
// both, and the one way they open an address in the user's browser.
import { create } from "zustand";
import { invoke } from "../../bridge";

interface OrganisationStore {
  org: string;
  setOrg(org: string): void;
}

export const useOrganisation = create<OrganisationStore>((set) => ({
  org: "",
  setOrg: (org) => set({ org }),
}));

// Rejects with the program's text when it cannot open the address.
export function openInBrowser(url: string): Promise<unknown> {
  return invoke("plugin:shell|open", { path: url });
}
