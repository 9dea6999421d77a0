// The organisation the Organisation and Billing screens work in, shared by
// both, and the way they open an address in the user's browser (the
// bridge's own).
import { create } from "zustand";

interface OrganisationStore {
  org: string;
  setOrg(org: string): void;
}

export const useOrganisation = create<OrganisationStore>((set) => ({
  org: "",
  setOrg: (org) => set({ org }),
}));

export { openInBrowser } from "../../bridge";
