// The blueprint clones started from this window, followed by their events
// (the System channel, which the frame holds) and, after every sign-in, by
// the daemon's status of each one not yet ended: events sent while the
// connection was down may be gone.
import { create } from "zustand";
import { daemon } from "../../daemon";
import type { CloneBlueprintData } from "../../generated/protocol";
import { useProjects } from "../../projects/store";
import { CLONE_EVENTS, applyCloneEvent, applyCloneStatus, startedClone, type CloneState } from "./plans";

interface ClonesState {
  clones: CloneState[];
  start: (request: CloneBlueprintData) => Promise<void>;
  forget: (cloneId: string) => void;
}

export const useClones = create<ClonesState>((set) => ({
  clones: [],
  start: async (request) => {
    const { clone_id } = await daemon.requestAs("CloneBlueprint", request, "BlueprintCloneStarted");
    // a clone of the same name replaces the entry, as the daemon's does
    set((s) => ({ clones: [startedClone(clone_id, request.repo_url), ...s.clones.filter((c) => c.cloneId !== clone_id)] }));
    // the first events may have come before the answer
    void refresh(clone_id);
  },
  forget: (cloneId) => set((s) => ({ clones: s.clones.filter((c) => c.cloneId !== cloneId) })),
}));

function apply(change: (c: CloneState) => CloneState, cloneId: string) {
  useClones.setState((s) => {
    let changed = false;
    const clones = s.clones.map((c) => {
      if (c.cloneId !== cloneId) return c;
      const next = change(c);
      changed ||= next !== c;
      if (next.outcome?.kind === "done" && !c.outcome) void useProjects.getState().loadProjects();
      return next;
    });
    return changed ? { clones } : s;
  });
}

async function refresh(cloneId: string) {
  try {
    const status = await daemon.requestAs("GetBlueprintStatus", { clone_id: cloneId }, "BlueprintStatus");
    apply((c) => applyCloneStatus(c, status), cloneId);
  } catch (e) {
    apply((c) => (c.outcome ? c : { ...c, message: `Status not known: ${e instanceof Error ? e.message : String(e)}` }), cloneId);
  }
}

daemon.on(CLONE_EVENTS, (e) => apply((c) => applyCloneEvent(c, e), e.data.clone_id));
daemon.onState((state) => {
  if (state !== "signed-in") return;
  for (const c of useClones.getState().clones) if (!c.outcome) void refresh(c.cloneId);
});
