// The one store of the reviewer's screens: the reviews heard of through the
// program's events since the screen's code was loaded, the review the Run
// tab shows, and the organisation the tabs work in.
import { create } from "zustand";
import { listen } from "../../bridge";
import { applyReviewerEvent, type Reviews } from "./reviews";

interface ReviewerStore {
  reviews: Reviews;
  shown: string | null;
  org: string;
  setShown(id: string | null): void;
  setOrg(org: string): void;
}

export const useReviewer = create<ReviewerStore>((set) => ({
  reviews: {},
  shown: null,
  org: "local",
  setShown: (shown) => set({ shown }),
  setOrg: (org) => set({ org }),
}));

for (const name of ["reviewer:progress", "reviewer:finding", "reviewer:complete", "reviewer:error"]) {
  listen(name, (payload) => {
    const before = useReviewer.getState().reviews;
    const after = applyReviewerEvent(before, name, payload);
    if (after !== before) useReviewer.setState({ reviews: after });
  });
}
